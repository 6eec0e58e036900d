/*
 * Checks the logging calls end to end by filling the destination slots with recorders and
 * comparing the exact lines and their order. The fixture starts logging afresh before each of its
 * tests, and a test calls Start again when it needs the console flag or an in-process restart.
 * Slots and settings are process-wide, so they are put back afterwards, before the recorder that
 * the slots point to is destroyed. Behaviour at exit needs a process of its own and is checked by
 * a death test without the fixture.
 */
#include "rlog/rlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stats/handlers.h"
#include "stats/registry.h"

namespace vaxo::rlog {
namespace {

using platform::base::Ok;
using platform::base::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Records every line each slot receives, in one sequence, so the order between destinations shows.
class Recorder {
 public:
  LineWriter Slot(std::string name) {
    // The writer holds a bare pointer to this Recorder, so the slot must be emptied before the
    // Recorder goes. `name` is captured by value because the parameter ends with the call.
    return [this, name](std::string_view line) -> Status {
      std::lock_guard lock(mu_);
      // The view is copied into a string, since the line's buffer belongs to the logger making the
      // call.
      seen_.emplace_back(name, std::string(line));
      return Ok();
    };
  }
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Filters the copy that Seen returns and takes no lock itself; holding `mu_` here would
  // deadlock, as Seen locks the same non-recursive mutex.
  std::vector<std::string> LinesOf(const std::string& name) {
    std::vector<std::string> out;
    for (auto& [n, line] : Seen()) {
      if (n == name) out.push_back(line);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class RlogTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  // The writers point into `rec`, which dies with the fixture while the slots live on, so each
  // slot is emptied here. Debugging and level return to their defaults for the next test.
  void TearDown() override {
    SetTraceRecordWriter(nullptr);
    SetEventStoreWriter(nullptr);
    SetNotificationWriter(nullptr);
    SetErrorLogWriter(nullptr);
    SetConsoleWriter(nullptr);
    SetDebug(false);
    SetDebugLevel(7);
  }

  // Also serves as an in-process restart in the middle of a test: Initialize makes new loggers and
  // sets the statistics counters back to zero, so a tied tag is written again.
  void Start(bool console) {
    Initialize({.console = console});
    SetTraceRecordWriter(rec.Slot("trace"));
    SetEventStoreWriter(rec.Slot("store"));
    SetNotificationWriter(rec.Slot("notify"));
    SetErrorLogWriter(rec.Slot("json"));
    SetConsoleWriter(rec.Slot("console"));
    SetDebug(false);
    SetDebugLevel(7);
    // Comes last, so a test that restarts logging sees only the lines logged after the restart.
    rec.Clear();
  }

  Recorder rec;
};

// Counts how often it is formatted, to show that Trace formats nothing when it writes nothing.
struct Counted {
  // A pointer, because the formatter receives a const Counted and must still be able to raise the
  // test's own counter.
  int* formatted;
};

}  // namespace
}  // namespace vaxo::rlog

// A specialisation cannot be declared inside vaxo::rlog, so that namespace is closed and reopened
// around it. It must stand before the first Trace call that formats a Counted. The base class
// supplies parse().
template <>
struct fmt::formatter<vaxo::rlog::Counted> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(const vaxo::rlog::Counted& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<fmt::string_view>::format("counted", ctx);
  }
};

namespace vaxo::rlog {
namespace {

// Each row gives the debug flag, the debug level, the line's level and whether a line is expected.
// The last row shows that the comparison is signed: -1 is below 7 and is dropped, while read as an
// unsigned byte it would be 255 and pass.
TEST_F(RlogTest, TraceIsWrittenOnlyWhileDebuggingAtOrAboveTheLevel) {
  struct Case {
    bool debug;
    int8_t debugLevel;
    int8_t level;
    bool written;
  } cases[] = {
      {true, 7, 7, true},  {true, 7, 6, false}, {true, 7, 1, false}, {true, 1, 1, true},  {true, 1, 7, true},
      {true, 3, 2, false}, {true, 3, 3, true},  {false, 1, 7, false}, {false, 7, 7, false}, {true, 7, -1, false},
  };
  for (const auto& c : cases) {
    rec.Clear();
    SetDebug(c.debug);
    SetDebugLevel(c.debugLevel);
    int formatted = 0;
    Trace(c.level, "start", "value {}", Counted{&formatted});
    SCOPED_TRACE(testing::Message() << "debug " << c.debug << " level " << int(c.debugLevel) << " trace "
                                    << int(c.level));
    EXPECT_EQ(rec.LinesOf("trace").size(), c.written ? 1u : 0u);
    // Zero for a suppressed line proves that Trace returned before formatting, not merely that the
    // line was thrown away later.
    EXPECT_EQ(formatted, c.written ? 1 : 0);
    EXPECT_THAT(rec.LinesOf("console"), IsEmpty()) << "console flag is off";
  }
}

TEST_F(RlogTest, TraceLineCarriesLocalStampAndCallSite) {
  // A zone without daylight saving, five hours west, so the stamp can be checked against UTC.
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the string getenv returned. Afterwards
  // `oldTz` is only tested for null, to tell an unset variable from an empty one.
  std::string savedTz = oldTz ? oldTz : "";
  // POSIX zone strings count hours west of Greenwich, so "EST5" means UTC minus 5. No summer-time
  // name follows, so the offset is the same all year.
  setenv("TZ", "EST5", 1);
  tzset();

  Start(true);
  SetDebug(true);
  // The logger reads the precise wall clock; time() may lag it by a tick across a second boundary.
  auto wallSeconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  std::time_t before = wallSeconds();
  // The Trace call must stay on the very next line, or the line number expected in the stamp is
  // wrong.
  int line = __LINE__ + 1;
  Trace(7, "start", "listening on {}", ":9123");
  std::time_t after = wallSeconds();

  // The zone is restored before the first ASSERT, since a failing ASSERT leaves the function and
  // would pass the changed zone on to later tests.
  if (oldTz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  auto traced = rec.LinesOf("trace");
  ASSERT_EQ(traced.size(), 1u);
  // Both destinations must hold the identical text, stamp included.
  EXPECT_THAT(rec.LinesOf("console"), ElementsAre(traced[0]));

  int y, mo, d, h, mi, s, gotLine;
  ASSERT_TRUE(RE2::FullMatch(traced[0],
                             R"(Trace:(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) rlog_test\.cpp:(\d+): )"
                             R"(Vaxo : start : Trace\(7\) : listening on :9123\n)",
                             &y, &mo, &d, &h, &mi, &s, &gotLine))
      << traced[0];
  EXPECT_EQ(gotLine, line);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, but they are five hours behind it, so 18000 seconds are added:
  // a stamp of 08:45:10 becomes 13:45:10 UTC. The result must lie between the two clock readings
  // taken around the call.
  std::time_t stamped = timegm(&tm) + 5 * 3600;
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(RlogTest, FailingTraceRecordWriterEndsTheLinesDelivery) {
  Start(true);
  SetDebug(true);
  // Replaces the recorder in the first slot of a trace line. The console follows it in the
  // delivery order, so its recorder must stay empty even though the console flag is on.
  SetTraceRecordWriter([](std::string_view) -> Status { return platform::base::Fail("sealing failed"); });
  Trace(7, "start", "x");
  EXPECT_THAT(rec.LinesOf("console"), IsEmpty());
}

TEST_F(RlogTest, EventLinesFormatsAndDestinations) {
  platform::base::Error denied("boom");
  struct Case {
    std::function<void()> call;
    std::string line;
  } cases[] = {
      {[] { Info("rlog.test", "started"); }, "Info:Started\n"},
      {[] { Warning("rlog.test", "disk {}% full", 93); }, "Warning:Disk 93% full\n"},
      {[&] { Error("webm.Start", "listen failed: {}", denied); }, "Error:Listen failed: boom\n"},
      {[] { Error("rlog.test", "9 lives"); }, "Error:9 lives\n"},
      {[] { Error("rlog.test", "Already capital"); }, "Error:Already capital\n"},
      {[] { Error("rlog.test", "\xc3\xa9t\xc3\xa9"); }, "Error:\xc3\xa9t\xc3\xa9\n"},
      {[] { Error("rlog.test", "{}", ""); }, "Error:\n"},
      {[] { Error("rlog.test", "ends with newline\n"); }, "Error:Ends with newline\n"},
      {[] { Error("rlog.test", "two\nlines"); }, "Error:Two\nlines\n"},
      {[] { Errorf(platform::base::Error("denied"), "rlog.test", "open failed"); }, "Error:Open failed : denied\n"},
      {[] { Errorf(platform::base::Error("denied"), "rlog.test", "{}", ""); }, "Error: : denied\n"},
  };
  // The flag changes the order as well as the number of destinations, so each case runs under both
  // settings. The tags used here are tied to no statistic, which lets the same tag write a line
  // every time.
  for (bool console : {false, true}) {
    Start(console);
    for (const auto& c : cases) {
      rec.Clear();
      c.call();
      if (console) {
        EXPECT_THAT(rec.Seen(), ElementsAre(Pair("store", c.line), Pair("notify", c.line), Pair("console", c.line)));
      } else {
        EXPECT_THAT(rec.Seen(), ElementsAre(Pair("notify", c.line), Pair("store", c.line)));
      }
    }
  }
}

TEST_F(RlogTest, NewLoggerBuildsPrefixFromNameAndUsesEventDestinations) {
  // These loggers are made after SetUp started logging with the console flag off, so two
  // destinations are expected. "y\n" shows that a message with its own newline does not get a
  // second one.
  NewLogger("audit")->Output("x");
  NewLogger("Warning")->Output("y\n");
  EXPECT_THAT(rec.Seen(), ElementsAre(Pair("notify", "Audit:x\n"), Pair("store", "Audit:x\n"),
                                      Pair("notify", "Warning:y\n"), Pair("store", "Warning:y\n")));
}

TEST_F(RlogTest, MappedTagWritesFirstOccurrenceAndCountsEvery) {
  // The counter is 0 at the first call, which writes the line. The next two calls find 1 and 2 and
  // write nothing, yet leave the counter at 3.
  Error("codec.execute", "codec failed for {}", "dev1");
  Error("codec.execute", "codec failed for {}", "dev1");
  Error("codec.execute", "codec failed for {}", "dev1");
  EXPECT_THAT(rec.LinesOf("store"), ElementsAre("Error:Codec failed for dev1\n"));
  EXPECT_EQ(stats::CurrentStats()->Get("ErrCodec"), 3u);

  // Tags sharing a statistic share the first occurrence; warnings count too.
  rec.Clear();
  // The warning raises the shared counter from 0 to 1, so the error under the other tag is already
  // a repeat: one line, but a count of 2.
  Warning("datacache.publish", "bad value");
  Error("processor.Process", "bad expression");
  EXPECT_THAT(rec.LinesOf("store"), ElementsAre("Warning:Bad value\n"));
  EXPECT_EQ(stats::CurrentStats()->Get("ErrDataProcessing"), 2u);

  // Errorf under a mapped tag writes the text alone, once.
  rec.Clear();
  platform::base::Error denied("denied");
  Errorf(denied, "modbusclient.run", "open failed");
  Errorf(denied, "modbusclient.run", "open failed");
  EXPECT_THAT(rec.LinesOf("store"), ElementsAre("Error:Open failed\n"));
  EXPECT_EQ(stats::CurrentStats()->Get("ErrModbusClient"), 2u);

  // Clearing the statistics lets the next error through once more; an untied tag is written every time.
  rec.Clear();
  stats::HandleClearDiagStats();
  Error("codec.execute", "again");
  Error("codec.execute", "again");
  Error("webm.Start", "untied");
  Error("webm.Start", "untied");
  EXPECT_THAT(rec.LinesOf("store"), ElementsAre("Error:Again\n", "Error:Untied\n", "Error:Untied\n"));

  // A restart starts the counters over.
  rec.Clear();
  Start(false);
  Error("codec.execute", "after restart");
  EXPECT_THAT(rec.LinesOf("store"), ElementsAre("Error:After restart\n"));
  EXPECT_EQ(stats::CurrentStats()->Get("ErrCodec"), 1u);
}

TEST_F(RlogTest, JsonErrorLogGetsEveryWarningAndErrorWhileDebugging) {
  // Run once with debugging off and once with it on. The first run already counts "codec.execute"
  // twice, so in the second run both of its errors are repeats and must still reach the JSON log.
  auto logAll = [] {
    Info("rlog.test", "info never");
    Warning("rlog.test", "warned");
    Error("codec.execute", "mapped");
    Error("codec.execute", "mapped");  // not written as a line, but still in the JSON error log
    Errorf(platform::base::Error("denied"), "rlog.test", "open failed");
    Trace(7, "rlog.test", "trace never");
  };
  logAll();
  EXPECT_THAT(rec.LinesOf("json"), IsEmpty());

  SetDebug(true);
  logAll();
  auto lines = rec.LinesOf("json");
  // One warning, two tied errors and one Errorf; Info and Trace add nothing.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    // ordered_json keeps the keys as written. The plain json type sorts them, and since level,
    // msg, time is also alphabetical order, a wrong order would go unnoticed.
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("level", "msg", "time"));
    EXPECT_TRUE(RE2::FullMatch(j["time"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})"))
        << j["time"];
    got.emplace_back(j["level"], j["msg"]);
  }
  EXPECT_THAT(got, ElementsAre(Pair("Warning", "Warned"), Pair("Error", "Mapped"), Pair("Error", "Mapped"),
                               Pair("Error", "Open failed")));
}

// Logging's own objects are destroyed at exit like any static. A static made before them is destroyed
// after them; when its destructor logs (here an exit handler registered first stands for it), the line is
// dropped and the process still ends cleanly instead of reaching a logger that is gone.
void LogAtExit() {
  Info("exit", "info after logging ended");
  Error("exit", "error after logging ended");
  // Built directly instead of taken from the shared set, so this line gets past the null check in
  // loggers() and tests Output itself.
  Logger("Audit:", false, {detail::Dest::kEventStore, detail::Dest::kConsole}).Output("audit after logging ended");
  SetEventStoreWriter([](std::string_view) { return Ok(); });
}

// Not a RlogTest, because SetUp would create logging's objects before the exit handler is
// registered. Exit runs in reverse order, so only objects made after the handler are gone when
// LogAtExit runs.
TEST(RlogDeathTest, LinesLoggedAfterLoggingsObjectsAreDestroyedAreDropped) {
  // The child is this program started again, which an emulated program cannot exec.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "no re-exec under user-mode emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: logging is made after the handler
  EXPECT_EXIT(
      {
        std::atexit(LogAtExit);
        SetEventStoreWriter([](std::string_view line) {
          // EXPECT_EXIT matches its pattern against the child's standard error, so the store
          // writer sends its lines there.
          std::fwrite(line.data(), 1, line.size(), stderr);
          return Ok();
        });
        Initialize({});
        Error("exit", "before the end");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Error:Before the end");
}

}  // namespace
}  // namespace vaxo::rlog
