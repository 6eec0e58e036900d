/*
 * Writes points into the store, or hour files onto the disk, and checks the exact text that the
 * read functions return. The plain reads are covered first: JSON series per node, windowed
 * reductions, tables and their stacked JSON form, along with the answers for unreadable times and
 * a closed store. Paged reads follow, where the last timestamp of one page is the cursor of the
 * next. The final fixture compares a chain of pages with the unpaged table and counts the rows
 * read to produce a single page. Times are milliseconds offset from kTen, which is 10:00 UTC on
 * 2024-05-01.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "datastore/adapter.h"
#include "datastore/internal.h"
#include "datastore/test_util.h"

namespace vaxo::datastore {
namespace {

using testutil::AdapterTest;
using testutil::kMin;
using testutil::kTen;

constexpr int64_t kSec = 1000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The answer when the time range cannot be parsed: a single nameless series, however many nodes
// were asked for. Its layout differs from the per-node series, so the whitespace matters in the
// comparison.
constexpr std::string_view kEmptySeries = "[\n\t{\n\t\t\"name\":\"\",\n\t\t\"data\": [\n\n\t\t]\n\t}\n]";

std::string CSV(const datatable::DataTable& t) {
  std::ostringstream out;
  EXPECT_TRUE(t.WriteCSV(out, {.Header = true}));
  return out.str();
}

// Texts carry minutes only, and the end minute is meant to be included. The end is therefore moved
// to its second 59: "10:05" becomes 10:05:59.
TEST(TimeRange, MinuteTextsInUTC) {
  auto r = parseTimeRange("2024-05-01:10:00", "2024-05-01:10:05");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.UnixMilliseconds(), kTen);
  EXPECT_EQ(r->second.UnixMilliseconds(), kTen + 5 * kMin + 59 * kSec);
  // One fault per pair: seconds given, month 13, a "T" in place of the colon, and an empty text.
  // Either side being bad must fail the whole range.
  for (auto [from, to] : {std::pair{"2024-05-01:10:00:00", "2024-05-01:10:05"}, {"2024-13-01:10:00", "2024-05-01:10:05"},
                          {"2024-05-01:10:00", "2024-05-01T10:05"}, {"", "2024-05-01:10:05"}}) {
    EXPECT_FALSE(parseTimeRange(from, to)) << from << " " << to;
  }
}

// Numbers in their shortest form, values JSON has no form for as null, the end of the range exclusive,
// and a node without points as an empty series.
TEST_F(AdapterTest, ReadWritesOneSeriesPerNode) {
  ASSERT_TRUE(Put("boiler", "temp", kTen, 21.5));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 90 * kSec, 1e6));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 2 * kMin, kNaN));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 3 * kMin, -kInf));
  // One second before the end at 10:05:59, so this is the last point that belongs to the answer.
  ASSERT_TRUE(Put("boiler", "temp", kTen + 5 * kMin + 58 * kSec, 0.00001));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 5 * kMin + 59 * kSec + 500, 99.0));  // past the end
  // Shares a prefix with the metric being read, so it would turn up in the result if names were
  // matched by their beginning.
  ASSERT_TRUE(Put("boiler", "temp_max", kTen, 30.0));
  Flush();
  std::string got = adapter_->Read("byUTC", {"boiler", "pump"}, "temp", "2024-05-01:10:00", "2024-05-01:10:05", 0, 0);
  // The range is given in UTC but times are written with a +02:00 offset, which makes 10:00 appear
  // as 12:00. NaN and infinity keep their rows and lose only the value, so gaps in the data stay
  // visible to the reader.
  EXPECT_EQ(got,
            "[\n"
            "{\n \"name\": \"/boiler/temp\",\n \"data\": ["
            "\n    [\"2024-05-01T12:00:00+02:00\", 21.5],"
            "\n    [\"2024-05-01T12:01:30+02:00\", 1e+06],"
            "\n    [\"2024-05-01T12:02:00+02:00\", null],"
            "\n    [\"2024-05-01T12:03:00+02:00\", null],"
            "\n    [\"2024-05-01T12:05:58+02:00\", 1e-05]"
            "\n\t]\n},\n"
            "{\n \"name\": \"/pump/temp\",\n \"data\": [\n\t]\n}"
            "\n]");
  EXPECT_TRUE(nlohmann::json::accept(got));
}

TEST_F(AdapterTest, ReadWritesEveryKindAsJSON) {
  ASSERT_TRUE(Put("gate", "state", kTen, true));
  // Holds the characters a JSON string must escape (quote, backslash, newline) and three that must
  // pass through unchanged (<, & and >).
  ASSERT_TRUE(Put("gate", "state", kTen + kSec, std::string("say \"hi\"\\\n<&>")));
  ASSERT_TRUE(Put("gate", "state", kTen + 2 * kSec, metric::LatLon{52.52, 13.405}));
  Flush();
  // The same minute as start and end is a valid range, running from 10:00:00 to 10:00:59.
  std::string got = adapter_->Read("byUTC", {"gate"}, "state", "2024-05-01:10:00", "2024-05-01:10:00", 0, 0);
  EXPECT_EQ(got,
            "[\n{\n \"name\": \"/gate/state\",\n \"data\": ["
            "\n    [\"2024-05-01T12:00:00+02:00\", true],"
            "\n    [\"2024-05-01T12:00:01+02:00\", \"say \\\"hi\\\"\\\\\\n<&>\"],"
            "\n    [\"2024-05-01T12:00:02+02:00\", \"[52.520000,13.405000]\"]"
            "\n\t]\n}\n]");
  // Parsing the text back proves that the escaping restores the original string, beyond merely
  // matching the expected bytes.
  auto doc = nlohmann::json::parse(got);
  EXPECT_EQ(doc[0]["data"][1][1], "say \"hi\"\\\n<&>");
}

TEST_F(AdapterTest, ReadReducesNumericSeriesPerWindow) {
  // The first two values fall into minute 10:00 and the third, at 80 seconds, into minute 10:01.
  // One-minute windows thus hold {2, 4} and {9}, and wider ones hold all three.
  ASSERT_TRUE(Put("boiler", "temp", kTen + 10 * kSec, 2.0));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 50 * kSec, 4.0));
  ASSERT_TRUE(Put("boiler", "temp", kTen + 80 * kSec, 9.0));
  ASSERT_TRUE(Put("gate", "mode", kTen + 10 * kSec, std::string("auto")));
  ASSERT_TRUE(Put("gate", "mode", kTen + 50 * kSec, std::string("manual")));
  Flush();
  struct Case {
    const char* node;
    const char* metric;
    int interval;
    int fn;
    std::string data;  // the entries of the series
  };
  // The interval is in minutes, and a reduced entry carries the time of the last point in its
  // window, hence 12:00:50 and 12:01:20. Function 4 counts, giving 2 and 1. Function 3 is the
  // mean: 3 and 9 per minute, or (2 + 4 + 9) / 3 = 5 over two minutes. An interval of 0 with a
  // function set still reduces, with the result of one-minute windows.
  const Case cases[] = {
      {"boiler", "temp", 1, 4,
       "\n    [\"2024-05-01T12:00:50+02:00\", 2],\n    [\"2024-05-01T12:01:20+02:00\", 1]"},
      {"boiler", "temp", 0, 3, "\n    [\"2024-05-01T12:00:50+02:00\", 3],\n    [\"2024-05-01T12:01:20+02:00\", 9]"},
      {"boiler", "temp", 2, 3, "\n    [\"2024-05-01T12:01:20+02:00\", 5]"},
      {"boiler", "temp", 3, 2, "\n    [\"2024-05-01T12:01:20+02:00\", 9]"},
      {"boiler", "temp", 2, 99, "\n    [\"2024-05-01T12:01:20+02:00\", 5]"},  // an unknown function is the mean
      {"gate", "mode", 1, 3,  // text is never reduced
       "\n    [\"2024-05-01T12:00:10+02:00\", \"auto\"],\n    [\"2024-05-01T12:00:50+02:00\", \"manual\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " fn " + std::to_string(c.fn) + " interval " + std::to_string(c.interval));
    std::string got = adapter_->Read("byUTC", {c.node}, c.metric, "2024-05-01:10:00", "2024-05-01:10:59", c.interval, c.fn);
    EXPECT_EQ(got, "[\n{\n \"name\": \"/" + std::string(c.node) + "/" + c.metric + "\",\n \"data\": [" + c.data +
                       "\n\t]\n}\n]");
  }
}

TEST_F(AdapterTest, BadTimeTextsGiveEmptyAnswers) {
  ASSERT_TRUE(Put("boiler", "temp", kTen, 1.0));
  Flush();
  EXPECT_EQ(adapter_->Read("byUTC", {"boiler"}, "temp", "2024-05-01:10:00:00", "2024-05-01:10:05", 0, 0), kEmptySeries);
  EXPECT_TRUE(log_.Has({"Error parsing time range: parsing time"}));
  EXPECT_EQ(adapter_->Read("byUTC", {"boiler"}, "temp", "2024-05-01:10:00", "2024-13-01:10:05", 0, 0), kEmptySeries);

  // The table forms keep their header row when the range is bad, so a caller still finds the
  // columns it asked for.
  auto table = adapter_->ReadTable("byUTC", {"/boiler/temp"}, "bad", "2024-05-01:10:05", 0, 0);
  EXPECT_EQ(CSV(*table), "timestamp,/boiler/temp\n");
  EXPECT_EQ(adapter_->ReadStacked("byUTC", {"/boiler/temp"}, "bad", "2024-05-01:10:05", 0, 0),
            R"([["timestamp","/boiler/temp"]])");
  auto page = adapter_->ReadTablePaginated("byUTC", {"/boiler/temp"}, "bad", "2024-05-01:10:05", 0, 0, 10, 0, false);
  EXPECT_EQ(CSV(*page.table), "timestamp,/boiler/temp\n");
  // Zero is also the cursor value that means "from the start", so an empty page leaves nothing to
  // continue from.
  EXPECT_EQ(page.last_timestamp, 0);
  EXPECT_FALSE(page.more);
}

// A failed query leaves the node's series empty: the answer stays valid JSON, the error enters the ring.
TEST_F(AdapterTest, FailedQueriesLeaveNodesEmpty) {
  ASSERT_TRUE(Put("boiler", "temp", kTen, 1.0));
  // Closing the store is the way to make the queries below fail; the point written before must not
  // appear in any answer.
  adapter_->Stop();
  std::string got = adapter_->Read("byUTC", {"boiler", "pump"}, "temp", "2024-05-01:10:00", "2024-05-01:10:05", 0, 0);
  EXPECT_EQ(got,
            "[\n{\n \"name\": \"/boiler/temp\",\n \"data\": [\n\t]\n},\n"
            "{\n \"name\": \"/pump/temp\",\n \"data\": [\n\t]\n}\n]");
  EXPECT_TRUE(nlohmann::json::accept(got));
  auto table = adapter_->ReadTable("byUTC", {"/boiler/temp"}, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0);
  auto page = adapter_->ReadTablePaginated("byUTC", {"/boiler/temp"}, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0, 0, 0,
                                           false);
  EXPECT_EQ(CSV(*table), "timestamp,/boiler/temp\n");
  // Read reports once per requested node, whereas the two table reads report once each for the
  // single node they query. The wording differs by path, and the list is compared in order, with
  // the entries of the earliest call first.
  EXPECT_EQ(adapter_->GetErrorsStringList(),
            (std::vector<std::string>{"error querying storage for /boiler/temp: store is closed",
                                      "error querying storage for /pump/temp: store is closed",
                                      "error querying storage for node boiler: store is closed",
                                      "error querying storage adapter for node boiler: store is closed"}));
  EXPECT_TRUE(log_.Has({"Error querying storage for /boiler/temp: store is closed"}));
}

TEST_F(AdapterTest, ReadTableHasTheCallersColumns) {
  ASSERT_TRUE(Put("boiler", "a", kTen, 1.0));
  ASSERT_TRUE(Put("boiler", "a", kTen + kSec, kNaN));
  ASSERT_TRUE(Put("pump", "a", kTen + kSec, true));
  ASSERT_TRUE(Put("pump", "b", kTen + kSec, 7.0));  // not asked for
  ASSERT_TRUE(Put("pump", "pos", kTen + kSec, metric::LatLon{1, 2}));  // a table holds no positions
  Flush();
  // Each stream gets a column in the order given, even if nothing matches it. "boiler/a" lacks the
  // leading slash and so stays empty next to the filled "/boiler/a".
  const std::vector<std::string> streams = {"/boiler/a", "/boiler/b", "/pump/a", "boiler/a", "/pump/pos"};
  auto table = adapter_->ReadTable("byUTC", streams, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0);
  // Rows are the union of the streams' times. At 10:00:01 boiler's NaN and pump's true share a
  // row, while the position leaves its cell blank. CSV can write NaN, which the JSON form below
  // cannot.
  EXPECT_EQ(CSV(*table),
            "timestamp,/boiler/a,/boiler/b,/pump/a,boiler/a,/pump/pos\n"
            "1714557600000,1,,,,\n"
            "1714557601000,NaN,,true,,\n");
  // The stacked form writes what JSON cannot hold as null instead of failing.
  EXPECT_EQ(adapter_->ReadStacked("byUTC", streams, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0),
            R"([["timestamp","/boiler/a","/boiler/b","/pump/a","boiler/a","/pump/pos"],)"
            R"(["1714557600000",1,null,null,null,null],["1714557601000",null,null,true,null,null]])");
  // Without streams the stacked form is an empty string, not an empty array or a lone header.
  EXPECT_EQ(adapter_->ReadStacked("byUTC", {}, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0), "");
}

TEST_F(AdapterTest, PagesFollowTheCursor) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(Put("tank", "level", kTen + i * kSec, static_cast<double>(i)));
  Flush();
  // A reverse page picks the newest rows but still lists them in ascending time.
  auto page = adapter_->ReadTablePaginated("byUTC", {"/tank/level"}, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0, 3, 0,
                                           true);
  EXPECT_EQ(CSV(*page.table), "timestamp,/tank/level\n1714557603000,3\n1714557604000,4\n1714557605000,5\n");
  // In reverse order the cursor is the oldest time on the page, here second 3. The cursor itself
  // is excluded from the next page, which therefore holds seconds 1 and 2 with no repeat.
  EXPECT_EQ(page.last_timestamp, kTen + 3 * kSec);
  EXPECT_TRUE(page.more);
  page = adapter_->ReadTablePaginated("byUTC", {"/tank/level"}, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0, 3,
                                      page.last_timestamp, true);
  EXPECT_EQ(CSV(*page.table), "timestamp,/tank/level\n1714557601000,1\n1714557602000,2\n");
  EXPECT_EQ(page.last_timestamp, kTen + kSec);
  EXPECT_FALSE(page.more);
  // Forward from a cursor; a function applies to every page.
  page = adapter_->ReadTablePaginated("byUTC", {"/tank/level"}, "2024-05-01:10:00", "2024-05-01:10:05", 1, 4, 0,
                                      kTen + 2 * kSec, false);
  EXPECT_EQ(CSV(*page.table), "timestamp,/tank/level\n1714557605000,3\n");
  EXPECT_EQ(page.last_timestamp, kTen + 5 * kSec);
}

// A page is a number of rows over every stream of every node, each row with all the streams' values at
// its time; a position, which the table cannot hold, makes no row.
TEST_F(AdapterTest, PagesCountRowsOverAllStreams) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Put("alpha", "x", kTen + i * kSec, static_cast<double>(i)));
  // Shares its time with alpha's second point, so the two values must be merged into one row that
  // counts once towards the limit.
  ASSERT_TRUE(Put("zulu", "x", kTen + 2 * kSec, 20.0));
  ASSERT_TRUE(Put("zulu", "x", kTen + 4 * kSec, 40.0));
  ASSERT_TRUE(Put("zulu", "pos", kTen + 5 * kSec, metric::LatLon{1, 2}));
  Flush();
  const std::vector<std::string> streams = {"/zulu/x", "/alpha/x", "/zulu/pos"};
  const std::string head = "timestamp,/zulu/x,/alpha/x,/zulu/pos\n";
  struct Case {
    int64_t limit, cursor;
    bool reverse;
    std::string rows;
    int64_t last;
    bool more;
  };
  // The rows fall at seconds 1 to 4, with second 2 holding values of both nodes. `more` has to be
  // exact: a limit of 4 takes precisely all rows and reports false, even though the position at
  // second 5 lies beyond them. A cursor at the last row gives an empty page with a last time of 0.
  // With limit 0 in reverse, everything fits on one page and the last time is second 1, the
  // oldest.
  const Case cases[] = {
      {2, 0, false, "1714557601000,,1,\n1714557602000,20,2,\n", kTen + 2 * kSec, true},
      {2, kTen + 2 * kSec, false, "1714557603000,,3,\n1714557604000,40,,\n", kTen + 4 * kSec, false},
      {2, 0, true, "1714557603000,,3,\n1714557604000,40,,\n", kTen + 3 * kSec, true},
      {2, kTen + 3 * kSec, true, "1714557601000,,1,\n1714557602000,20,2,\n", kTen + kSec, false},
      {1, kTen + kSec, false, "1714557602000,20,2,\n", kTen + 2 * kSec, true},
      {4, 0, false, "1714557601000,,1,\n1714557602000,20,2,\n1714557603000,,3,\n1714557604000,40,,\n",
       kTen + 4 * kSec, false},
      {0, 0, true, "1714557601000,,1,\n1714557602000,20,2,\n1714557603000,,3,\n1714557604000,40,,\n", kTen + kSec,
       false},
      {3, kTen + 4 * kSec, false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} cursor {} reverse {}", c.limit, c.cursor, c.reverse));
    auto page = adapter_->ReadTablePaginated("byUTC", streams, "2024-05-01:10:00", "2024-05-01:10:05", 0, 0, c.limit,
                                             c.cursor, c.reverse);
    EXPECT_EQ(CSV(*page.table), head + c.rows);
    EXPECT_EQ(page.last_timestamp, c.last);
    EXPECT_EQ(page.more, c.more);
  }
}

// Paged reads over three hour files of two nodes (lines out of order within a file, as late readings
// leave them) give, page after page in both orders, the rows of the whole table cut at the cursor and
// the limit; and a page reads no more of the files than the hours up to it.
class PagedReadTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    OpenAdapter();  // again, with the counter of rows read
    // boiler: temp every 5 min in hours 10 and 12 and every 10 s in hour 11, flow every 10 min; pump:
    // temp every 15 min, a second after the boiler's quarter hours.
    std::map<std::string, std::string> files;
    auto add = [&](std::string_view node, std::string_view attr, int64_t ms, double v) {
      // Picks the hour file from the offset to 10:00: a point 61 minutes in gives 1 + 10, the file
      // for hour 11.
      const int hour = static_cast<int>((ms - kTen) / (60 * kMin)) + 10;
      auto& body = files[fmt::format("{}/{:02}.csv", node, hour)];
      // Each new line goes first: the file is in reverse time order.
      body.insert(0, fmt::format("{},{},{},{},float64,,,\n", ms, node, attr, v));
      // A set, so streams that share a time count once, just as they share one row of the table.
      times_.insert(ms);
    };
    for (int64_t m = 0; m < 180; m += 5) {
      if (m < 60 || m >= 120) add("boiler", "temp", kTen + m * kMin, static_cast<double>(m));
    }
    for (int64_t i = 0; i < 360; ++i) add("boiler", "temp", kTen + 60 * kMin + i * 10 * kSec, static_cast<double>(i));
    for (int64_t m = 0; m < 180; m += 10) add("boiler", "flow", kTen + m * kMin, static_cast<double>(-m));
    // The extra second keeps pump's times apart from boiler's, which all fall on multiples of ten
    // seconds. Pump's points thus make rows of their own between boiler's.
    for (int64_t m = 0; m < 180; m += 15) add("pump", "temp", kTen + m * kMin + kSec, 0.5);
    for (const auto& [rel, body] : files) {
      // The files are laid out by date, node and hour, and written directly so that their line
      // order can be controlled.
      const std::string path = base_ + "/2024/05/01/" + rel;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n" << body;
    }
  }
  // The running adapter is stopped before another opens the same directory. The new one receives
  // the address of the row counter, which is how the tests see how much a paged read took from the
  // files.
  void OpenAdapter() {
    if (adapter_) adapter_->Stop();
    auto a = NewAdapter(base_, {}, {.clock = &clock_, .paged_rows_read = &rows_read_});
    ASSERT_TRUE(a) << a.error().Text();
    adapter_ = *a;
  }

  std::atomic<uint64_t> rows_read_{0};
  std::set<int64_t> times_;  // every time a stream has a value at
};

TEST_F(PagedReadTest, PagesAreTheWholeTableCutAtCursorAndLimit) {
  const std::vector<std::string> streams = {"/boiler/temp", "/pump/temp", "/boiler/flow"};
  const std::string from = "2024-05-01:10:00", to = "2024-05-01:12:59";
  // The oracle: the whole table's rows, by time.
  std::string whole = CSV(*adapter_->ReadTable("byUTC", streams, from, to, 0, 0));
  const std::string head = whole.substr(0, whole.find('\n') + 1);
  std::vector<std::pair<int64_t, std::string>> rows;
  // Splits the CSV into lines, keeping each newline so that expected pages can be rebuilt by plain
  // concatenation. The first field becomes the sort key.
  for (size_t at = head.size(); at < whole.size();) {
    const size_t nl = whole.find('\n', at);
    std::string line = whole.substr(at, nl + 1 - at);
    // std::move is only a cast here; the line is moved from inside emplace_back, after stoll has
    // already read the time out of it.
    rows.emplace_back(std::stoll(line.substr(0, line.find(','))), std::move(line));
    at = nl + 1;
  }
  // Guards the oracle itself: the whole table must have exactly one row per distinct time written.
  ASSERT_EQ(rows.size(), times_.size());

  for (const bool reverse : {false, true}) {
    // With 396 rows, a limit of 10 ends on a page of 6 and a limit of 37 on a page of 26, so both
    // finish with a partial page. A limit of 0 must return everything at once.
    for (const int64_t limit : {10, 37, 0}) {
      SCOPED_TRACE(fmt::format("reverse {} limit {}", reverse, limit));
      std::vector<std::pair<int64_t, std::string>> order = rows;
      if (reverse) std::reverse(order.begin(), order.end());
      size_t next = 0;
      int64_t cursor = 0;
      // The bound keeps a cursor that stops advancing from looping for ever.
      for (int pages = 0; pages < 1000; ++pages) {
        auto page = adapter_->ReadTablePaginated("byUTC", streams, from, to, 0, 0, limit, cursor, reverse);
        const size_t take = limit > 0 ? std::min(order.size() - next, static_cast<size_t>(limit)) : order.size() - next;
        std::vector<std::pair<int64_t, std::string>> want(order.begin() + static_cast<std::ptrdiff_t>(next),
                                                          order.begin() + static_cast<std::ptrdiff_t>(next + take));
        // In reverse the slice was taken newest first, but a page lists its rows in ascending
        // order.
        std::sort(want.begin(), want.end());
        std::string want_csv = head;
        for (const auto& [ms, line] : want) want_csv += line;
        ASSERT_EQ(CSV(*page.table), want_csv) << "page " << pages;
        next += take;
        // Checked on each page, so `more` must turn false together with the final row and not one
        // empty page later.
        ASSERT_EQ(page.more, next < order.size()) << "page " << pages;
        // Taken from reading order rather than from the sorted page: in reverse this is the page's
        // earliest time.
        ASSERT_EQ(page.last_timestamp, take > 0 ? order[next - 1].first : 0);
        if (!page.more) break;
        cursor = page.last_timestamp;
      }
      // Reaching the end exactly shows that the chain of pages left out no row.
      EXPECT_EQ(next, order.size());
    }
  }
}

TEST_F(PagedReadTest, APageReadsOnlyTheHoursUpToIt) {
  const std::vector<std::string> streams = {"/boiler/temp", "/pump/temp"};
  struct Case {
    bool reverse;
    int64_t cursor;
    uint64_t most_read;
  };
  // 396 rows of the two streams in all, 360 of them in hour 11; a page of 10 reads a few dozen.
  const Case cases[] = {
      {false, 0, 40},                 // hour 10
      {true, 0, 40},                  // hour 12
      {false, kTen + 118 * kMin, 40},  // the end of hour 11, then hour 12
      {true, kTen + 61 * kMin, 40},    // the start of hour 11, then hour 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("reverse {} cursor {}", c.reverse, c.cursor));
    // The counter only grows, so it is cleared to measure this one page.
    rows_read_ = 0;
    auto page = adapter_->ReadTablePaginated("byUTC", streams, "2024-05-01:10:00", "2024-05-01:12:59", 0, 0, 10,
                                             c.cursor, c.reverse);
    EXPECT_TRUE(page.more);
    // Without this check a counter that was never connected would satisfy the upper bound with
    // zero.
    EXPECT_GT(rows_read_.load(), 0u);
    EXPECT_LE(rows_read_.load(), c.most_read);
  }
}

}  // namespace
}  // namespace vaxo::datastore
