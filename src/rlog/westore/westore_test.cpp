/*
 * Drives the error-event store through its public functions: lines go in through DBWriter or
 * straight into a MemDB, and come back through the route handlers or a reopened file. The fixture
 * gives each of its tests a fresh directory, settings and event file, but the active store is
 * process-wide, so a test that closes it or changes the setting acts on the state that the later
 * steps read. DBWriter may only queue a line; the list, stats, delete and clear handlers and Close
 * commit what waits before they go on, so no test sleeps. A change of PersistentLog takes effect
 * with the next DBWriter or LogDBInit, not at once.
 */
#include "rlog/westore/westore.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/config/config.h"
#include "rlog/rlog.h"
#include "rlog/tracelog/tracelog.h"
#include "platform/kvdb/codec.h"

namespace vaxo::rlog::westore {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives an empty result both for no list and for a list without events, so a test that must tell
// them apart cannot use it.
std::vector<std::string> Messages(const std::optional<std::vector<logEntry>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& e : *list) out.push_back(e.Msg);
  }
  return out;
}

// The "message" members of a JSON list answer, or {"null"} for null.
std::vector<std::string> AnswerMessages(const platform::http::Response& r) {
  auto j = nlohmann::json::parse(r.body);
  // The marker keeps a null answer distinct from "[]", which gives an empty vector.
  if (j.is_null()) return {"null"};
  std::vector<std::string> out;
  // at() throws on an event without "message", so a malformed answer fails the test instead of
  // passing as an empty text.
  for (const auto& e : j) out.push_back(e.at("message").get<std::string>());
  return out;
}

TEST(WestoreMemDB, RingKeepsTwentyNewestInSlotOrder) {
  MemDB db;
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(db.Insert("Info:m" + std::to_string(i) + "\n"));
  auto list = db.List();
  ASSERT_TRUE(list);
  // The 21st insert lands in the first slot, over m1, and the listing walks the slots: m21, then
  // m2 to m20.
  std::vector<std::string> want{"m21\n"};
  for (int i = 2; i <= 20; ++i) want.push_back("m" + std::to_string(i) + "\n");
  EXPECT_EQ(Messages(*list), want);
  EXPECT_EQ(*db.GetStats(), 20);
}

// The level is what comes before the first ":", the message all that follows it; only the file records
// the time.
TEST(WestoreMemDB, LineSplitsAtFirstColon) {
  struct Case {
    std::string line, level, msg;
  } cases[] = {
      {"Error:Connect failed: timeout\n", "Error", "Connect failed: timeout\n"},
      {"Info:Started\n", "Info", "Started\n"},
      {"Warning:\n", "Warning", "\n"},
      {"no colon", "no colon", ""},
  };
  MemDB db;
  for (const auto& c : cases) {
    // Leaves each round with one event, so the size check and index 0 below refer to the line just
    // inserted.
    ASSERT_TRUE(db.Clear());
    ASSERT_TRUE(db.Insert(c.line));
    auto list = db.List();
    ASSERT_TRUE(list && *list && (*list)->size() == 1);
    const logEntry& e = (**list)[0];
    EXPECT_EQ(e.Lvl, c.level) << c.line;
    EXPECT_EQ(e.Msg, c.msg) << c.line;
    EXPECT_EQ(e.TS, "");
    EXPECT_EQ(db.Read(e.ID)->Msg, c.msg);
  }
  // "1" cannot collide with a stored id, since ids are 19-digit times.
  EXPECT_EQ(db.Read("1").error().Text(), "Log Entry not found");
}

TEST(WestoreIDs, UniqueIncreasingAndOfEqualLength) {
  std::string prev = NextID();
  for (int i = 0; i < 1000; ++i) {
    std::string id = NextID();
    // Equal length is what makes text order agree with number order: as text, "9" sorts after
    // "10". Nanoseconds since 1970 have had 19 digits since 2001 and keep them until 2286.
    ASSERT_EQ(id.size(), 19u);
    ASSERT_GT(id, prev);
    prev = id;
  }
}

// Opens a settings database and an event file in a temporary directory, starting with the file
// store active. The settings must be loaded before LogDBInit, which reads PersistentLog from them.
class WestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kvdb::DB::Open(app_ + "/trvaxo.dat");
    ASSERT_TRUE(db);
    settings_ = *db;
    ASSERT_TRUE(config::Init(settings_->From("rlog").value()));
    SetPersistent(true);
    ASSERT_TRUE(LogDBInit(app_));
  }
  void TearDown() override {
    // Closing also commits lines still waiting, so they reach this test's file while its directory
    // member is still alive.
    Close();
    (void)settings_->Close();
  }
  // Changes only the setting. The stores keep their active choice until the next DBWriter or
  // LogDBInit reads it.
  void SetPersistent(bool on) {
    config::RlogConfig rec = *config::Current();
    rec.RlogFilePath = app_;
    rec.PersistentLog = on;
    ASSERT_TRUE(config::UpdateRlogConfig(rec));
  }
  // Fills the error-event file with `n` old events in one transaction.
  void Prefill(int n) {
    // Opens the file on its own handle, so callers run Close first and LogDBInit afterwards.
    auto db = kvdb::DB::Open(app_ + "/excache.dat").value();
    auto node = db->From("westore").value();
    ASSERT_TRUE(node.RunInTx([&](const kvdb::Node& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        // These ids lie in September 2020 and have 19 digits like real ones, so they sort before
        // the ids of lines written now, and old0 is the first to be dropped.
        logEntry e{std::to_string(1600000000000000000 + i), "old" + std::to_string(i), "Info", ""};
        if (auto st = tx.Save(e); !st) return st;
      }
      return platform::base::Ok();
    }));
    ASSERT_TRUE(db->Close());
  }

  // Must stay declared before app_, whose initialiser reads its path.
  platform::testing::TempDir tmp_{"westore"};
  std::string app_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> settings_;
};

TEST_F(WestoreTest, FileStoreRecordsWholeMessageAndLocalTime) {
  ASSERT_TRUE(DBWriter("Error:Connect failed: timeout\n"));
  // The handler commits the waiting lines before it lists, so the line just written is there.
  auto j = nlohmann::json::parse(HandleListWeStore("", "").body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["level"], "Error");
  EXPECT_EQ(j[0]["message"], "Connect failed: timeout\n");
  EXPECT_TRUE(platform::timefmt::Parse(platform::timefmt::kOffsetTime, j[0]["timestamp"].get<std::string>()));
  EXPECT_EQ(j[0]["id"].get<std::string>().size(), 19u);
  EXPECT_EQ(HandleGetWeStoreStats().body, "{\"total\":1}");
}

// The file never holds more than 1024 events: a full file drops its oldest, across restarts, and a file
// that somehow holds more is brought back to the limit by the next insert.
TEST_F(WestoreTest, FileKeepsItsLimitAcrossRestarts) {
  Close();
  Prefill(1024);
  ASSERT_TRUE(LogDBInit(app_));
  ASSERT_TRUE(DBWriter("Info:new1\n"));
  EXPECT_EQ(HandleGetWeStoreStats().body, "{\"total\":1024}");
  auto msgs = AnswerMessages(HandleListWeStore("0", "1"));
  EXPECT_THAT(msgs, ElementsAre("old1", "old2"));  // old0 is gone

  Close();
  Prefill(1030);  // adds old1024..old1029 beside what is there
  ASSERT_TRUE(LogDBInit(app_));
  ASSERT_TRUE(DBWriter("Info:new2\n"));
  EXPECT_EQ(HandleGetWeStoreStats().body, "{\"total\":1024}");
  msgs = AnswerMessages(HandleListWeStore("", ""));
  EXPECT_EQ(msgs.back(), "new2\n");
  // Prefill also puts old0 back, so the file held old0 to old1029 and new1, 1031 events. Making
  // room for new2 drops eight, old0 to old7, which leaves 1022 old events and two new ones.
  EXPECT_EQ(msgs.front(), "old8");
}

// Lines written at once from several threads (as at start) are all in the file, each thread's in its
// order, once the stop closes it: the commit that groups them never drops or reorders one.
TEST_F(WestoreTest, BurstOfLinesIsInTheFileAfterClose) {
  // 160 lines stay well below the limit of 1024, so a missing line cannot be put down to the
  // dropping of old events.
  constexpr int kThreads = 4, kLines = 40;
  {
    // The jthreads join at the end of this block, so each DBWriter call has returned before Close
    // commits the rest.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) (void)DBWriter(fmt::format("Info:{} {}\n", t, i));
      });
    }
  }
  Close();
  auto file = PersistentDB::Open(app_ + "/excache.dat");
  ASSERT_TRUE(file);
  auto list = (*file)->List();
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)->size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const logEntry& e : **list) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.Msg.c_str(), "%d %d", &t, &i), 2) << e.Msg;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave in any way; only the order within one thread is checked, by the next
    // number expected from it.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  ASSERT_TRUE((*file)->Close());
  // Close left the process-wide store in place but closed; this opens it again.
  ASSERT_TRUE(LogDBInit(app_));
}

TEST_F(WestoreTest, ListRanges) {
  SetPersistent(false);
  // Twenty lines fill the ring exactly without wrapping, so each event's index equals the number
  // in its message.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(DBWriter("Info:" + std::to_string(i) + "\n"));
  // "+18" to "99" is cut at the 20 events and gives 18 and 19. "30" to "40" and "0" to "-5" start
  // beyond their cut end and give nothing. If either value is empty or not a plain integer, as "1
  // " with its space, the range is ignored and the whole list comes back.
  struct Case {
    std::string start, end;
    std::vector<std::string> want;  // indexes of the events answered
  } cases[] = {
      {"2", "4", {"2", "3", "4"}},
      {"-3", "1", {"0", "1"}},
      {"+18", "99", {"18", "19"}},
      {"3", "2", {}},
      {"30", "40", {}},
      {"0", "-5", {}},
      {"5", "", {"all"}},
      {"", "3", {"all"}},
      {"x", "3", {"all"}},
      {"1 ", "3", {"all"}},
      {"", "", {"all"}},
  };
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) all.push_back(std::to_string(i));
  for (const auto& c : cases) {
    platform::http::Response r = HandleListWeStore(c.start, c.end);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> want;
    for (const auto& w : c.want) {
      if (w == "all") {
        for (const auto& a : all) want.push_back(a + "\n");
      } else {
        want.push_back(w + "\n");
      }
    }
    if (want.empty()) {
      // A range that selects nothing is still an array; null is kept for a ring without events.
      EXPECT_EQ(r.body, "[]") << c.start << "," << c.end;
    } else {
      EXPECT_THAT(AnswerMessages(r), ElementsAreArray(want)) << c.start << "," << c.end;
    }
  }
}

TEST_F(WestoreTest, DeleteAndClearOnEachStore) {
  // File store: an unknown id is an error; clearing leaves an empty list.
  ASSERT_TRUE(DBWriter("Warning:w\n"));
  std::string id = nlohmann::json::parse(HandleListWeStore("", "").body)[0]["id"];
  EXPECT_EQ(HandleDeleteWeStoreRecord("42").body, "\"Getting Log entry failed\"");
  EXPECT_EQ(HandleDeleteWeStoreRecord("42").status, 500);
  EXPECT_EQ(HandleDeleteWeStoreRecord(id).body, "\"Deleted successfully\"");
  // The delete above emptied the file, so Clear needs a new event to remove.
  ASSERT_TRUE(DBWriter("Warning:w\n"));
  EXPECT_EQ(HandleClearWeStoreRecords().body, "\"Deleted successfully\"");
  EXPECT_EQ(HandleListWeStore("", "").body, "[]");

  // Memory store (the next written line switches to it): unknown ids are no error; cleared means null.
  SetPersistent(false);
  ASSERT_TRUE(DBWriter("Info:m\n"));
  EXPECT_EQ(HandleDeleteWeStoreRecord("42").status, 200);
  EXPECT_EQ(HandleDeleteWeStoreRecord("42").body, "\"Deleted successfully\"");
  EXPECT_EQ(HandleClearWeStoreRecords().status, 200);
  EXPECT_EQ(HandleListWeStore("", "").body, "null");
  // The null answer is given before the range is applied, so a valid range does not turn it into
  // "[]".
  EXPECT_EQ(HandleListWeStore("0", "3").body, "null");
  EXPECT_EQ(HandleGetWeStoreStats().body, "{\"total\":0}");
}

// The setting is followed from the next written line; nothing moves between the stores.
TEST_F(WestoreTest, ActiveStoreFollowsTheSetting) {
  ASSERT_TRUE(DBWriter("Info:to file\n"));
  SetPersistent(false);
  EXPECT_THAT(AnswerMessages(HandleListWeStore("", "")), ElementsAre("to file\n"));  // no line written yet
  ASSERT_TRUE(DBWriter("Info:to ring\n"));
  EXPECT_THAT(AnswerMessages(HandleListWeStore("", "")), ElementsAre("to ring\n"));
  SetPersistent(true);
  ASSERT_TRUE(DBWriter("Info:to file again\n"));
  // The file kept its first line while the ring was active, and the ring's line did not move over.
  EXPECT_THAT(AnswerMessages(HandleListWeStore("", "")), ElementsAre("to file\n", "to file again\n"));
}

TEST_F(WestoreTest, ClosedFileFailsQuietlyAndRoutesAnswer500) {
  Close();
  // DBWriter succeeds even though the line is lost: the insert fails later, in the commit, and is
  // only traced.
  EXPECT_TRUE(DBWriter("Error:lost\n"));
  // The closed store is still the active one, so these texts come from its failing operations. The
  // handlers all run here, while the array is built, before the file is opened again.
  struct Case {
    platform::http::Response r;
    std::string body;
  } cases[] = {
      {HandleListWeStore("", ""), "\"Getting Log entries failed\""},
      {HandleGetWeStoreStats(), "\"Getting Log entry count failed\""},
      {HandleDeleteWeStoreRecord("1"), "\"Getting Log entry failed\""},
      {HandleClearWeStoreRecords(), "\"Getting Log entries failed\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, 500);
    EXPECT_EQ(c.r.body, c.body);
  }
  ASSERT_TRUE(LogDBInit(app_));  // the next start opens the file again, with what it held
  // The lost line was taken off the queue when its commit failed and is not tried again, so the
  // reopened file is empty.
  EXPECT_EQ(HandleListWeStore("", "").body, "[]");
}

TEST_F(WestoreTest, InitFailureIsReported) {
  // LogDBInit takes out and closes the old file before it opens the new one, so after this failure
  // no file is open and TearDown's Close finds none.
  auto st = LogDBInit(app_ + "/missing");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("Error in opening log database: "));
}

TEST_F(WestoreTest, ErrorLogPage) {
  tracelog::SetOptions({.settle = {}});
  ASSERT_TRUE(tracelog::initTrace());
  platform::http::Response empty = HandleErrorLogs();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(empty.body, HasSubstr("No errors"));

  // The stream is a temporary, closed at the end of this statement, so the whole text is written
  // before the page is made.
  std::ofstream(app_ + "/trace/trvaxo.log")
      << R"({"level":"Error","msg":"<b>bold</b> & \"q\"","time":"2024-05-01T13:45:10+0200"})" << "\n"
      << "not json\n"
      << "null\n"
      << "[1,2]\n"
      << R"({"level":"Warning","msg":"second","time":"t2"})" << "\n"
      << std::string(70 * 1024, 'x') << "\n"
      << R"({"level":"Info","msg":"after the long line","time":"t3"})" << "\n";
  platform::http::Response page = HandleErrorLogs();
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("&lt;b&gt;bold&lt;/b&gt; &amp; &#34;q&#34;"));
  EXPECT_THAT(page.body, Not(HasSubstr("<b>")));
  EXPECT_THAT(page.body, HasSubstr("2024-05-01T13:45:10+0200"));
  EXPECT_THAT(page.body, HasSubstr("second"));
  EXPECT_THAT(page.body, Not(HasSubstr("not json")));
  // This record is valid but follows a line of 71680 characters, and the page is expected to show
  // nothing from there on.
  EXPECT_THAT(page.body, Not(HasSubstr("after the long line")));
  EXPECT_THAT(page.body, Not(HasSubstr("No errors")));
  size_t cards = 0;
  for (size_t at = 0; (at = page.body.find("<div class=\"card\">", at)) != std::string::npos; ++at) ++cards;
  // Only the two object records before the long line become cards; the plain text, null and the
  // array give none.
  EXPECT_EQ(cards, 2u);
  EXPECT_LT(page.body.find("&lt;b&gt;"), page.body.find("second"));
  (void)tracelog::deleteTraceLog();
}

// The stored event's names, order and kinds.
TEST(WestoreRecord, StoredForm) {
  logEntry e{"17", "Connect failed\n", "Error", "2024-05-01T13:45:10+0200"};
  // Compares the exact text because the file is kept across starts: a renamed member would no
  // longer match the events already stored.
  EXPECT_EQ(kvdb::EncodeValue(kvdb::Codec::JSON, e),
            R"({"id":"17","message":"Connect failed\n","level":"Error","timestamp":"2024-05-01T13:45:10+0200"})");
}

}  // namespace
}  // namespace vaxo::rlog::westore
