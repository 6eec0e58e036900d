// The TCP CSV collector under load: 8 loopback clients each write lines of three columns (two numbers and
// a TARGETID naming one of 8 devices) through the line reader and the record check into the normaliser,
// whose queue a thread drains. items_per_second counts lines that came out of the queue. IdleConnections
// opens 500 connections that send nothing and reports the process's resident memory per connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datacollectors/tcpcsv/tcpcsv.h"
#include "db/db.h"
#include "bench_datapath.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"

namespace {

namespace tcpcsv = vaxo::datacollectors::tcpcsv;
namespace msg = vaxo::msg;

// Stays at namespace scope because the exit handler in setUp is a lambda without captures and
// reads the path from here.
std::string dir;

// Runs its body once per process, since the benchmark library may call a benchmark function
// several times and both benchmarks here call this first. The flag is a plain bool, so calls must
// come from one thread at a time.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; the finished
  // name is then copied to dir.
  std::string pattern = "/tmp/tcpcsv_bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    // The error_code overload reports a failed removal through ec instead of throwing, as an
    // exception leaving an exit handler would end the process through std::terminate.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  vaxo::flags::Get().AppDir = dir;
  if (!vaxo::db::Open(dir + "/bench.dat")) std::abort();
  (void)vaxo::bench::OpenDataPath();
}

std::shared_ptr<tcpcsv::TCPCSV> startCollector(std::shared_ptr<tcpcsv::MsgChan> queue) {
  auto c = std::make_shared<tcpcsv::TCPCSV>(vaxo::datacollectors::CollectorDeps{.publisher = vaxo::bench::OpenDataPath().On(std::move(queue))});
  c->Init(6);
  c->SetName("bench");
  // Port 0 lets the system pick a free port, so runs don't collide; callers learn the real one
  // from ListenAddress.
  if (!c->UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":"0","readTimeout":30,)"
                           R"("decoderType":2,"specString":"n:temp;ty:number, n:hum;ty:number, n:TARGETID;ty:string"}}})")) {
    std::abort();
  }
  c->Status(true);
  if (!c->Start()) std::abort();
  return c;
}

// The caller owns the returned descriptor and must close it. A connect can succeed before the
// collector has accepted the connection, which is why IdleConnections also waits on Sessions.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 matches only at the start of the line. substr(6) drops the label, and
    // stol skips the blanks and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void Ingest(benchmark::State& state) {
  setUp();
  constexpr int kClients = 8;
  constexpr int kLinesPerClient = 50000;
  for (auto _ : state) {
    auto queue = std::make_shared<tcpcsv::MsgChan>(64);
    auto c = startCollector(queue);
    const uint16_t port = portOf(c->ListenAddress());
    std::atomic<int64_t> got{0};
    std::thread drain([&] {
      while (got.load() < int64_t{kClients} * kLinesPerClient) {
        // The time limit ends the thread if fewer than the expected 8 x 50,000 = 400,000 messages
        // arrive; the count then shows the shortfall instead of the run hanging.
        auto m = queue->ReceiveFor(vaxo::platform::base::Duration::Seconds(10));
        if (!m) break;
        ++got;
      }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([i, port] {
        int fd = connectTo(port);
        std::string batch;
        for (int n = 0; n < kLinesPerClient; ++n) {
          batch += std::to_string(20 + n % 10) + ".5,40,dev" + std::to_string(i) + "\r\n";
          // Lines are 14 bytes, so a batch goes out after 1,171 of them (16,394 bytes); the second
          // condition sends the shorter remainder after the last line.
          if (batch.size() > 16384 || n + 1 == kLinesPerClient) {
            size_t off = 0;
            while (off < batch.size()) {
              // send may take only part of the batch, so off advances by what was accepted.
              // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
              ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
              if (w <= 0) std::abort();
              off += static_cast<size_t>(w);
            }
            batch.clear();
          }
        }
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    drain.join();
    state.counters["lines"] = static_cast<double>(got.load());
    // SetItemsProcessed replaces the total, so the earlier iterations' count is added back in.
    state.SetItemsProcessed(state.items_processed() + got.load());
    (void)c->Stop();
  }
}
BENCHMARK(Ingest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void IdleConnections(benchmark::State& state) {
  setUp();
  constexpr int kConns = 500;
  for (auto _ : state) {
    auto queue = std::make_shared<tcpcsv::MsgChan>(64);
    auto c = startCollector(queue);
    const uint16_t port = portOf(c->ListenAddress());
    // One connection first, so that what every connection shares is already there.
    int warm = connectTo(port);
    while (c->Sessions().size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long before = rssKiB();
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) fds.push_back(connectTo(port));
    while (c->Sessions().size() < kConns + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = rssKiB();
    // Growth of 4,000 KiB, for example, would give 8 KiB per connection; the warm connection is
    // already in the first reading and so is not divided in.
    state.counters["KiB_per_conn"] = static_cast<double>(after - before) / kConns;
    for (int fd : fds) ::close(fd);
    ::close(warm);
    (void)c->Stop();
  }
}
// One iteration only: a second could reuse memory the allocator kept from the first and show less
// growth.
BENCHMARK(IdleConnections)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
