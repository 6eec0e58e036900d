// Many threads logging at once, while the statistics are cleared and re-registered and the facility is
// restarted underneath them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rlog/rlog.h"
#include "stats/handlers.h"
#include "stats/registry.h"

namespace vaxo::rlog {
namespace {

using platform::base::Ok;
using platform::base::Status;

constexpr int kThreads = 8;
constexpr int kRounds = 300;
const std::string kPayload(300, 'x');  // long enough that a torn write would show

// Logs one of each kind per round; the ids make every line unique and checkable.
void logRounds(int thread) {
  platform::base::Error cause("cause");
  for (int i = 0; i < kRounds; ++i) {
    Trace(3, "rlog.test", "t {} {} {}", thread, i, kPayload);
    Info("rlog.test", "i {} {} {}", thread, i, kPayload);
    Warning("rlog.test", "w {} {} {}", thread, i, kPayload);
    Error("rlog.test", "e {} {} {}", thread, i, kPayload);
    Errorf(cause, "rlog.test", "f {} {} {}", thread, i, kPayload);
    Error("codec.execute", "mapped {}", thread);  // counted on every call, written rarely
  }
}

// Keeps changing the shared tables while the loggers run; with `restart`, also replaces the loggers (the
// in-process restart) while lines are on their way.
void churn(const std::atomic<bool>& done, bool restart) {
  for (int i = 0; !done.load(); ++i) {
    stats::HandleClearDiagStats();
    stats::RegisterStat("rlog.churn", "ErrChurn", "Churn", "churn");
    if (i % 16 == 0) stats::registerStaticStats();
    if (restart && i % 64 == 0) Initialize({.console = true});
    std::this_thread::yield();
  }
}

void runAll(bool restart) {
  std::atomic<bool> done{false};
  std::jthread churner([&] { churn(done, restart); });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(logRounds, t);
  }
  done = true;
}

class RlogConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetTraceRecordWriter(nullptr);
    SetEventStoreWriter(nullptr);
    SetNotificationWriter(nullptr);
    SetErrorLogWriter(nullptr);
    SetConsoleWriter(nullptr);
    SetDebug(false);
    SetDebugLevel(7);
  }
};

TEST_F(RlogConcurrencyTest, StandardOutputGetsWholeLinesOnly) {
  char path[] = "/tmp/rlog-stdout-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
  close(fd);

  Initialize({.console = true});
  SetConsoleWriter(nullptr);  // the real standard output
  SetDebug(true);
  SetDebugLevel(1);
  runAll(/*restart=*/true);

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::ifstream in(path);
  std::string line;
  std::map<std::string, int> kinds;
  std::set<std::string> seen;
  const RE2 trace(R"(Trace:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d concurrency_test\.cpp:\d+: Vaxo : rlog\.test : Trace\(3\) : )"
                  R"(t (\d+ \d+) x{300})");
  const RE2 event(R"((Info|Warning|Error):[IWEF] (\d+ \d+) x{300}( : cause)?)");
  const RE2 mapped(R"(Error:Mapped \d+)");
  while (std::getline(in, line)) {
    std::string id, kind, suffix;
    if (RE2::FullMatch(line, trace, &id)) {
      kinds["Trace"]++;
    } else if (RE2::FullMatch(line, event, &kind, &id, &suffix)) {
      kinds[kind + line.substr(line.find(':') + 1, 1)]++;
    } else if (RE2::FullMatch(line, mapped)) {
      kinds["Mapped"]++;
      continue;
    } else {
      ADD_FAILURE() << "torn or unexpected line: " << line.substr(0, 120);
      continue;
    }
    EXPECT_TRUE(seen.insert(line).second) << "duplicate line " << line;
  }
  std::remove(path);

  const int n = kThreads * kRounds;
  EXPECT_EQ(kinds["Trace"], n);
  EXPECT_EQ(kinds["InfoI"], n);
  EXPECT_EQ(kinds["WarningW"], n);
  EXPECT_EQ(kinds["ErrorE"], n);
  EXPECT_EQ(kinds["ErrorF"], n);
  EXPECT_GE(kinds["Mapped"], 1);
}

TEST_F(RlogConcurrencyTest, EachLoggerHandsOneLineAtATimeToAllItsDestinations) {
  // Destinations that are not thread safe by themselves: they note when a second line of the same logger
  // arrives while one is still being written, and the order in which lines arrive.
  struct Dest {
    std::array<std::atomic<int>, 4> inFlight{};
    std::atomic<bool> overlap{false};
    std::mutex mu;
    std::map<char, std::vector<std::string>> order;  // by the line's first letter

    LineWriter Writer() {
      return [this](std::string_view line) -> Status {
        size_t k = std::string_view("TIWE").find(line[0]);
        if (inFlight[k].fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        {
          std::lock_guard lock(mu);
          order[line[0]].emplace_back(line);
        }
        inFlight[k].fetch_sub(1);
        return Ok();
      };
    }
  };
  Dest store, notify, traceRecord;

  Initialize({.console = false});
  SetEventStoreWriter(store.Writer());
  SetNotificationWriter(notify.Writer());
  SetTraceRecordWriter(traceRecord.Writer());
  SetDebug(true);
  SetDebugLevel(1);
  runAll(/*restart=*/false);

  EXPECT_FALSE(store.overlap);
  EXPECT_FALSE(notify.overlap);
  EXPECT_FALSE(traceRecord.overlap);
  EXPECT_EQ(traceRecord.order['T'].size(), size_t(kThreads * kRounds));
  for (char k : {'I', 'W', 'E'}) {
    EXPECT_GE(store.order[k].size(), size_t(kThreads * kRounds)) << k;
    // A line reaches every destination before the logger starts its next one, so both destinations see
    // each logger's lines in the same order.
    EXPECT_TRUE(store.order[k] == notify.order[k]) << k;
  }
}

}  // namespace
}  // namespace vaxo::rlog
