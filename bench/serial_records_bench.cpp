// The serial collector's record path: lines through the record processing (split, types, timestamp) and
// the hand-off (normaliser included) into a queue that a consumer drains. items_per_second counts lines;
// peak_rss_kb is the process's peak resident memory at the end of the run. 115200 baud carries about
// 500 lines of this size a second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "datacollectors/serial/serial.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"

namespace {

namespace serial = vaxo::datacollectors::serial;
namespace msg = vaxo::msg;

void setUp() {
  static bool done = [] {
    static char dir[] = "/tmp/serial_records_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    vaxo::flags::Get().AppDir = dir;
    if (!vaxo::db::Open(std::string(dir) + "/bench.dat")) std::abort();
    (void)vaxo::bench::OpenDataPath();
    return true;
  }();
  (void)done;
}

double peakRSSKB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

void run(benchmark::State& state, const std::string& options, const std::string& line) {
  setUp();
  auto queue = std::make_shared<serial::MsgChan>(64);
  std::jthread consumer([queue] {
    while (queue->Receive()) {
    }
  });
  auto s = std::make_shared<serial::SERIAL>(vaxo::datacollectors::CollectorDeps{.publisher = vaxo::bench::OpenDataPath().On(queue)});
  s->Init(12);
  s->SetName("bench");
  if (!s->UpdateConfig("", R"({"controller":{"options":{"targetID":"serbench",)" + options + "}}}")) {
    state.SkipWithError("configuration refused");
    return;
  }
  for (auto _ : state) s->ProcessRecord(line);
  state.SetItemsProcessed(state.iterations());
  queue->Close();
  consumer.join();
  state.counters["peak_rss_kb"] = peakRSSKB();
}

// Four typed columns, stamped with the time of arrival.
void BM_TypedLines(benchmark::State& state) {
  run(state,
      R"("decoderType":2,"specString":"n:temp;ty:number,n:hum;ty:number,n:on;ty:bool,n:state;ty:string","isServerTime":true)",
      "21.5,40.25,true,running");
}
BENCHMARK(BM_TypedLines)->UseRealTime();

// The same with a date and time column read with a layout.
void BM_TimestampedLines(benchmark::State& state) {
  run(state,
      R"("decoderType":2,"specString":"n:d;ty:date,n:t;ty:time,n:temp;ty:number,n:hum;ty:number,n:on;ty:bool,n:state;ty:string",)"
      R"("isServerTime":false,"timeStampIndex":"1,2","timeStampFormat":"2006-01-02 15:04:05","isUTCTimeZone":true)",
      "2024-05-01,10:00:00,21.5,40.25,true,running");
}
BENCHMARK(BM_TimestampedLines)->UseRealTime();

// Untyped columns: the first line infers and stores the types, then every line is typed.
void BM_LearnedLines(benchmark::State& state) {
  run(state,
      R"("decoderType":3,"specString":[{"n":"temp"},{"n":"hum"},{"n":"on"},{"n":"state"}],"isServerTime":true)",
      "21.5,40.25,true,running");
}
BENCHMARK(BM_LearnedLines)->UseRealTime();

}  // namespace
