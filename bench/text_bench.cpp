// Float text in both directions, the path every stored value and every printed number takes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text/duration.h"
#include "platform/text/number.h"

namespace text = vaxo::platform::text;

namespace {

// Typical sensor readings: a few significant digits, plus some values that need the exponent form.
std::vector<double> Samples() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> reading(-50.0, 150.0);
  std::vector<double> xs;
  for (int i = 0; i < 1024; ++i) {
    double x = reading(rng);
    if (i % 4 == 0) x = static_cast<double>(static_cast<int>(x * 10)) / 10;  // 21.5 style
    if (i % 16 == 0) x *= 1e6;                                               // 2.5e+07 style
    xs.push_back(x);
  }
  return xs;
}

void BM_AppendFloat(benchmark::State& state) {
  const std::vector<double> xs = Samples();
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    text::AppendFloat(buf, xs[i++ & 1023]);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_AppendFloat);

void BM_FormatFixed(benchmark::State& state) {
  const std::vector<double> xs = Samples();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(text::FormatFixed(xs[i++ & 1023], 2));
}
BENCHMARK(BM_FormatFixed);

void BM_ParseFloat(benchmark::State& state) {
  std::vector<std::string> texts;
  for (double x : Samples()) texts.push_back(text::FormatFloat(x));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(text::ParseFloat(texts[i++ & 1023]));
}
BENCHMARK(BM_ParseFloat);

void BM_ParseDuration(benchmark::State& state) {
  const std::string texts[] = {"1h30m", "1.5s", "500ms", "87600h0m0s"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(text::ParseDuration(texts[i++ & 3]));
}
BENCHMARK(BM_ParseDuration);

}  // namespace
