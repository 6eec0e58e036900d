/*
 * Checks the HTTP endpoints for the data directory against real files: the listing, the deletion
 * of picked folders and the export of one metric, and also the size count that the listing relies
 * on. MakeTree lays out the files, fixes folder modes and times so that the expected JSON can be
 * exact, and then reopens the adapter on the result. Requests go through Do, so the tests can
 * compare the answer's status and text as well as the effect on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "datastore/test_util.h"

namespace vaxo::datastore {
namespace {

using testutil::kMin;
using testutil::kTen;
namespace fs = std::filesystem;

// The file holds exactly the given number of bytes, because the tests add these sizes up. Missing
// parent folders are created on the way, which is how the whole tree comes into being.
void File(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

// Sets a folder's permissions and modification time (ms since 1970).
void Stamp(const std::string& dir, int64_t ms) {
  // The listing shows the mode, and the umask would otherwise shape it. A failed ASSERT leaves
  // only this function; the caller goes on.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  timespec ts[2];
  // Access and modification time get the same value. For kTen + 250 the remainder of 250 ms
  // becomes 250000000 ns and shows up as .25 in the listing.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), ts, 0), 0) << dir;
}

class DataDirTest : public testutil::AdapterTest {
 protected:
  // Two sources with two days and one, a legacy metric with two dates, and folders not to be listed.
  void MakeTree() {
    // Keep the store's background work off the fixture's files.
    HistoryConfig quiet;
    quiet.Advance.CompressionEnabled = false;
    ASSERT_TRUE(SetConfig(quiet));
    // Several entries exist to be left out. x.bin has no counted extension, the month 5 lacks its
    // second digit, temp.info is not a folder, notadate does not have the form of a date, and
    // 2024-02-30 has the form but is no real day. 09.csv.gz does count, through its last
    // extension.
    File(B("2024/04/30/boiler/10.csv"), 100);
    File(B("2024/04/30/boiler/artifacts/x.bin"), 50);
    File(B("2024/05/01/boiler/09.csv.gz"), 20);
    File(B("2024/05/01/boiler/10.csv"), 30);
    File(B("2024/05/01/pump/10.csv"), 7);
    File(B("2024/5/01/ghost/10.csv"), 9);
    File(B("byUTC/temp/temp.info"), 40);
    File(B("byUTC/temp/2024-05-01/2024-05-01_10_00.csv"), 11);
    File(B("byUTC/temp/2024-04-30/old.gz"), 5);
    File(B("byUTC/temp/notadate/y.csv"), 3);
    File(B("byUTC/temp/2024-02-30/z.csv"), 3);
    // Folder times are set once all files exist, since creating an entry changes the modification
    // time of the folder that holds it.
    Stamp(B("2024/04/30/boiler"), kTen - 24 * 60 * kMin);
    Stamp(B("2024/05/01/boiler"), kTen);
    Stamp(B("2024/05/01/pump"), kTen + 250);
    Stamp(B("byUTC/temp"), kTen - kMin);
    Stamp(B("byUTC/temp/2024-05-01"), kTen);
    Stamp(B("byUTC/temp/2024-04-30"), kTen);
    // The store's first compression and retention passes run when it opens: let them see the tree.
    OpenAdapter({.compression_enabled = false});
  }

  std::string B(std::string_view rel) const { return base_ + "/" + std::string(rel); }

  // Builds a node with just the two members the deletion reads, the name and the absolute path
  // inside context.
  std::string Node(std::string_view name, std::string_view path) const {
    return nlohmann::json{{"name", name}, {"context", {{"absPath", path}}}}.dump();
  }
};

TEST_F(DataDirTest, ListingGroupsSourcesByDayAndMetricsByDate) {
  MakeTree();
  auto res = Do("GET", "/v1/storage/data/directories");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  EXPECT_TRUE(res.headers.Get("Content-Type").starts_with("text/plain"));
  auto doc = nlohmann::json::parse(res.body);
  struct Want {
    int id;
    std::string name;
    int childOf;
    int64_t size;
    std::string path;
    std::string modTime;
  };
  // A source adds up its days, 100 + 50 = 150 for boiler, takes its path from the earliest day and
  // its time from the most recently modified one. A legacy metric also adds up its dates, 5 + 11 =
  // 16, but shows its own folder's path and time, here 11:59. Parents are numbered before their
  // children, and the legacy tree continues the count at 6.
  const Want want[] = {
      {1, "boiler", 0, 150, "2024/04/30/boiler", "2024-05-01T12:00:00+02:00"},
      {2, "2024-04-30", 1, 100, "2024/04/30/boiler", "2024-04-30T12:00:00+02:00"},
      {3, "2024-05-01", 1, 50, "2024/05/01/boiler", "2024-05-01T12:00:00+02:00"},
      {4, "pump", 0, 7, "2024/05/01/pump", "2024-05-01T12:00:00.25+02:00"},
      {5, "2024-05-01", 4, 7, "2024/05/01/pump", "2024-05-01T12:00:00.25+02:00"},
      {6, "temp", 0, 16, "byUTC/temp", "2024-05-01T11:59:00+02:00"},
      {7, "2024-04-30", 6, 5, "byUTC/temp/2024-04-30", "2024-05-01T12:00:00+02:00"},
      {8, "2024-05-01", 6, 11, "byUTC/temp/2024-05-01", "2024-05-01T12:00:00+02:00"},
  };
  ASSERT_EQ(doc.size(), std::size(want)) << res.body;
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& n = doc[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(n["id"], w.id);
    EXPECT_EQ(n["name"], w.name);
    EXPECT_EQ(n["childOf"], w.childOf);
    EXPECT_EQ(n["prop"]["size"], w.size);
    EXPECT_EQ(n["prop"]["modTime"], w.modTime);
    // Bit 31 marks a directory and is worth 2147483648; the permissions 0755 set by Stamp add 493.
    EXPECT_EQ(n["prop"]["mode"], 2147484141u);
    EXPECT_EQ(n["type"], 1);
    EXPECT_EQ(n["children"], "");
    EXPECT_EQ(n["context"]["absPath"], B(w.path));
  }
  // The text itself: one tab per level, a blank after each colon.
  std::string pump = "\n\t{\n\t\t\"id\": 4,\n\t\t\"name\": \"pump\",\n\t\t\"childOf\": 0,\n\t\t\"prop\": {\n\t\t\t\"size\": 7,"
                     "\n\t\t\t\"modTime\": \"2024-05-01T12:00:00.25+02:00\",\n\t\t\t\"mode\": 2147484141\n\t\t},"
                     "\n\t\t\"type\": 1,\n\t\t\"children\": \"\",\n\t\t\"context\": {\n\t\t\t\"absPath\": \"" +
                     B("2024/05/01/pump") + "\"\n\t\t}\n\t},";
  // Parsing ignores white space, so the layout is compared as text. The pump node is followed by a
  // comma, while the last node is not.
  EXPECT_NE(res.body.find(pump), std::string::npos) << res.body;
  EXPECT_TRUE(res.body.starts_with("[\n\t{\n\t\t\"id\": 1,"));
  EXPECT_TRUE(res.body.ends_with("\n\t}\n]"));
}

TEST_F(DataDirTest, EmptyTreeHasNoMetrics) {
  auto res = Do("GET", "/v1/storage/data/directories");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"("No metrics present")");
  // Empty folders make no nodes: byUTC holds no metric, and a source node arises only from a
  // folder below a day.
  fs::create_directories(B("byUTC"));
  fs::create_directories(B("2024/05/01"));  // a day without sources
  EXPECT_EQ(Do("GET", "/v1/storage/data/directories").body, R"("No metrics present")");
}

TEST_F(DataDirTest, DeletionStaysInsideTheDataFolder) {
  MakeTree();
  File(dir_ + "/outside/victim/keep.csv", 1);
  // The link lies inside the data folder but leads out of it, so comparing path text alone would
  // not notice.
  fs::create_directory_symlink(dir_ + "/outside", B("2024/05/01/link"));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> gone;  // relative to the base folder
    std::vector<std::string> kept;  // absolute
  };
  const std::string failed = R"("Error in deleting data directories")";
  const std::string ok = R"("Delete directories successful")";
  // A path is judged after its parent folder is resolved. 2024/05/01/link/victim becomes
  // outside/victim and is refused, whereas 2024/05/01/link has a real parent inside, so the link
  // itself can go. The folder 2024/01/01/none has no parent on disk but is written as lying
  // inside, which counts as already removed. Nodes that are null or have no path are skipped.
  const Case cases[] = {
      {"not a list", R"({"name":"x"})", 500, R"("Error in parsing request data")", {}, {}},
      {"not a list of nodes", "[1]", 500, R"("Error in parsing request data")", {}, {}},
      {"broken JSON", "[", 500, R"("Error in parsing request data")", {}, {}},
      {"the data folder itself", "[" + Node("metrics", base_) + "]", 500, failed, {}, {base_}},
      {"outside", "[" + Node("o", dir_ + "/outside") + "]", 500, failed, {}, {dir_ + "/outside/victim"}},
      {"dot-dot out", "[" + Node("o", B("2024/../../outside")) + "]", 500, failed, {}, {dir_ + "/outside/victim"}},
      {"through a link", "[" + Node("v", B("2024/05/01/link/victim")) + "]", 500, failed, {}, {dir_ + "/outside/victim"}},
      {"relative", "[" + Node("v", "outside") + "]", 500, failed, {}, {dir_ + "/outside/victim"}},
      {"already gone, and a node without path", "[" + Node("g", B("2024/01/01/none")) + R"(,{"name":"x"},null])", 200, ok,
       {}, {}},
      {"the link itself, not its target", "[" + Node("l", B("2024/05/01/link")) + "]", 200, ok, {"2024/05/01/link"},
       {dir_ + "/outside/victim/keep.csv"}},
      {"a day of a source", "[" + Node("2024-04-30", B("2024/04/30/boiler")) + "]", 200, ok, {"2024/04/30/boiler"},
       {B("2024/05/01/boiler/10.csv")}},
      {"a failure does not stop the others",
       "[" + Node("o", dir_ + "/outside") + "," + Node("2024-05-01", B("byUTC/temp/2024-05-01")) + "]", 500, failed,
       {"byUTC/temp/2024-05-01"}, {dir_ + "/outside/victim", B("byUTC/temp/2024-04-30")}},
  };
  // The cases run in order on one tree. The path through the link has to be tried before the link
  // is deleted, because afterwards its parent would be missing and the request would succeed as
  // already gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do("DELETE", "/v1/storage/data/directories", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    // symlink_status looks at the entry itself, so a link left behind with its target deleted
    // would still be noticed.
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(B(g)))) << g;
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(k)) << k;
  }
  EXPECT_TRUE(fs::exists(dir_ + "/outside/victim/keep.csv"));
}

// A source node, sent back as the listing gives it, removes every day of that source.
TEST_F(DataDirTest, DeletingASourceRemovesAllItsDays) {
  MakeTree();
  // Added after MakeTree, this becomes boiler's earliest day and therefore the path its source
  // node carries.
  File(B("2024/04/29/boiler/23.csv"), 1);
  auto listing = nlohmann::json::parse(Do("GET", "/v1/storage/data/directories").body);
  nlohmann::json boiler;
  for (const auto& n : listing) {
    // Day nodes are named by their date, so only the source node matches.
    if (n["name"] == "boiler") boiler = n;
  }
  ASSERT_EQ(boiler["context"]["absPath"], B("2024/04/29/boiler"));
  // The path in the node covers just 2024/04/29. The other two days are found because the node's
  // name equals the last part of that path, which marks it as a source and not as a day.
  auto res = Do("DELETE", "/v1/storage/data/directories", "[" + boiler.dump() + "]");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  for (const char* day : {"2024/04/29/boiler", "2024/04/30/boiler", "2024/05/01/boiler"}) EXPECT_FALSE(fs::exists(B(day))) << day;
  // pump shares the day 2024/05/01 with boiler, so the day folder itself must survive.
  EXPECT_TRUE(fs::exists(B("2024/05/01/pump/10.csv")));
}

TEST_F(DataDirTest, ExportReadsEveryNodeWithTheMetric) {
  ASSERT_TRUE(Put("boiler", "temp", kTen, 1.0));
  ASSERT_TRUE(Put("pump", "temp_max", kTen, 2.0));
  Flush();
  // The range is read as UTC: 10:00 is kTen, which the answer shows as 12:00+02:00, and a point
  // exactly at the start is included.
  const std::string body = R"({"from":"2024-05-01:10:00","to":"2024-05-01:10:05"})";
  auto res = Do("POST", "/v1/storage/data/export/temp", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[\n\n]");  // no metric paths known yet
  // boiler has two paths beginning with temp but is expected once. pump knows only temp_max, yet
  // it appears as /pump/temp without rows, so its value 2.0 must not leak in. tank has no such
  // metric, and the bare temp names no node.
  list_metric_paths = [] {
    return std::vector<std::string>{"/boiler/temp", "/boiler/temp_max", "/pump/temp_max", "/tank/level", "temp"};
  };
  res = Do("POST", "/v1/storage/data/export/temp", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  EXPECT_EQ(res.body,
            "[\n{\n \"name\": \"/boiler/temp\",\n \"data\": [\n    [\"2024-05-01T12:00:00+02:00\", 1]\n\t]\n},\n"
            "{\n \"name\": \"/pump/temp\",\n \"data\": [\n\t]\n}\n]");
  // An empty body, broken JSON and a from that is not a string get the same answer.
  for (const char* bad : {"", "{", R"({"from":1})"}) {
    res = Do("POST", "/v1/storage/data/export/temp", bad);
    EXPECT_EQ(res.status, 500) << bad;
    EXPECT_EQ(res.body, R"("Invalid request body provided")");
  }
}

// Each size is twice the one before, so a file counted or left out by mistake can be told from the
// difference in the sum.
TEST(DirSize, CountsOnlyTheGivenExtensions) {
  platform::testing::TempDir tmp("dirsize");
  const std::string d = tmp.File("d");
  const std::string far = tmp.File("far");
  fs::create_directory(d);
  File(d + "/a.csv", 10);
  File(d + "/b.csv.gz", 20);
  File(d + "/c.txt", 40);
  File(d + "/sub.csv/d.csv", 80);  // folders are entered whatever their name
  File(d + "/noext", 160);
  File(far + "/e.csv", 320);
  fs::create_directory_symlink(far, d + "/link.csv");  // links are not followed
  const std::string_view exts[] = {".csv", ".gz"};
  // The link's name ends in .csv, so it counts with its own size, which is the length of the path
  // it holds, while the 320 bytes behind it stay out.
  EXPECT_EQ(getDirSize(d, exts), 10 + 20 + 80 + static_cast<int64_t>(fs::read_symlink(d + "/link.csv").string().size()));
  // A path to a single file is measured by the same extension rule, and a missing path gives 0,
  // not an error.
  EXPECT_EQ(getDirSize(d + "/a.csv", exts), 10);
  EXPECT_EQ(getDirSize(d + "/missing", exts), 0);
}

}  // namespace
}  // namespace vaxo::datastore
