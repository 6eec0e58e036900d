// The JSON writer and encoder on the shapes the system produces most: live-data event bodies (a flat
// map of metric values plus node and time) and records written member by member.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"

namespace json = vaxo::platform::json;
namespace base = vaxo::platform::base;

namespace {

// A live-data body: about twenty metrics of mixed kinds, the node name and the time of the write.
base::Value LiveDataMap() {
  // A fixed seed, so repeated runs of one build encode the same numbers and their timings can be
  // compared.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> reading(-50.0, 150.0);
  base::ValueMap m;
  for (int i = 0; i < 16; ++i) m["temperature_" + std::to_string(i)] = reading(rng);
  m["running"] = true;
  // The angle brackets put characters into a string that JSON writers for web pages often escape.
  m["mode"] = "auto <eco>";
  m["count"] = int64_t{123456};
  // Small enough that its shortest text needs an exponent, unlike the readings above.
  m["tiny"] = 2.5e-8;
  m["nodeID"] = "boiler1";
  m["timestamp"] = base::Time::UnixMilli(1714557600250);
  return base::Value(std::move(m));
}

void BM_EncodeLiveData(benchmark::State& state) {
  const base::Value v = LiveDataMap();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Encode(v);
    // Adds up the output of every iteration, so the total goes to SetBytesProcessed without being
    // multiplied.
    bytes += out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeLiveData);

void BM_WriterRecord(benchmark::State& state) {
  std::string out;
  const std::vector<std::string> tags{"north", "hall", "floor-2"};
  for (auto _ : state) {
    // One string is used for all the records: clearing it drops the text but in practice keeps the
    // memory, so later iterations need not grow it again.
    out.clear();
    // The writer appends through a pointer to `out`, which must stay alive until Finish has been
    // called.
    json::Writer w(&out, {.trailing_newline = true});
    w.BeginObject()
        .Member("level", "Error")
        .Member("msg", "Error reading holding register 40001 from device <plc-7>")
        .Member("time", "2024-05-01T13:45:10+0200")
        .Member("count", 17)
        .Member("ratio", 0.125)
        .Member("tags", tags)
        .EndObject();
    auto st = w.Finish();
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriterRecord);

void BM_DecodeLiveData(benchmark::State& state) {
  // Encoded once, outside the timing; the loop decodes the same text each time, hence iterations
  // times its size below.
  const std::string text = *json::Encode(LiveDataMap());
  for (auto _ : state) {
    auto v = json::Decode(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLiveData);

// Parses the text and fills five variables in each iteration. They are declared inside the loop,
// so each pass starts with empty strings, a zero port and no tags.
void BM_BindRecord(benchmark::State& state) {
  const std::string body =
      R"({"targetID":"dev1","propertyName":"temp","propertyType":"number","port":502,"tags":["a","b"]})";
  for (auto _ : state) {
    std::string id, name, type;
    uint16_t port = 0;
    std::vector<std::string> tags;
    auto st = json::Bind(body, [&](json::Binder& b) {
      // The body spells this name targetID, so `id` is filled only if the binder matches names
      // without regard to case.
      b.Field("targetid", &id).Field("propertyName", &name).Field("propertyType", &type).Field("port", &port);
      b.Field("tags", &tags);
    });
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BindRecord);

}  // namespace
