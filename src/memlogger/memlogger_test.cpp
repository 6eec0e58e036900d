/*
 * Checks the ring, the counters, the JSON forms, the handlers and the debug files. The ring and
 * counter tests use a store of their own, while the handler tests replace the process-wide one
 * before each test, so that entries do not carry over between them. Handlers are called directly
 * with a hand-made request, which leaves routing untested here. Buffers are mostly compared by
 * their messages alone, since the time text depends on the local zone.
 */
#include "memlogger/memlogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/json/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::memlogger {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// The "msg" members of a buffer's JSON, in order.
std::vector<std::string> messages(const std::string& buffer) {
  std::vector<std::string> out;
  auto v = platform::json::Decode(buffer);
  EXPECT_TRUE(v) << buffer;
  // A text that does not decode fails the test above and returns an empty list, which avoids
  // dereferencing a missing value below.
  if (!v) return out;
  for (const auto& r : *v->IfList()) out.push_back(r.IfMap()->at("msg").AsString());
  return out;
}

// Both ends are included: range(2, 51) has 50 items.
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(LevelTest, Names) {
  // The last four are unnamed levels; -8 is the one below DEBUG and so the one with a negative
  // difference.
  const std::pair<int, const char*> cases[] = {{-4, "DEBUG"}, {0, "INFO"},    {4, "WARN"},     {8, "ERROR"},
                                               {-2, "DEBUG+2"}, {2, "INFO+2"}, {12, "ERROR+4"}, {-8, "DEBUG-4"}};
  for (auto [level, name] : cases) EXPECT_EQ(LevelName(level), name) << level;
}

TEST(RingTest, KeepsTheLatestInOrder) {
  MemoryLogger m("");
  const auto t = base::Time::Unix(1704067200, 0);
  // One record more than the 50 slots, so the first is overwritten and 2 to 51 remain.
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(m.WriteLog("s", MakeRecord(t, kLevelDebug, std::to_string(i)), false));
  EXPECT_EQ(messages(*m.GetBuffer("s")), range(2, 51));

  // Shrinking keeps the latest ten, 42 to 51. The next write must then drop 42, which shows that
  // the ring wraps at its new size.
  m.SetBufferSize("s", 10);
  EXPECT_EQ(messages(*m.GetBuffer("s")), range(42, 51));
  ASSERT_TRUE(m.WriteLog("s", MakeRecord(t, kLevelDebug, "52"), false));
  EXPECT_EQ(messages(*m.GetBuffer("s")), range(43, 52));

  m.ClearLogBuffer("s");
  EXPECT_EQ(*m.GetBuffer("s"), "[]");
  // A write after the clear must come out alone, with no older record reappearing.
  ASSERT_TRUE(m.WriteLog("s", MakeRecord(t, kLevelDebug, "only"), false));
  EXPECT_EQ(messages(*m.GetBuffer("s")), std::vector<std::string>{"only"});
  EXPECT_EQ(m.GetBuffer("other").error().Text(), "signature not available");
}

TEST(RecordTest, JSONForm) {
  auto r = MakeRecord(base::Time::Unix(1704067200, 0), kLevelDebug, "a<b");
  EXPECT_TRUE(RecordJSON(r).starts_with(R"({"level":"DEBUG","msg":"a\u003cb","time":")")) << RecordJSON(r);
  // Only the length is compared, because the offset follows the machine's zone; it takes five
  // characters whatever the zone.
  EXPECT_EQ(r.time.size(), std::string("2024-01-01T00:00:00+0000").size()) << r.time;
}

TEST(CounterTest, CreationAndIncrements) {
  MemoryLogger m("");
  // B is made first and gets id 1, yet A comes first in the JSON below because the map sorts by
  // name.
  m.NewCounter("s", "B", "Bees");
  m.NewCounter("s", "A", "Ays");
  m.IncrCounter("s", "A");
  m.IncrCounter("s", "A");
  m.NewCounter("s", "A", "changed");  // kept as it was
  m.IncrCounter("s", "missing");      // nothing
  EXPECT_EQ(*m.GetCounters("s"), R"({
  "A": {
    "id": 2,
    "name": "A",
    "title": "Ays",
    "value": 2,
    "message": ""
  },
  "B": {
    "id": 1,
    "name": "B",
    "title": "Bees",
    "value": 0,
    "message": ""
  }
})");
  m.ClearAllCounters("s");
  EXPECT_NE(m.GetCounters("s")->find(R"("value": 0)"), std::string::npos);
  EXPECT_EQ(m.GetCounters("x").error().Text(), "signature not available");
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(dir_); }
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add); }
  // Fills in the id parameter that the router would otherwise take from the path.
  static http::Response Call(http::Response (*h)(http::Request&), const std::string& id, const std::string& query = "") {
    http::Request req;
    req.params = {{"id", id}};
    req.raw_query = query;
    return h(req);
  }
  platform::testing::TempDir tmp_{"memlogger"};
  // Must stay below tmp_: members are initialised in order of declaration, and this one reads
  // tmp_.
  std::string dir_ = tmp_.Path();
};

TEST_F(HandlersTest, ListResolveClearAndSize) {
  auto list = Call(HandleListSignatures, "");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");

  // No counter "E" exists, so this creates just the entry. That is why the cases below expect "[]"
  // for its buffer and "{}" for its counters.
  IncrCounter("Data Collectors/pump-3", "E");
  list = Call(HandleListSignatures, "");
  auto v = platform::json::Decode(list.body);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->IfList()->size(), 1u);
  const auto& entry = *v->IfList()->front().IfMap();
  EXPECT_EQ(entry.at("signature").AsString(), "Data Collectors/pump-3");
  const std::string id = entry.at("id").AsString();
  EXPECT_EQ(id.size(), 20u);

  struct Case {
    http::Response (*handler)(http::Request&);
    std::string id, query;
    int status;
    std::string body;
  };
  // The cases run in order on the same store. An unknown id fails the reads with 500 but not the
  // size change or the clear, which give 204.
  const Case cases[] = {
      {HandleGetBuffer, id, "", 200, "[]"},
      {HandleGetCounters, id, "", 200, "{}"},
      {HandleGetBuffer, "nope", "", 500, "null"},
      {HandleGetCounters, "nope", "", 500, "null"},
      {HandleSetBufferSize, id, "size=abc", 400, "\"Invalid size provided\""},
      {HandleSetBufferSize, id, "", 400, "\"Invalid size provided\""},
      {HandleSetBufferSize, id, "size=20", 204, ""},
      {HandleSetBufferSize, "nope", "size=20", 204, ""},
      {HandleClearCounters, "nope", "", 204, ""},
      {HandleClearBuffer, id, "", 204, ""},
  };
  for (const Case& c : cases) {
    auto r = Call(c.handler, c.id, c.query);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.query;
    EXPECT_EQ(r.body, c.body) << c.id << " " << c.query;
  }

  // Deleting the entry removes its id as well, so the id kept from the list no longer resolves.
  Delete("Data Collectors/pump-3");
  EXPECT_EQ(Call(HandleListSignatures, "").body, "[]");
  EXPECT_EQ(Call(HandleGetBuffer, id).status, 500);
}

TEST_F(HandlersTest, DiskRecordsStayUnderTheDebugFolder) {
  const auto t = base::Time::Unix(1704067200, 0);
  Write("Data Collectors/pump-3", t, kLevelDebug, true, "read {} registers", 4);
  std::ifstream in(fs::path(dir_) / "debug" / "Data Collectors" / "pump-3" / "debug.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The 44 characters end at the first letter of "time", leaving out the part that varies with the
  // zone.
  EXPECT_EQ(line.substr(0, 44), R"({"level":"DEBUG","msg":"read 4 registers","t)");
  EXPECT_EQ(messages(*Default()->GetBuffer("Data Collectors/pump-3")).size(), 1u);

  // A name that climbs out is refused on disk but kept in the ring.
  auto st = Default()->WriteLog("Data Collectors/../../x", MakeRecord(t, 0, "m"), true);
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "x"));  // where <app>/debug/Data Collectors/../../x would land
  EXPECT_EQ(messages(*Default()->GetBuffer("Data Collectors/../../x")).size(), 1u);

  // A link out of the debug folder is refused too.
  fs::create_directories(fs::path(dir_) / "outside");
  // The debug folder exists since the first write above, so the link can be placed in it. Its
  // target also exists, so the refusal comes from the folder check and not from a missing path.
  fs::create_directory_symlink(fs::path(dir_) / "outside", fs::path(dir_) / "debug" / "link");
  EXPECT_FALSE(Default()->WriteLog("link", MakeRecord(t, 0, "m"), true));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "outside" / "debug.log"));
}

TEST_F(HandlersTest, UnwritableDiskKeepsTheRing) {
  // A file where the debug folder should be: no folder can be made below it, whoever runs the test.
  std::ofstream(fs::path(dir_) / "debug") << "not a folder";
  const auto t = base::Time::Unix(1704067200, 0);
  EXPECT_FALSE(Default()->WriteLog("s", MakeRecord(t, 0, "m"), true));
  Write("s", t, kLevelDebug, true, "again");  // the package function drops the error
  // Both messages are there although both disk steps failed, because the push comes before the
  // append.
  EXPECT_EQ(messages(*Default()->GetBuffer("s")), (std::vector<std::string>{"m", "again"}));
}

}  // namespace
}  // namespace vaxo::memlogger
