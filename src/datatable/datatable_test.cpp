/*
 * Checks cell conversion, paged queries and the CSV and JSON output of the table against exact
 * expected results. The CSV and JSON helpers render a whole table to text, which also serves to
 * show that a refused value changed nothing. The query tests share a fixture of five rows whose
 * values follow from their times, so an expected value can be computed from its row. Failing
 * destinations are played by a stream buffer that accepts a set number of bytes.
 */
#include "datatable/datatable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/timefmt/timefmt.h"

namespace vaxo::datatable {
namespace {

using types::MetricIdentifier;
using types::QueryConfig;
using types::RawJSON;
using types::SeriesValue;
namespace chan = platform::chan;

// A failed write is recorded as a test failure, but the text written so far is still returned.
std::string CSV(const DataTable& t) {
  std::ostringstream out;
  EXPECT_TRUE(t.WriteCSV(out));
  return out.str();
}

// Null opts selects the overload without options, which writes the header. That differs from
// passing a default CSVOpts, whose Header is false.
std::string JSON(const DataTable& t, const CSVOpts* opts = nullptr) {
  std::ostringstream out;
  auto st = opts ? t.WriteJSON(out, *opts) : t.WriteJSON(out);
  EXPECT_TRUE(st) << st.error().Text();
  return out.str();
}

TEST(DataTableCellTest, NewValueKindsAndTexts) {
  struct Case {
    metric::Any in;
    int type;        // 0: refused
    const char* text;  // cell text, or the refusal
  };
  // 123456 and 1e6 lie on either side of the switch to exponent notation. The text " a,b" comes
  // back bare because quoting belongs to the CSV writer, not to the cell.
  const Case cases[] = {
      {true, 1, "true"},
      {1.5, 14, "1.5"},
      {1e6, 14, "1e+06"},
      {2.5e-5, 14, "2.5e-05"},
      {123456.0, 14, "123456"},
      {std::string(" a,b"), 24, " a,b"},
      {metric::LatLon{1, 2}, 0, "unsupported value type: metric.LatLon"},
      {metric::Any(), 0, "unsupported value type: nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewValue(c.in);
    if (c.type == 0) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.text);
      // A refused value leaves no cell to inspect, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(CellType(*v), c.type);
    EXPECT_EQ(CellString(*v), c.text);
  }
  // Dynamic values: a float is a number, an integer is refused.
  auto dyn_float = NewValue(metric::Any(platform::base::Value(2.5)));
  ASSERT_TRUE(dyn_float.has_value());
  EXPECT_EQ(CellString(*dyn_float), "2.5");
  auto dyn_int = NewValue(metric::Any(platform::base::Value(int64_t{3})));
  ASSERT_FALSE(dyn_int.has_value());
  EXPECT_EQ(dyn_int.error().Text(), "unsupported value type: int64");

  auto raw = NewValue(RawJSON{R"({"a":1})"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(CellType(*raw), 21);
  EXPECT_EQ(CellString(*raw), R"({"a":1})");
  // The comparison includes the kind held, so a plain string with the same text would not be
  // equal.
  EXPECT_EQ(CellValue(*raw), SeriesValue(RawJSON{R"({"a":1})"}));
}

TEST(DataTableTest, AddValueReplacesExtendsAndRefuses) {
  DataTable t({"/a/x"});
  ASSERT_TRUE(t.AddValue(1000, "/a/x", 2.0));
  ASSERT_TRUE(t.AddValue(1000, "/a/x", true));  // last write wins, whatever the kind
  // Added after row 1000 but printed before it, since rows are ordered by time and not by
  // insertion.
  ASSERT_TRUE(t.AddValue(500, "/a/x", std::string("s")));
  // Row 500 still has a single cell after this; the writers pad it, which gives the trailing comma
  // in "500,s," and the null in the JSON.
  ASSERT_TRUE(t.AddValue(1000, "/a/y", 3.0));   // new last column on an existing row
  const std::string before = CSV(t);
  EXPECT_EQ(before, "timestamp,/a/x,/a/y\n500,s,\n1000,true,3\n");

  // Refused kinds leave the table as it was: no new column, no new row.
  EXPECT_FALSE(t.AddValue(2000, "/a/z", int64_t{5}));
  EXPECT_FALSE(t.AddValue(2000, "/a/z", metric::LatLon{1, 2}));
  // Comparing the whole text catches a stray "/a/z" column as well as a stray row 2000.
  EXPECT_EQ(CSV(t), before);
  EXPECT_EQ(JSON(t), R"([["timestamp","/a/x","/a/y"],["500","s",null],["1000",true,3]])");
}

// Rows at times 1 to 5, one column.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each value is ten times its row time, which lets the tests derive the expected value from
    // the timestamp.
    for (int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(table_.AddValue(t, "/n/m", static_cast<double>(t * 10)));
  }
  DataTable table_{std::vector<std::string>{"/n/m"}};
};

TEST_F(QueryTest, PagesRangesAndOrder) {
  struct Case {
    const char* name;
    int limit;
    bool desc;
    std::optional<int64_t> cursor;
    std::optional<std::pair<int64_t, int64_t>> range;  // resolved ends in ms
    std::vector<int64_t> rows;
    std::optional<int64_t> next;
  };
  // In "limit equals rows" the walk looks for a sixth row, finds none and sets no cursor. In
  // "range with a page" rows 1 and 2 are skipped by the cursor, 3 and 4 are gathered, 4 is dropped
  // as the extra row, and 3 becomes the next cursor.
  const Case cases[] = {
      {"first page", 2, false, {}, {}, {1, 2}, 2},
      {"second page", 2, false, 2, {}, {3, 4}, 4},
      {"last page", 2, false, 4, {}, {5}, {}},
      {"limit equals rows", 5, false, {}, {}, {1, 2, 3, 4, 5}, {}},
      {"no limit", 0, false, {}, {}, {1, 2, 3, 4, 5}, {}},
      {"negative limit", -1, false, {}, {}, {1, 2, 3, 4, 5}, {}},
      {"descending after cursor", 0, true, 4, {}, {3, 2, 1}, {}},
      {"descending first page", 2, true, {}, {}, {5, 4}, 4},
      {"range includes both ends", 0, false, {}, std::pair<int64_t, int64_t>{2, 4}, {2, 3, 4}, {}},
      {"range descending", 0, true, {}, std::pair<int64_t, int64_t>{2, 4}, {4, 3, 2}, {}},
      {"range with a page", 1, false, 2, std::pair<int64_t, int64_t>{2, 4}, {3}, 3},
      {"empty range", 0, false, {}, std::pair<int64_t, int64_t>{6, 9}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryConfig q;
    q.Limit = c.limit;
    q.SortDesc = c.desc;
    q.Cursor = c.cursor;
    q.Metrics = {{"n", "m"}};
    if (c.range) {
      q.TimeRange.StartTime = platform::base::Time::UnixMilli(c.range->first);
      q.TimeRange.EndTime = platform::base::Time::UnixMilli(c.range->second);
    } else {
      // A range with neither ends nor a duration does not validate, so the cases without a range
      // need this.
      q.TimeRange.Duration = platform::base::Duration::Hours(1);  // no time filter
    }
    auto got = table_.Query(chan::Context::Background(), q);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<int64_t> rows;
    for (const auto& ts : got->Timestamps) rows.push_back(ts.UnixMilliseconds());
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(got->NextCursor, c.next);
    // Answers are keyed "n.m", while the table's column for the same series is "/n/m".
    const auto& values = got->Metrics.at("n.m");
    // Stops the case on a length mismatch, so that the loop below cannot index past the end of
    // values.
    ASSERT_EQ(values.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(values[i], SeriesValue(rows[i] * 10.0));
  }
}

// With a start of 3 and no end, the ascending walk skips rows 1 and 2, while the descending one
// begins at 5 and stops on reaching 2. No series is requested, yet the timestamps are still
// filled.
TEST_F(QueryTest, AResolvedStartAloneBoundsOneEnd) {
  for (bool desc : {false, true}) {
    QueryConfig q;
    q.SortDesc = desc;
    q.TimeRange.StartTime = platform::base::Time::UnixMilli(3);
    q.TimeRange.Duration = platform::base::Duration::Hours(1);
    auto got = table_.Query(chan::Context::Background(), q);
    ASSERT_TRUE(got.has_value());
    std::vector<int64_t> rows;
    for (const auto& ts : got->Timestamps) rows.push_back(ts.UnixMilliseconds());
    const std::vector<int64_t> want = desc ? std::vector<int64_t>{5, 4, 3} : std::vector<int64_t>{3, 4, 5};
    EXPECT_EQ(rows, want);
  }
}

TEST_F(QueryTest, SeriesValuesAndNulls) {
  // Row 6 gets a slot for "/n/m" but no value in it.
  ASSERT_TRUE(table_.AddValue(6, "/n/other", std::string("late")));  // row 6 has both; rows 1-5 are short
  QueryConfig q;
  q.TimeRange.Start = "1970-01-01T00:00:00.004+00:00";
  // With its offset of two hours this is 6 ms after the epoch, so the range takes in rows 4, 5 and
  // 6.
  q.TimeRange.End = "1970-01-01T02:00:00.006+02:00";
  // "other" is asked for twice and must come back as one list, hence three entries for four
  // requests.
  q.Metrics = {{"n", "other"}, {"n", "missing"}, {"n", "m"}, {"n", "other"}};
  const QueryConfig original = q;
  auto got = table_.Query(chan::Context::Background(), q);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(q.TimeRange.StartTime.has_value());  // the caller's query is not changed
  ASSERT_EQ(got->Timestamps.size(), 3u);
  EXPECT_EQ(got->Timestamps[0].Offset(), platform::base::Time::UnixMilli(4).Local().Offset());
  EXPECT_EQ(got->Metrics.size(), 3u);
  using V = std::vector<SeriesValue>;
  // The nulls come about in three ways: rows 4 and 5 are too short to have the "other" column,
  // "missing" has no column at all, and row 6 has an empty slot for "m".
  EXPECT_EQ(got->Metrics.at("n.other"), (V{std::monostate{}, std::monostate{}, std::string("late")}));
  EXPECT_EQ(got->Metrics.at("n.missing"), (V{std::monostate{}, std::monostate{}, std::monostate{}}));
  EXPECT_EQ(got->Metrics.at("n.m"), (V{40.0, 50.0, std::monostate{}}));
}

TEST_F(QueryTest, FailuresAndCancellation) {
  QueryConfig bad;
  bad.TimeRange.Duration = platform::base::Duration::Hours(1);
  // The duration alone would be valid, so the error can come only from the negative window.
  bad.TimeRange.Window = platform::base::Duration::Seconds(-1);
  bad.Metrics = {{"n", "m"}};
  auto err = table_.Query(chan::Context::Background(), bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "invalid time range: window size must be positive");
  // The wrapped error must keep the original as its cause, besides putting its text after the
  // prefix.
  ASSERT_NE(err.error().Cause(), nullptr);
  EXPECT_EQ(err.error().Cause()->Text(), "window size must be positive");

  QueryConfig empty;
  EXPECT_EQ(table_.Query(chan::Context::Background(), empty).error().Text(),
            "invalid time range: either time range or duration must be specified");

  auto ctx = chan::Context::WithCancel(chan::Context::Background());
  // Cancelled before the query starts, so the walk ends at the first row. The series key is still
  // present, with an empty list, because the lists are set up before the walk.
  ctx.Cancel();
  QueryConfig q;
  q.TimeRange.Duration = platform::base::Duration::Hours(1);
  q.Metrics = {{"n", "m"}};
  auto got = table_.Query(ctx, q);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Timestamps.empty());
  EXPECT_TRUE(got->Metrics.at("n.m").empty());
  EXPECT_FALSE(got->NextCursor.has_value());
}

TEST(DataTableOutputTest, EmptyTables) {
  DataTable none;
  std::ostringstream csv, json;
  ASSERT_TRUE(none.WriteCSV(csv));
  ASSERT_TRUE(none.WriteJSON(json));
  EXPECT_EQ(csv.str(), "");
  EXPECT_EQ(json.str(), "");

  DataTable cols({"/a/x", "/a/y"});
  EXPECT_EQ(CSV(cols), "timestamp,/a/x,/a/y\n");
  EXPECT_EQ(JSON(cols), R"([["timestamp","/a/x","/a/y"]])");
  // Without a header a table that has columns but no rows gives empty CSV, yet "[]" as JSON; only
  // a table without columns writes no JSON at all.
  const CSVOpts bare;  // a record given with Header unset
  std::ostringstream bare_csv;
  ASSERT_TRUE(cols.WriteCSV(bare_csv, bare));
  EXPECT_EQ(bare_csv.str(), "");
  EXPECT_EQ(JSON(cols, &bare), "[]");
}

TEST(DataTableOutputTest, CSVLinesAndQuoting) {
  DataTable t({"/a/x", "/a/y"});
  ASSERT_TRUE(t.AddValue(1000, "/a/x", 1.5));
  EXPECT_EQ(CSV(t), "timestamp,/a/x,/a/y\n1000,1.5,\n");

  DataTable q({"/a/b,c", "/a/\"q\""});
  // Leading white space forces quotes, while the trailing space in row 7 does not. The negative
  // time lies before the epoch and sorts first.
  ASSERT_TRUE(q.AddValue(-5, "/a/b,c", std::string(" lead")));
  ASSERT_TRUE(q.AddValue(-5, "/a/\"q\"", std::string("two\nlines")));
  ASSERT_TRUE(q.AddValue(7, "/a/b,c", std::string("trail ")));
  ASSERT_TRUE(q.AddValue(7, "/a/\"q\"", std::string("\\.")));
  EXPECT_EQ(CSV(q), "timestamp,\"/a/b,c\",\"/a/\"\"q\"\"\"\n-5,\" lead\",\"two\nlines\"\n7,trail ,\\.\n");

  const CSVOpts layout{.Header = false, .TimeFormat = "2006-01-02 15:04:05.000"};
  std::ostringstream out;
  ASSERT_TRUE(t.WriteCSV(out, layout));
  // The expected time is formatted from the local zone, so the test does not depend on the zone of
  // the machine running it.
  const auto local = platform::base::Time::UnixMilli(1000).Local();
  EXPECT_EQ(out.str(), platform::timefmt::Format(local, "2006-01-02 15:04:05.000") + ",1.5,\n");
}

TEST(DataTableOutputTest, JSONNumbersEscapesAndRawCells) {
  DataTable t({"/a/x", "/a/<y>"});
  // JSON writes this number as 1000000, although the cell's own text is 1e+06: the JSON writer
  // does not use the String form for numbers.
  ASSERT_TRUE(t.AddValue(1, "/a/x", 1e6));
  ASSERT_TRUE(t.AddValue(2, "/a/x", 1e21));
  ASSERT_TRUE(t.AddValue(3, "/a/x", 1e-7));
  ASSERT_TRUE(t.AddValue(4, "/a/x", -0.000001));
  ASSERT_TRUE(t.AddValue(4, "/a/<y>", std::string("a&b")));
  ASSERT_TRUE(t.AddValue(5, "/a/<y>", RawJSON{R"({ "k" : [1, 2.50] })"}));
  EXPECT_EQ(JSON(t), R"([["timestamp","/a/x","/a/\u003cy\u003e"],["1",1000000,null],["2",1e21,null],)"
                     R"(["3",1e-7,null],["4",-0.000001,"a\u0026b"],["5",null,{"k":[1,2.50]}]])");
}

TEST(DataTableOutputTest, JSONEncodingFailuresWriteNothing) {
  struct Case {
    const char* name;
    metric::Any number;
    const char* raw;
  };
  const Case cases[] = {
      {"NaN", std::nan(""), nullptr},
      {"infinity", std::numeric_limits<double>::infinity(), nullptr},
      {"invalid raw JSON", 1.0, "{bad"},
      {"empty raw JSON", 1.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataTable t({"/a/x"});
    // A valid row ahead of the bad one shows that nothing is written even for rows that could be
    // encoded.
    ASSERT_TRUE(t.AddValue(1, "/a/x", 1.0));
    // The table accepts NaN and infinity as cells; the refusal comes only when the table is
    // written as JSON.
    ASSERT_TRUE(t.AddValue(2, "/a/x", c.number));
    if (c.raw) {
      ASSERT_TRUE(t.AddValue(3, "/a/x", RawJSON{c.raw}));
    }
    std::ostringstream out;
    EXPECT_FALSE(t.WriteJSON(out));
    EXPECT_EQ(out.str(), "");
  }
  // CSV has a text for every number.
  DataTable t({"/a/x"});
  ASSERT_TRUE(t.AddValue(1, "/a/x", std::nan("")));
  ASSERT_TRUE(t.AddValue(2, "/a/x", -std::numeric_limits<double>::infinity()));
  EXPECT_EQ(CSV(t), "timestamp,/a/x\n1,NaN\n2,-Inf\n");
}

// A destination that takes `capacity` bytes and then fails.
class ShortBuf : public std::streambuf {
 public:
  explicit ShortBuf(size_t capacity) : capacity_(capacity) {}
  std::string taken;

 protected:
  // Takes what still fits and returns that count; a count below n makes the stream's write set its
  // error state. Both functions here stop at capacity_, so the room left is never negative.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    auto room = static_cast<std::streamsize>(capacity_ - taken.size());
    auto k = std::min(n, room);
    taken.append(s, static_cast<size_t>(k));
    return k;
  }
  // Single characters arrive here because the class sets up no buffer area of its own.
  int_type overflow(int_type c) override {
    if (taken.size() >= capacity_ || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    taken.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t capacity_;
};

TEST(DataTableOutputTest, FailingDestinations) {
  // A short table fits the buffer; its failure shows when the buffer is handed over at the end.
  DataTable small({"/a/x"});
  ASSERT_TRUE(small.AddValue(1, "/a/x", 1.0));
  ShortBuf none(0);
  std::ostream dead(&none);
  auto st = small.WriteCSV(dead);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write failed");
  // A new stream over the same buffer is needed, since the error state of the first one stays set
  // after its failure.
  std::ostream dead_json(&none);
  EXPECT_EQ(small.WriteJSON(dead_json).error().Text(), "write failed");

  // A header longer than the buffer fails as a header.
  DataTable wide({std::string(5000, 'h')});
  // The 5000-byte name overflows the 4096-byte buffer while the header is still being written, and
  // only 100 bytes are accepted.
  ShortBuf some(100);
  std::ostream narrow(&some);
  EXPECT_EQ(wide.WriteCSV(narrow).error().Text(), "error writing header: write failed");

  // Rows written before the failure stay written.
  DataTable big({"/a/x"});
  // Each line is twelve bytes plus the digits of its time, about 30,000 bytes in all, so the
  // output passes both the writer's buffer and the 6000 bytes accepted below.
  for (int64_t i = 0; i < 2000; ++i) ASSERT_TRUE(big.AddValue(i, "/a/x", std::string(10, 'v')));
  ShortBuf part(6000);
  std::ostream partial(&part);
  EXPECT_EQ(big.WriteCSV(partial).error().Text(), "write failed");
  EXPECT_EQ(part.taken.size(), 6000u);
  // rfind with position 0 tests for a prefix: the accepted bytes must begin with the header and
  // the first rows, in order.
  EXPECT_EQ(part.taken.rfind("timestamp,/a/x\n0,vvvvvvvvvv\n1,vvvvvvvvvv\n", 0), 0u);
}

}  // namespace
}  // namespace vaxo::datatable
