// The front of the data path for one bulk write: `POST /v1/data` with 5,000 readings (100 devices x 5
// metrics x 10 points stamped now, the body of bench/ingest_bench.sh) through SetData on a worker thread: body
// parsing, grouping, normalisation and the hand-off into a queue that a consumer drains.
// items_per_second counts readings; with several threads the writers post at once, as clients do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "metricapi/metricapi.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"

namespace {

namespace metricapi = vaxo::metricapi;
namespace http = vaxo::platform::http;

constexpr int kReadings = 5000;

std::string bulkBody() {
  std::string body = R"({"dataFormat":"datapoint","data":[)";
  const int64_t now = vaxo::platform::base::Time::Now().UnixMilliseconds();
  for (int t = 0; t < 10; ++t) {
    for (int d = 0; d < 100; ++d) {
      for (int m = 0; m < 5; ++m) {
        if (body.back() != '[') body += ',';
        body += fmt::format(R"({{"metric":"dev{:03}/m{}","value":{},"timestamp":{}}})", d, m, d * 10 + m + t / 10.0,
                            now + t);
      }
    }
  }
  return body + "]}";
}

// One database, registry and drained input queue for the whole run.
std::shared_ptr<metricapi::MsgChan> setUp() {
  static std::shared_ptr<metricapi::MsgChan> done = [] {
    static char dir[] = "/tmp/set_data_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    vaxo::flags::Get().AppDir = dir;
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    (void)vaxo::bench::OpenDataPath();
    auto queue = std::make_shared<metricapi::MsgChan>(4096);
    std::thread([queue] {
      while (queue->Receive()) {
      }
    }).detach();
    return queue;
  }();
  return done;
}

void BM_SetDataBulk(benchmark::State& state) {
  auto queue = setUp();
  static const std::string body = bulkBody();
  metricapi::MetricHandler handler({.publisher = vaxo::bench::OpenDataPath().On(queue)});
  for (auto _ : state) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/data";
    req.headers.Add("Content-Type", "application/json");
    req.body = body;
    http::Response res = handler.SetData(req);
    if (res.status != 200) state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations() * kReadings);
}
BENCHMARK(BM_SetDataBulk)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
