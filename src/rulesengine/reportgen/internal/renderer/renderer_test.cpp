/*
 * Checks the HTML renderer and the template parser against substrings of the finished page and
 * exact error texts. The section builders make typed contents, and Render passes them with a stack
 * aggregator and a FakeSource through a fresh Renderer. Page then turns either outcome into text,
 * so a failed render shows up in a mismatch as "ERROR ...". Readings is the data set shared by the
 * table and chart tests, and their expected numbers are worked out from it. The parser tests need
 * no data source: they build definitions by hand and look at the parsed contents or at the first
 * error.
 */
#include "rulesengine/reportgen/internal/renderer/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/timefmt/timefmt.h"
#include "rulesengine/reportgen/internal/renderer/parser.h"

namespace vaxo::rulesengine::reportgen::internal::renderer {
namespace {

namespace timefmt = platform::timefmt;
using ::testing::HasSubstr;
using ::testing::Not;
using base::Duration;
using base::Time;
using base::Value;

// Puts each test time on one fixed day, so the expected page texts can be written out in full.
Time UTC(int h, int mi, int s = 0) { return timefmt::DateUTC(2026, 7, 21, h, mi, s, 0); }

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Answers every fetch with its data, or fails.
class FakeSource final : public pkg::datasource::DataSourceInterface {
 public:
  rtypes::TimeSeriesData data;
  bool fail = false;
  int calls = 0;
  // Ignores the requested metrics and range. The keys put into data must therefore be the
  // "node.metric" texts of the section under test.
  base::Result<rtypes::TimeSeriesData> FetchData(const Context&, const std::vector<rtypes::MetricAggregateConfig>&,
                                                 const rtypes::TimeRange&) override {
    ++calls;
    if (fail) return base::Fail("failed to fetch data: disk on fire");
    return data;
  }
};

// Fills the resolved times directly, so no Start or End text has to be parsed. Without an argument
// Window is present but zero, which is not the same as absent; the table test expects no window
// line for it.
rtypes::TimeRange Range(Duration window = {}) {
  rtypes::TimeRange r;
  r.Type = "range";
  r.StartTime = UTC(14, 0);
  r.EndTime = UTC(15, 0);
  r.Window = window;
  return r;
}

// The style map is never null here, only possibly empty, while TableSec and ChartSec pass a null
// pointer. Between them the tests cover both forms.
rtypes::Section TextSection(std::string text, std::map<std::string, std::string> style = {}) {
  return {"text", "Notes", std::move(text), std::make_shared<std::map<std::string, std::string>>(std::move(style))};
}

rtypes::Section TableSec(std::vector<rtypes::MetricAggregateConfig> metrics, bool summary, Duration window = {}) {
  rtypes::TableSection t{Range(window), std::move(metrics), summary};
  return {"table", "Table", t, nullptr};
}

// The title given here goes into the chart's own script; the section title stays "Chart". The
// escaping check in the Charts test depends on that difference.
rtypes::Section ChartSec(std::vector<rtypes::MetricAggregateConfig> metrics, bool summary, std::string title = "") {
  rtypes::ChartSection c;
  c.ChartType = "line";
  c.TimeRange = Range();
  c.Metrics = std::move(metrics);
  c.Height = 300;
  c.Title = std::move(title);
  c.Summary = summary;
  return {"chart", "Chart", c, nullptr};
}

struct Page {
  base::Result<std::string> result;
  std::string text() const { return result ? *result : "ERROR " + result.error().Text(); }
};

// RenderData holds plain pointers to the aggregator and the source, so both must outlive the call.
// The page is returned as a string of its own, and the local aggregator may end with this
// function.
Page Render(FakeSource& src, std::vector<rtypes::Section> sections, std::string title = "Report",
            const Context& ctx = Context()) {
  aggregator::Aggregator agg;
  RenderData d;
  d.Template.Title = std::move(title);
  d.Template.Sections = std::move(sections);
  // 12:00 UTC seen two hours east must print as 14:00:00+0200, which shows that the footer keeps
  // the offset of the time it is given.
  d.GeneratedAt = UTC(12, 0).InZone(2 * 3600, "");
  d.Aggregator = &agg;
  d.DataSource = &src;
  return {Renderer().Render(ctx, d)};
}

// Four readings lie a minute apart and the fifth at 14:20. Windows of 15 minutes therefore split
// them into 14:00 to 14:15 with four rows and 14:15 to 14:30 with one.
rtypes::TimeSeriesData Readings() {
  rtypes::TimeSeriesData d;
  d.Timestamps = {UTC(14, 0), UTC(14, 1), UTC(14, 2), UTC(14, 3), UTC(14, 20)};
  d.Metrics["kiln1.temp"] = {21.456, 20.0, std::monostate{}, 22.0, 30.0};
  // Mixes texts with one Boolean, so a single series shows how tables and charts print values that
  // are not numbers.
  d.Metrics["pump.state"] = {std::string("on"), std::string("off"), std::string("on"), std::string("x"), true};
  return d;
}

TEST(FormatValueTest, Kinds) {
  EXPECT_EQ(formatValue(Value()), "N/A");
  EXPECT_EQ(formatValue(Value(int64_t{7})), "7");
  // The chart test expects the same "Yes" for a Boolean reading, but a table cell shows "true". A
  // change to one wording must not be carried over to the other.
  EXPECT_EQ(formatValue(Value(true)), "Yes");
  EXPECT_EQ(formatValue(Value(false)), "No");
  EXPECT_EQ(formatValue(Value(21.456)), "21.46");
  EXPECT_EQ(formatValue(Value("word")), "word");
}

TEST(RenderTest, EscapingHeaderAndFooter) {
  FakeSource src;
  // The base address is set outside any Renderer object and would carry over into later tests. It
  // is put back right after the render, before the checks on the page that was already built.
  SetCDNBase("http://127.0.0.1:1/cdn/");
  auto page = Render(src, {TextSection("a < b & c", {{"backgroundColor", "#ffeecc"}, {"marginTop", "2"}})},
                     "Boiler <week> \"x\"");
  SetCDNBase(std::string(kDefaultCDNBase));
  const std::string p = page.text();
  EXPECT_THAT(p, HasSubstr("<title>Boiler &lt;week&gt; &#34;x&#34;</title>"));
  EXPECT_THAT(p, HasSubstr(">Boiler &lt;week&gt; &#34;x&#34;</h1>"));
  EXPECT_THAT(p, HasSubstr("a &lt; b &amp; c"));
  // A bare number gets the unit rem, so "2" becomes 2rem, and the missing bottom margin becomes 0.
  EXPECT_THAT(p, HasSubstr("background-color: #ffeecc; margin-top: 2rem; margin-bottom: 0; padding: 1.5rem"));
  EXPECT_THAT(p, HasSubstr("http://127.0.0.1:1/cdn/npm/tailwindcss@2.2.19/dist/tailwind.min.css"));
  EXPECT_THAT(p, HasSubstr("http://127.0.0.1:1/cdn/npm/chart.js"));
  EXPECT_THAT(p, HasSubstr("Generated at: 2026-07-21T14:00:00+0200"));
  EXPECT_THAT(p, Not(HasSubstr("<week>")));

  // A colour without "#" is ignored; an empty title gives an empty heading; no sections: header and footer.
  const std::string q = Render(src, {TextSection("t", {{"backgroundColor", "red"}})}, "").text();
  // The match begins at the opening of the attribute, so it also proves that no background colour
  // comes before the margins.
  EXPECT_THAT(q, HasSubstr("style=\"margin-top: 0; margin-bottom: 0;"));
  // Margins that carry their unit keep it.
  const std::string units = Render(src, {TextSection("t", {{"marginTop", "8px"}, {"marginBottom", "2rem"}})}).text();
  EXPECT_THAT(units, HasSubstr("style=\"margin-top: 8px; margin-bottom: 2rem;"));
  EXPECT_THAT(q, HasSubstr("<title></title>"));
  const std::string empty = Render(src, {}).text();
  EXPECT_THAT(empty, HasSubstr("Generated at:"));
  EXPECT_THAT(empty, Not(HasSubstr("shadow rounded-lg")));
}

TEST(RenderTest, TableRowsColoursAndSummary) {
  FakeSource src;
  src.data = Readings();
  const std::string p =
      Render(src, {TableSec({{"kiln1", "temp", "none"}, {"pump", "state", "none"}}, true)}).text();
  EXPECT_THAT(p, HasSubstr("Time Range:</strong> 2026-07-21T14:00:00+0000 to 2026-07-21T15:00:00+0000"));
  // The window is present but zero, and that must read as no window at all.
  EXPECT_THAT(p, Not(HasSubstr("Aggregation Window:")));
  EXPECT_THAT(p, HasSubstr(">kiln1.temp (none)</th>"));
  EXPECT_THAT(p, HasSubstr(">21.46</td>"));
  EXPECT_THAT(p, HasSubstr(">N/A</td>"));
  EXPECT_THAT(p, HasSubstr(">true</td>"));  // a Boolean in a table cell
  // Five rows: 0, 2, 4 white, 1, 3 grey.
  EXPECT_EQ(Count(p, "<tr class=\"bg-white hover:bg-gray-100\">"), 3u);
  EXPECT_EQ(Count(p, "<tr class=\"bg-gray-50 hover:bg-gray-100\">"), 2u);
  EXPECT_THAT(p, HasSubstr("Aggregation Summary"));
  // The text series has only a count: N/A for min, max and avg.
  EXPECT_THAT(p, HasSubstr("pump.state</td><td class=\"px-4 py-2 text-sm text-gray-400\">N/A</td>"));
  // Minimum and maximum are matched as neighbouring cells. In the data rows 20.00 is followed by
  // the pump's "off", so only the summary can satisfy this.
  EXPECT_THAT(p, HasSubstr(">20.00</td><td class=\"px-4 py-2 text-sm\">30.00</td>"));
}

TEST(RenderTest, WindowedTableReadsAggregatedKeyAndSummarisesRawReadings) {
  FakeSource src;
  src.data = Readings();
  const std::string p = Render(src, {TableSec({{"kiln1", "temp", "avg"}}, true, Duration::Minutes(15))}).text();
  EXPECT_THAT(p, HasSubstr("<strong>Aggregation Window:</strong> 15m0s"));
  EXPECT_THAT(p, HasSubstr(">kiln1.temp (avg)</th>"));
  // The empty third reading is left out of the divisor: 63.456 / 3 gives 21.15, while dividing by
  // four would give 15.86.
  EXPECT_THAT(p, HasSubstr(">21.15</td>"));  // (21.456 + 20 + 22) / 3
  // Summarising the averaged rows instead would make the minimum 21.15.
  EXPECT_THAT(p, HasSubstr(">20.00</td><td class=\"px-4 py-2 text-sm\">30.00</td>"));  // min and max of readings
  // White and grey rows both end in this text, so the count is the number of rows. The windows
  // from 14:30 and 14:45 have no readings and add none.
  EXPECT_EQ(Count(p, "hover:bg-gray-100\">"), 2u);
}

TEST(RenderTest, DataNotices) {
  FakeSource empty;
  // The series has an entry without rows, the form in which a query answers when nothing lies in
  // the range.
  empty.data.Metrics["kiln1.temp"] = {};
  std::string p = Render(empty, {TableSec({{"kiln1", "temp", "none"}}, true)}).text();
  EXPECT_THAT(p, HasSubstr("<strong>Error:</strong> Data not available for the given time range"));
  // A table drops its summary when there is no data, although it was asked for.
  EXPECT_THAT(p, Not(HasSubstr("Aggregation Summary")));
  EXPECT_THAT(p, Not(HasSubstr("hover:bg-gray-100")));

  FakeSource failing;
  failing.fail = true;
  p = Render(failing, {TableSec({{"kiln1", "temp", "none"}}, false)}).text();
  // A failed fetch does not fail the render: the page still comes out, with both notices and the
  // table's headings in it.
  EXPECT_THAT(p, HasSubstr("Failed to fetch data for the given time range"));
  EXPECT_THAT(p, HasSubstr("Data not available for the given time range"));
  EXPECT_THAT(p, HasSubstr(">kiln1.temp (none)</th>"));
}

TEST(RenderTest, Charts) {
  FakeSource src;
  src.data = Readings();
  std::vector<rtypes::MetricAggregateConfig> seven;
  // Six equal metrics come before the pump, so the pump is the seventh dataset, at index 6.
  for (int i = 0; i < 6; ++i) seven.push_back({"kiln1", "temp", "none"});
  seven.push_back({"pump", "state", "none"});
  const std::string p = Render(src, {ChartSec(seven, false, "T\"</script><b>")}).text();
  EXPECT_THAT(p, HasSubstr("<canvas id=\"chart_"));
  // The title cannot end the string or the script.
  EXPECT_EQ(Count(p, "</script>"), 2u);  // the library's tag and the chart's
  EXPECT_THAT(p, HasSubstr("text:\"T\\\"\\u003C/script\\u003E\\u003Cb\\u003E\""));
  // Numbers bare, empties null, texts and Booleans quoted.
  EXPECT_THAT(p, HasSubstr("data:[21.46,20.00,null,22.00,30.00]"));
  EXPECT_THAT(p, HasSubstr("data:[\"on\",\"off\",\"on\",\"x\",\"Yes\"]"));
  // The seventh dataset has the first one's colours.
  EXPECT_EQ(Count(p, "rgba(54, 162, 235, 0.2)"), 2u);
  // Together with the two hits above this fixes the length of the colour cycle at six: index 6
  // wraps to 0 and other colours are used once. A cycle of three would give the first colour three
  // hits, at 0, 3 and 6.
  EXPECT_EQ(Count(p, "rgba(255, 159, 64, 1)"), 1u);

  // No data: one empty label, datasets without entries, the summary all N/A.
  FakeSource none;
  none.data.Metrics["kiln1.temp"] = {};
  const std::string q = Render(none, {ChartSec({{"kiln1", "temp", "none"}}, true)}).text();
  EXPECT_THAT(q, HasSubstr("labels:[\"\"]"));
  EXPECT_THAT(q, HasSubstr("{label:\"kiln1.temp\",data:[]"));
  EXPECT_THAT(q, HasSubstr("Aggregation Summary"));
  // Unlike a table, a chart keeps its summary when there is no data, with four N/A cells for its
  // one metric.
  EXPECT_EQ(Count(q, ">N/A</td>"), 4u);

  // Two charts in one page get different ids.
  const std::string two = Render(src, {ChartSec({{"kiln1", "temp", "none"}}, false),
                                       ChartSec({{"kiln1", "temp", "none"}}, false)})
                              .text();
  auto first = two.find("<canvas id=\"");
  auto second = two.find("<canvas id=\"", first + 1);
  // substr throws on npos, so the test has to stop here. This covers the first search too: if it
  // found nothing, first + 1 wraps to 0 and the second search finds nothing either.
  ASSERT_NE(second, std::string::npos);
  // The opening text takes 12 of the 40 characters, which leaves 28 for the comparison of the ids.
  EXPECT_NE(two.substr(first, 40), two.substr(second, 40));
}

TEST(RenderTest, Failures) {
  FakeSource src;
  rtypes::Section bad{"pie", "", std::monostate{}, nullptr};
  EXPECT_EQ(Render(src, {bad}).text(), "ERROR failed to render section: unknown section type: pie");
  // The type is known but the variant holds a text instead of a TableSection, so the error must
  // speak of the content, not of the type.
  rtypes::Section wrong{"table", "", std::string("x"), nullptr};
  EXPECT_EQ(Render(src, {wrong}).text(), "ERROR failed to render section: invalid table section content type");

  // A context cancelled while the first section renders stops the page before the second.
  class CancellingSource final : public pkg::datasource::DataSourceInterface {
   public:
    Context ctx = Context::WithCancel(Context());
    base::Result<rtypes::TimeSeriesData> FetchData(const Context&, const std::vector<rtypes::MetricAggregateConfig>&,
                                                   const rtypes::TimeRange&) override {
      // Cancels and still answers with success. Only a look at the context, not a failed fetch,
      // can then stop the page.
      ctx.Cancel();
      return rtypes::TimeSeriesData{};
    }
  } cancelling;
  aggregator::Aggregator agg;
  RenderData d;
  d.Template.Sections = {TableSec({{"kiln1", "temp", "none"}}, false), TextSection("never")};
  d.Aggregator = &agg;
  d.DataSource = &cancelling;
  auto r = Renderer().Render(cancelling.ctx, d);
  ASSERT_FALSE(r);
  // The error is the context's own, without the "failed to render section" prefix of the cases
  // above.
  EXPECT_EQ(r.error().Text(), cancelling.ctx.Err()->Text());
}

// ---- Parser ----

rtypes::SectionDefinition Def(std::string type, std::map<std::string, rtypes::ContentValue> content) {
  return {std::move(type), "", std::move(content), nullptr};
}

// The zero Window means no alignment, and a span under 24 hours then ends exactly at the current
// time: one hour at 10:30 gives 09:30 to 10:30.
rtypes::TimeRange Last(Duration d) {
  rtypes::TimeRange r;
  r.Type = "duration";
  r.Duration = d;
  r.Window = Duration{};
  return r;
}

TEST(ParserTest, Sections) {
  const std::vector<rtypes::MetricAggregateConfig> m = {{"kiln1", "temp", "none"}};
  rtypes::TemplateDefinition def;
  def.Title = "T";
  def.AttachmentName = "t.html";
  def.Logo = rtypes::LogoSection{"/logo.png", 10, 10};
  def.Sections = {Def("text", {{"text", std::string("hi")}}),
                  Def("table", {{"metrics", m}, {"timeRange", Last(Duration::Hours(1))}, {"summary", true}}),
                  Def("chart", {{"chartType", std::string("pie")}, {"metrics", std::vector<rtypes::MetricAggregateConfig>{}},
                                {"timeRange", Last(Duration::Hours(1))}, {"height", int64_t{0}}, {"width", std::string("x")}})};
  const Time now = UTC(10, 30);
  auto cfg = Parser().ParseTemplateDefinitionAt(def, now);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE(cfg->Logo);
  ASSERT_EQ(cfg->Sections.size(), 3u);
  const auto& table = std::get<rtypes::TableSection>(cfg->Sections[1].Content);
  EXPECT_TRUE(table.Summary);
  // Parsing turns the span into fixed times, so a definition has to be parsed again to follow the
  // clock.
  EXPECT_TRUE(table.TimeRange.EndTime->Equal(now));
  const auto& chart = std::get<rtypes::ChartSection>(cfg->Sections[2].Content);
  // An unsupported chart type is replaced by "line" rather than refused, and the empty metric list
  // passes as well. A table with an empty list is an error, as the next test shows.
  EXPECT_EQ(chart.ChartType, "line");
  // A height of zero that was given stays zero; no default takes its place.
  EXPECT_EQ(chart.Height, 0);
  // A text is not an int64_t, so the width falls back to 800 instead of failing the parse.
  EXPECT_EQ(chart.Width, 800);
  // An hour later the range ends an hour later.
  auto later = Parser().ParseTemplateDefinitionAt(def, now.Add(Duration::Hours(1)));
  EXPECT_TRUE(std::get<rtypes::TableSection>(later->Sections[1].Content).TimeRange.EndTime->Equal(now.Add(Duration::Hours(1))));
}

TEST(ParserTest, Errors) {
  const std::vector<rtypes::MetricAggregateConfig> m = {{"kiln1", "temp", "none"}};
  rtypes::TimeRange badRange;
  badRange.Type = "range";
  // Only the start is malformed, so the error must name the start.
  badRange.Start = "yesterday";
  badRange.End = "2024-05-01T00:00:00+00:00";
  struct Case {
    rtypes::SectionDefinition section;
    const char* error;
  };
  // Each text carries its full chain of prefixes. "Text" with a capital fails at the type already
  // and so lacks the content prefix.
  const std::vector<Case> cases = {
      {Def("Text", {{"text", std::string("x")}}), "failed to parse section: unsupported section type: Text"},
      {Def("text", {{"text", int64_t{1}}}),
       "failed to parse section: failed to parse section content: text section must contain 'text' string field"},
      {Def("table", {{"metrics", std::vector<rtypes::MetricAggregateConfig>{}}, {"timeRange", Last(Duration::Hours(1))}}),
       "failed to parse section: failed to parse section content: table section must contain 'metrics'"},
      {Def("table", {{"metrics", m}}),
       "failed to parse section: failed to parse section content: table section must contain a valid time range configuration"},
      {Def("table", {{"metrics", m}, {"timeRange", badRange}}),
       "failed to parse section: failed to parse section content: invalid start timestamp format provided"},
      {Def("chart", {{"chartType", int64_t{3}}, {"metrics", m}, {"timeRange", Last(Duration::Hours(1))}}),
       "failed to parse section: failed to parse section content: chart section must contain 'chartType' string"},
      {Def("chart", {{"chartType", std::string("bar")}, {"timeRange", Last(Duration::Hours(1))}}),
       "failed to parse section: failed to parse section content: chart section must contain 'metrics' array"},
      {Def("chart", {{"chartType", std::string("bar")}, {"metrics", m}}),
       "failed to parse section: failed to parse section content: chart section must valid time range configuration"},
  };
  for (const auto& c : cases) {
    rtypes::TemplateDefinition def;
    // The bad section is the second of three; the third (also bad) is never looked at.
    def.Sections = {Def("text", {{"text", std::string("ok")}}), c.section, Def("nope", {})};
    // No time is passed because none of the expected errors depends on the clock.
    auto r = Parser().ParseTemplateDefinition(def);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vaxo::rulesengine::reportgen::internal::renderer
