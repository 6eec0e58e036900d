// The MQTT client collector's message path: one payload of ten readings, nested two levels deep, through
// the decoding (flattening, device id by topic level, time by a named format) and the hand-off
// (normaliser included) into a queue that a consumer drains. items_per_second counts messages; the
// target is 50,000 a second on one thread of a release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "datacollectors/mqttclient/mqttclient.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"

namespace {

namespace mqc = vaxo::datacollectors::mqttclient;
namespace msg = vaxo::msg;

void setUp() {
  static bool done = [] {
    static char dir[] = "/tmp/mqttclient_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    vaxo::flags::Get().AppDir = dir;
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    (void)vaxo::bench::OpenDataPath();
    return true;
  }();
  (void)done;
}

constexpr const char* kPayload =
    R"({"ts":"2024-05-01T10:00:00Z","env":{"temp":21.5,"hum":40.25,"co2":412},)"
    R"("power":{"v":230.1,"a":1.25,"on":true},"state":"running","gps":[47.1,8.5],"seq":12345})";

void run(benchmark::State& state, const mqc::Subscription& s, const char* topic) {
  setUp();
  auto queue = std::make_shared<mqc::MsgChan>(64);
  std::jthread consumer([queue] {
    while (queue->Receive()) {
    }
  });
  mqc::Config cfg;
  cfg.name = "bench";
  cfg.serverAddress = "127.0.0.1";
  cfg.serverPort = 1883;
  mqc::BoundSubscription b = mqc::Bind(s, cfg);
  auto publisher = vaxo::bench::OpenDataPath().On(queue);
  for (auto _ : state) mqc::OnMessage(b, topic, kPayload, publisher.get());
  state.SetItemsProcessed(state.iterations());
  queue->Close();
  consumer.join();
}

// Device id from the topic, time from the payload by a named format.
void BM_NestedTenKeys(benchmark::State& state) {
  mqc::Subscription s{.deviceIDLocation = "topic", .deviceIDTopicIndex = 2, .payloadType = "json",
                      .topic = "site/+/telemetry", .timestampKey = "ts", .timestampFormat = "RFC3339Zulu"};
  run(state, s, "site/benchdev/telemetry");
}
BENCHMARK(BM_NestedTenKeys)->UseRealTime();

}  // namespace
