// The query request: reading, validation, paging and the read pipeline over a store in memory.
#include "metricapi/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metricapi/test_support.h"

namespace vaxo::metricapi {
namespace {

using testing_util::FakeStore;

// Key names are matched in any letter case and unknown keys are skipped, but a value of the wrong
// JSON type fails the whole request.
TEST(ParseQueryRequest, LenientKeysStrictTypes) {
  auto req = ParseQueryRequest(R"({"METRICS":["/a/t"],"querytype":"history","unknown":{"x":1},
      "timeRange":{"StartTimestamp":1,"endTimestamp":2},"filters":{"expressions":["e"]},
      "aggregation":{"type":"sum","interval":"1m"},"limit":5,"cursor":99,"sort":"desc","nodes":["n"],
      "devices":["d"],"metricNames":["m"],"offset":3})");
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->Metrics, std::vector<std::string>{"/a/t"});
  EXPECT_EQ(req->QueryType, "history");
  ASSERT_TRUE(req->TimeRange);
  EXPECT_EQ(req->TimeRange->StartTimestamp, 1);
  EXPECT_EQ(req->TimeRange->EndTimestamp, 2);
  ASSERT_TRUE(req->Filters);
  EXPECT_EQ(req->Filters->Expressions, std::vector<std::string>{"e"});
  ASSERT_TRUE(req->Aggregation);
  EXPECT_EQ(req->Aggregation->Interval, "1m");
  EXPECT_EQ(req->Limit, 5);
  EXPECT_EQ(req->Cursor, 99);
  EXPECT_EQ(req->Offset, 3);

  // A null counts as absent for both the cursor and an object, so neither optional may be filled.
  auto bare = ParseQueryRequest(R"({"cursor":null,"timeRange":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Cursor);
  EXPECT_FALSE(bare->TimeRange);
  EXPECT_FALSE(bare->Filters);

  // Each body breaks one rule: a fraction, a quoted number, a limit of 2^32 that does not fit 32
  // bits and would become 0 if truncated, a string for a list, an array for an object, an array as
  // the body, a number for a string, cut-off JSON and no text at all.
  for (const char* bad : {R"({"limit":1.5})", R"({"cursor":"5"})", R"({"limit":4294967296})", R"({"metrics":"/a/t"})",
                          R"({"timeRange":[]})", R"([])", R"({"sort":1})", "{", ""}) {
    EXPECT_FALSE(ParseQueryRequest(bad).has_value()) << bad;
  }
}

// Several cases break more than one rule on purpose, so the expected message also pins the order
// of the checks. The "avg" case, for example, has the bad interval "x" as well, yet must be
// refused for its type.
TEST(ValidateRequest, RulesInOrder) {
  // Starts from a valid history request and applies the case's change, so a case lists only what
  // differs. A new rule in validateRequest must accept this base, or the cases will fail for the
  // wrong reason.
  auto with = [](auto change) {
    MetricQueryRequest r;
    r.Metrics = {"/a/t"};
    r.QueryType = "history";
    r.DataFormat = "rows";
    r.TimeRange = TimeRange{1, 2};
    change(r);
    return r;
  };
  const struct {
    const char* name;
    MetricQueryRequest req;
    // An empty string means that the request must pass.
    const char* want;
  } cases[] = {
      {"valid", with([](auto&) {}), ""},
      {"table without nodes, before metricNames", with([](auto& r) { r.DataFormat = "table"; }),
       "nodes array required for table format"},
      {"table without metric names", with([](auto& r) { r.DataFormat = "table", r.Devices = {"n"}; }),
       "metricNames array required for table format"},
      {"table of history", with([](auto& r) { r.DataFormat = "table", r.Nodes = {"n"}, r.MetricNames = {"t"}; }),
       "table format only supports 'latest' queryType"},
      {"table checks nothing else",
       with([](auto& r) {
         // The empty metrics list and the reversed range would each fail another format; here they
         // must be ignored.
         r.DataFormat = "table", r.QueryType = "latest", r.Nodes = {"n"}, r.MetricNames = {"t"}, r.Metrics = {};
         r.TimeRange = TimeRange{5, 1};
       }),
       ""},
      {"no metrics, before the query type", with([](auto& r) { r.Metrics = {}, r.QueryType = "x"; }),
       "no metrics specified"},
      {"query type is case-sensitive", with([](auto& r) { r.QueryType = "History", r.DataFormat = "x"; }),
       "invalid query type: History"},
      {"data format", with([](auto& r) { r.DataFormat = "csv"; }), "invalid data format: csv"},
      {"history without a time range", with([](auto& r) { r.TimeRange.reset(); }),
       "time range required for history queries"},
      {"memory without a time range", with([](auto& r) { r.QueryType = "memory", r.TimeRange.reset(); }), ""},
      {"equal ends", with([](auto& r) { r.TimeRange = TimeRange{5, 5}; }),
       "start timestamp must be before end timestamp"},
      {"latest with a bad range", with([](auto& r) { r.QueryType = "latest", r.TimeRange = TimeRange{5, 1}; }),
       "start timestamp must be before end timestamp"},
      {"operator with two expressions", with([](auto& r) { r.Filters = FilterConfig{"xor", {"a", "b"}}; }),
       "invalid filter operator: operator must be 'or' or 'and'"},
      {"any operator with one expression", with([](auto& r) { r.Filters = FilterConfig{"xor", {"a"}}; }), ""},
      {"aggregation type", with([](auto& r) { r.Aggregation = AggregationConfig{"avg", "x"}; }),
       "invalid aggregation type: avg"},
      {"interval without a unit", with([](auto& r) { r.Aggregation = AggregationConfig{"sum", "5w"}; }),
       "invalid aggregation interval: 5w"},
      {"empty interval", with([](auto& r) { r.Aggregation = AggregationConfig{"sum", ""}; }),
       "invalid aggregation interval: "},
      {"single letter", with([](auto& r) { r.Aggregation = AggregationConfig{"sum", "s"}; }),
       "invalid aggregation interval: invalid interval format: s"},
      {"zero count", with([](auto& r) { r.Aggregation = AggregationConfig{"sum", "0h"}; }),
       "invalid aggregation interval: interval must be positive: 0h"},
      {"no count", with([](auto& r) { r.Aggregation = AggregationConfig{"sum", "xd"}; }),
       "invalid aggregation interval: invalid interval value: x"},
  };
  for (const auto& c : cases) {
    auto st = validateRequest(c.req);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.name;
  }
}

// Covers both ways into paged mode, a positive limit and a cursor, and both bounds of the
// effective limit. "DESC" must not count as descending, since the sort is compared exactly.
TEST(PagingOf, EffectiveLimit) {
  const struct {
    int32_t limit;
    std::optional<int64_t> cursor;
    std::string sort;
    // Fields in order: Paged, Limit, Descending.
    Paging want;
  } cases[] = {
      {0, std::nullopt, "", {false, 0, false}},
      {-5, std::nullopt, "desc", {false, -5, true}},
      {0, 7, "", {true, 1000, false}},
      {-5, 7, "", {true, 1000, false}},
      {20000, std::nullopt, "DESC", {true, 10000, false}},
      {50, std::nullopt, "desc", {true, 50, true}},
  };
  for (const auto& c : cases) {
    MetricQueryRequest r;
    r.Limit = c.limit;
    r.Cursor = c.cursor;
    r.Sort = c.sort;
    Paging p = PagingOf(r);
    EXPECT_EQ(p.Paged, c.want.Paged) << c.limit;
    EXPECT_EQ(p.Limit, c.want.Limit) << c.limit;
    EXPECT_EQ(p.Descending, c.want.Descending) << c.sort;
  }
}

TEST(ApplyPaginationToResults, CutsAndSetsTheCursorOfTheFirstRowLeftOut) {
  rtypes::TimeSeriesData d;
  for (int64_t ms : {10, 20, 30}) d.Timestamps.push_back(base::Time::UnixMilli(ms));
  d.Metrics["a.t"] = {1.0, 2.0, 3.0};
  d.Metrics["a.s"] = {1.0};
  // A leftover cursor, there to show that the function replaces it when it cuts and clears it when
  // it does not.
  d.NextCursor = 5;
  auto cut = applyPaginationToResults(d, 2);
  EXPECT_EQ(cut.Timestamps.size(), 2u);
  EXPECT_EQ(cut.Metrics["a.t"].size(), 2u);
  // The one-value series must stay at one value and not be padded to the page size.
  EXPECT_EQ(cut.Metrics["a.s"].size(), 1u);
  EXPECT_EQ(cut.NextCursor, 30);
  // No limit, an exact fit and a limit past the end. The exact fit matters most: three rows with a
  // limit of 3 leave nothing out, so a cursor would send the client after an empty page.
  for (int32_t limit : {0, 3, 4}) {
    auto all = applyPaginationToResults(d, limit);
    EXPECT_EQ(all.Timestamps.size(), 3u);
    EXPECT_FALSE(all.NextCursor) << limit;
  }
}

// 25 rows of /a/t at 1..25 s holding 0..24, and a text series /a/s.
FakeStore TwentyFiveRows() {
  FakeStore store;
  for (int i = 0; i < 25; ++i) {
    // The value is the time in seconds less one: i = 4 gives the row at 5000 ms holding 4. Series
    // keys join node and metric with a dot, while requests use the "/a/t" path form.
    store.rows.push_back({(i + 1) * 1000, {{"a.t", static_cast<double>(i)}, {"a.s", std::string("x")}}});
  }
  return store;
}

// The range covers all 25 rows and the filter keeps the 14 values from 11 to 24. The page limit of
// 5 counts rows read from the store, before the filter, so pages can come back short or empty.
MetricQueryRequest Paged(const char* query_type, bool descending) {
  MetricQueryRequest r;
  r.Metrics = {"/a/t", "/a/s"};
  r.QueryType = query_type;
  r.DataFormat = "rows";
  r.TimeRange = TimeRange{0, 100000};
  r.Filters = FilterConfig{"", {"metric('/a/t') > 10"}};
  r.Limit = 5;
  if (descending) r.Sort = "desc";
  return r;
}

// Follows the cursors as a client would and collects what survives the filter. Ascending, the
// first two pages read 0 to 9 and keep nothing, and the third reads 10 to 14 and keeps four;
// descending, the empty pages come last. Stopping at an empty page would therefore lose rows in
// one direction.
TEST(ReadSeries, FilteredPagesWalkToTheLastRow) {
  for (const char* type : {"history", "memory"}) {
    for (bool descending : {false, true}) {
      FakeStore store = TwentyFiveRows();
      MetricQueryRequest req = Paged(type, descending);
      std::vector<double> seen;
      int pages = 0;
      // The bound ends the loop if a cursor ever fails to advance; the page count below then
      // reports it.
      for (; pages < 20; ++pages) {
        auto page = ReadSeries(store, req, 100000);
        ASSERT_TRUE(page.has_value()) << page.error().Message;
        // at() throws on a missing key, so a page whose rows are all filtered out must still carry
        // an empty "a.t" series.
        for (const auto& v : page->Metrics.at("a.t")) seen.push_back(std::get<double>(v));
        if (!page->NextCursor) break;
        req.Cursor = page->NextCursor;
      }
      std::vector<double> want;
      for (int i = 11; i < 25; ++i) want.push_back(i);
      if (descending) std::reverse(want.begin(), want.end());
      EXPECT_EQ(seen, want) << type << (descending ? " desc" : "");
      // The break skips the increment, so five reads leave the counter at 4.
      EXPECT_EQ(pages, 4) << "five reads of five rows; the last one leaves none unread";
    }
  }
}

// Three situations in turn: everything fits, the store has more rows, and the store is finished
// but the buckets outnumber the page.
TEST(ReadSeries, AggregatedPageCutCarriesItsOwnCursorOnlyWhenTheReadLeftNone) {
  FakeStore store = TwentyFiveRows();
  MetricQueryRequest req = Paged("history", false);
  req.Filters.reset();
  req.Aggregation = AggregationConfig{"count", "1s"};
  req.Limit = 30;  // the read returns every row: its 25 one-second buckets fit
  // The time argument of 0 has no effect here because the request carries its own range.
  auto all = ReadSeries(store, req, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Timestamps.size(), 25u);
  EXPECT_FALSE(all->NextCursor);

  req.Limit = 5;  // five rows read, twenty left: the read's cursor goes on after the fifth row
  auto first = ReadSeries(store, req, 0);
  ASSERT_TRUE(first.has_value());
  // Five rows make five buckets, so the cut removes nothing and sets no cursor. The 5000 is the
  // time of the last row read, passed on from the store.
  EXPECT_EQ(first->NextCursor, 5000);

  // Rows 1 s and 25 s only: 25 buckets from one page of two rows; the cut's cursor is the sixth bucket.
  store.rows.erase(store.rows.begin() + 1, store.rows.end() - 1);
  auto sparse = ReadSeries(store, req, 0);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->Timestamps.size(), 5u);
  // Two rows are under the limit of 5, so the read leaves no cursor. The buckets run from 1000 to
  // 25000 ms in steps of 1000; five are kept and the first one left out starts at 6000.
  EXPECT_EQ(sparse->NextCursor, 6000);
}

// One store and one request are changed step by step, so each part depends on the settings left by
// the part before it.
TEST(ReadSeries, RangesAndFailures) {
  FakeStore store = TwentyFiveRows();
  MetricQueryRequest req = Paged("memory", false);
  req.TimeRange.reset();
  req.Filters.reset();
  // With no cursor either, this selects the unpaged read.
  req.Limit = 0;
  auto r = ReadSeries(store, req, 777);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.calls[0].from, 0);
  // Shows that now_ms is the upper end when a memory query has no range.
  EXPECT_EQ(store.calls[0].to, 777);
  EXPECT_EQ(store.calls[0].limit, -1);  // the unpaged read

  req.Aggregation = AggregationConfig{"sum", "1s"};
  // The first row is at 1000 ms, so the span is 1999999 s, and counting the buckets at both ends
  // gives the 2000000 in the message.
  store.rows.push_back({2000000000, {{"a.t", 1.0}}});  // 2e6 s after the first row
  auto over = ReadSeries(store, req, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Status, 400);
  EXPECT_EQ(over.error().Message,
            "invalid aggregation interval: 1s: 2000000 buckets over the span of the data, at most 100000 allowed");

  // The oversized data and the aggregation are still in place, so getting 500 instead of 400 shows
  // that a read error is reported before the buckets are counted.
  store.fail_read = "disk gone";
  auto failed = ReadSeries(store, req, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Status, 500);
  EXPECT_EQ(failed.error().Message, "Failed to fetch metrics: disk gone");
}

}  // namespace
}  // namespace vaxo::metricapi
