// Issuing a web token, and checking one as every request of the token-protected routes does, alone and
// from several threads at once (the checks share the registry's read lock).
#include <benchmark/benchmark.h>

#include <string>

#include "jwtutils/check.h"
#include "jwtutils/jwtutils.h"

namespace {

namespace jwt = vaxo::jwtutils;
using vaxo::platform::base::Duration;

jwt::Tokens& State() {
  static jwt::Tokens* tokens = jwt::Tokens::WithRandomKey(vaxo::platform::chan::SystemClock())->release();
  return *tokens;
}

void BM_GenerateToken(benchmark::State& state) {
  jwt::Tokens& tokens = State();
  int64_t now = tokens.Clock().Now().UnixSec();
  for (auto _ : state) {
    auto token = tokens.GenerateToken("operator", true, now, Duration::Hours(24));
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_GenerateToken);

void BM_CheckToken(benchmark::State& state) {
  jwt::Tokens& tokens = State();
  static const std::string token =
      *tokens.GenerateToken("viewer", false, tokens.Clock().Now().UnixSec(), Duration::Hours(24));
  static const jwt::TokenCheck check({.SigningKey = tokens.SigningKey(), .Registry = &tokens});
  for (auto _ : state) {
    auto got = check.CheckToken(token);
    if (!got) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CheckToken)->ThreadRange(1, 4);

}  // namespace
