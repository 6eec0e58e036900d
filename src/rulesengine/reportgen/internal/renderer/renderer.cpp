/*
 * Builds the page by appending to one string: head, header, a card per section, footer. Render
 * tests the context between these steps, and renderSection passes each card to the text, table or
 * chart function. Tables and charts share fetchRows, which returns both the fetched and the
 * aggregated rows: cells and chart points come from the aggregated ones, summaries from the
 * fetched ones. The only changeable state that renders share is the CDN base, under a mutex, and
 * the atomic chart counter.
 */
#include "rulesengine/reportgen/internal/renderer/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"
#include "platform/tmpl/funcs.h"

namespace vaxo::rulesengine::reportgen::internal::renderer {

namespace text = platform::text;
namespace timefmt = platform::timefmt;
using aggregator::ValueTable;
using base::Value;

namespace {

std::mutex cdnMu;
// Guarded by cdnMu. Readers go through CDNBase, which copies the string under the lock, so no
// reference to it escapes.
std::string cdnBase(kDefaultCDNBase);

// Tells two charts rendered within one nanosecond apart.
std::atomic<uint64_t> chartCounter{0};

std::string esc(std::string_view s) { return text::HTMLEscape(s); }
// Adds the surrounding quotes itself; callers pass raw text and write no quotes of their own.
std::string jsq(std::string_view s) { return "\"" + platform::tmpl::internal::JSEscape(s) + "\""; }

// Converts to UTC first, so range ends, table rows and chart labels read alike whatever zone the
// times carry.
std::string utcText(base::Time t) { return timefmt::Format(t.UTC(), timefmt::kOffsetTime); }

std::optional<base::Error> cancelled(const Context& ctx) {
  if (ctx.Done()) return ctx.Err().value_or(base::Error("context canceled"));
  return std::nullopt;
}

// The product icon: a fixed inline image of 48 by 48 pixels.
constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48" aria-hidden="true">)"
    R"(<rect width="48" height="48" rx="10" fill="#1f2937"/>)"
    R"(<path d="M10 14 L24 36 L38 14" fill="none" stroke="#38bdf8" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(<circle cx="24" cy="36" r="3" fill="#f59e0b"/></svg>)";

// A table cell: integers in decimal, floats with two decimals, else the default text.
std::string cellText(const Value& v) {
  if (v.IsNull()) return "N/A";
  if (const double* f = v.IfFloat()) return text::FormatFixed(*f, 2);
  // Booleans end up here and get their default text, unlike in formatValue, which writes "Yes" or
  // "No".
  return text::FormatValue(v);
}

// A plain decimal number, optionally signed ("21.46", "-3", "7").
bool isPlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  // A digit is needed before the point: "", "-" and ".5" all fail here.
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    // A point needs a digit after it, so "7." fails.
    if (frac == 0) return false;
  }
  // Anything left over makes the text not plain: "1e5" stops at the "e" with i at 1 of 3.
  return i == s.size();
}

// The name under which a metric's aggregated column is looked up: the bare identifier without
// aggregation, else the identifier followed by the type, as in "(avg)". It has to match the keys
// in the aggregated rows exactly; a key that is not found gives "N/A" in each table cell and no
// values in a chart.
std::string seriesKey(const rtypes::MetricAggregateConfig& m) {
  if (m.AggregationType == rtypes::kAggNone) return m.Identifier().String();
  return m.Identifier().String() + "(" + m.AggregationType + ")";
}

// Escapes the message itself, so callers pass plain text.
void notice(std::string& out, std::string_view message) {
  out += "<p class=\"text-red-600\"><strong>Error:</strong> ";
  out += esc(message);
  out += "</p>";
}

// The two stages of one fetch, kept side by side because the summary needs the fetched values
// after the rows were aggregated. When aggregation fails, raw is still filled while rows is empty.
struct Fetched {
  ValueTable raw;   // what the fetch gave (empty after a failure)
  ValueTable rows;  // the aggregated rows (empty after any notice)
};

// Fetch and aggregate for a table or chart, writing the notices into `out`.
Fetched fetchRows(std::string& out, const RenderData& data, const rtypes::TableSection& section) {
  Fetched f;
  // The data calls get a context of their own that is never cancelled.
  const Context background;
  // This failure stands when there is no data source, so that case takes the same path as a failed
  // fetch.
  base::Result<rtypes::TimeSeriesData> fetched = base::Fail("no data source");
  if (data.DataSource != nullptr) fetched = data.DataSource->FetchData(background, section.Metrics, section.TimeRange);
  // Does not return: raw stays empty after a failure, so the test below adds its own notice and
  // the section shows both.
  if (!fetched) notice(out, "Failed to fetch data for the given time range");
  if (fetched) f.raw = aggregator::FromSeriesData(*fetched);
  if (f.raw.Timestamps.empty()) {
    out += "<br>";
    notice(out, "Data not available for the given time range");
    return f;
  }
  aggregator::TableAggregator agg;
  auto result = agg.AggregateDataToReport(background, f.raw, section);
  // An error that comes with a report is not treated as a failure here; the test for empty rows
  // below decides that case.
  if (result.Err && !result.Report) {
    notice(out, "Data not available for the given time range");
    return f;
  }
  if (result.Data.Timestamps.empty()) {
    notice(out, "Data not available for the given time range");
    return f;
  }
  f.rows = std::move(result.Data);
  return f;
}

void rangeBlock(std::string& out, const rtypes::TimeRange& range, bool spaceAfterWindowLabel) {
  out += "<strong>Time Range:</strong> ";
  // A missing end is printed as the zero time rather than left out.
  out += range.StartTime ? utcText(*range.StartTime) : utcText(base::Time());
  out += " to ";
  out += range.EndTime ? utcText(*range.EndTime) : utcText(base::Time());
  out += "<br>";
  // No window and a zero window are treated alike: neither prints a window line.
  const base::Duration window = range.Window.value_or(base::Duration{});
  if (window.ns != 0) {
    out += spaceAfterWindowLabel ? "<strong>Aggregation Window:</strong> " : "<strong>Aggregation Window:</strong>";
    out += text::FormatDuration(window);
  }
}

// Writes a table with one line per metric. Both failures happen before anything is appended, so a
// caller that ignores the status is left with intact markup and simply no summary.
base::Status renderSummary(std::string& out, const RenderData& data, const ValueTable& raw,
                           const std::vector<rtypes::MetricAggregateConfig>& metrics) {
  if (data.Aggregator == nullptr) return base::Fail("failed to aggregate data: no aggregator");
  auto summary = data.Aggregator->AggregateMetrics(Context(), raw, metrics);
  if (!summary) return base::Fail(base::Error::Wrap("failed to aggregate data", summary.error()));
  out += "<div class=\"mt-4\"><p class=\"text-sm font-bold text-gray-700 mb-2\">Aggregation Summary</p>";
  out += "<table class=\"min-w-full divide-y divide-gray-200\"><thead class=\"bg-gray-50\"><tr>";
  for (std::string_view h : {"Metric", "min", "max", "avg", "count"}) {
    out += "<th class=\"px-4 py-2 text-left text-xs font-medium text-gray-500 uppercase\">";
    out += h;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (const auto& m : metrics) {
    out += "<tr><td class=\"px-4 py-2 text-sm\">";
    out += esc(m.NodeID) + "." + esc(m.MetricName);
    out += "</td>";
    auto results = summary->find(m.Identifier());
    // Same order as the header cells above; a change to one list needs the same change in the
    // other.
    for (std::string_view type : {"min", "max", "avg", "count"}) {
      const rtypes::AggregatedValue* v = nullptr;
      if (results != summary->end()) {
        auto it = results->second.find(std::string(type));
        // A missing metric, a missing aggregation type and an empty optional all leave v null and
        // show as "N/A".
        if (it != results->second.end() && it->second) v = &*it->second;
      }
      if (v == nullptr) {
        out += "<td class=\"px-4 py-2 text-sm text-gray-400\">N/A</td>";
      } else {
        out += "<td class=\"px-4 py-2 text-sm\">" + esc(formatValue(v->Value)) + "</td>";
      }
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return base::Ok();
}

base::Status renderText(std::string& out, const rtypes::Section& s) {
  const auto* content = std::get_if<std::string>(&s.Content);
  if (content == nullptr) return base::Fail("invalid text section content type");
  // Gives an empty string both for a section without a style table and for a key that is not in
  // it.
  auto style = [&s](const char* key) -> std::string {
    if (!s.StyleProps) return "";
    auto it = s.StyleProps->find(key);
    return it == s.StyleProps->end() ? "" : it->second;
  };
  std::vector<std::string> decls;
  // Only a value starting with "#" is used; a colour name such as "red" is dropped without an
  // error.
  if (std::string bg = style("backgroundColor"); !bg.empty() && bg[0] == '#') decls.push_back("background-color: " + bg);
  // A margin comes with its unit ("2rem", "8px", "1em"); a bare number is taken in rem.
  auto margin = [](const std::string& v) {
    if (v.empty()) return std::string("0");
    // Bare means digits only, so "2" becomes "2rem". Empty text is answered beforehand because
    // all_of holds for an empty range and would give just "rem".
    const bool bare = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    return bare ? v + "rem" : v;
  };
  decls.push_back("margin-top: " + margin(style("marginTop")));
  decls.push_back("margin-bottom: " + margin(style("marginBottom")));
  std::string joined;
  // The two margins are always present, so joined is never empty and the "; padding" appended
  // below always follows a declaration. With no styles at all it is "margin-top: 0; margin-bottom:
  // 0".
  for (size_t i = 0; i < decls.size(); ++i) joined += (i ? "; " : "") + decls[i];
  out += "<div class=\"prose max-w-none\" style=\"";
  out += esc(joined);
  out += "; padding: 1.5rem; border-radius: 0.5rem; box-shadow: 0 1px 2px rgba(0, 0, 0, 0.05)\">";
  out += esc(*content);
  out += "</div>";
  return base::Ok();
}

base::Status renderTable(std::string& out, const RenderData& data, const rtypes::Section& s) {
  const auto* table = std::get_if<rtypes::TableSection>(&s.Content);
  if (table == nullptr) return base::Fail("invalid table section content type");
  out += "<div class=\"text-sm text-gray-600 mb-4\">";
  rangeBlock(out, table->TimeRange, true);
  // Called while the grey information block is still open, because fetchRows writes its notices
  // straight into out; called later, they would land inside the table markup.
  Fetched f = fetchRows(out, data, *table);
  out += "</div>";
  out += "<div class=\"overflow-x-auto\"><table class=\"min-w-full divide-y divide-gray-200\"><thead class=\"bg-gray-50\"><tr>";
  out += "<th class=\"px-4 py-2 text-left text-xs font-medium text-gray-500 uppercase\">Timestamp</th>";
  for (const auto& m : table->Metrics) {
    out += "<th class=\"px-4 py-2 text-left text-xs font-medium text-gray-500 uppercase\">";
    out += esc(m.NodeID + "." + m.MetricName + " (" + m.AggregationType + ")");
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  // Zero after a failed fetch or aggregation, which leaves a table with its header and no rows.
  const size_t n = f.rows.Timestamps.size();
  for (size_t row = 0; row < n; ++row) {
    out += row % 2 == 0 ? "<tr class=\"bg-white hover:bg-gray-100\">" : "<tr class=\"bg-gray-50 hover:bg-gray-100\">";
    out += "<td class=\"px-4 py-2 text-sm\">" + utcText(f.rows.Timestamps[row]) + "</td>";
    for (const auto& m : table->Metrics) {
      auto it = f.rows.Metrics.find(seriesKey(m));
      // A column may be absent or shorter than the list of timestamps; the length test keeps the
      // index in range.
      const bool has = it != f.rows.Metrics.end() && row < it->second.size();
      out += "<td class=\"px-4 py-2 text-sm\">" + esc(has ? cellText(it->second[row]) : "N/A") + "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  // The status is dropped on purpose: a failed summary costs only the summary, not the page. It is
  // computed from f.raw, so it describes the fetched values, not the windows shown above.
  if (n > 0 && table->Summary) (void)renderSummary(out, data, f.raw, table->Metrics);
  out += "</div>";
  return base::Ok();
}

// Red, green and blue for each series, reused in turn: with six colours, the seventh series (i =
// 6, 6 % 6 = 0) gets the first one again.
constexpr std::array<std::array<int, 3>, 6> kPalette = {{
    {54, 162, 235}, {255, 99, 132}, {75, 192, 192}, {255, 206, 86}, {153, 102, 255}, {255, 159, 64}}};

base::Status renderChart(std::string& out, const RenderData& data, const rtypes::Section& s) {
  const auto* chart = std::get_if<rtypes::ChartSection>(&s.Content);
  if (chart == nullptr) return base::Fail("invalid chart section content type");
  // Made only of letters, digits and underscores, so it goes unescaped into both the markup and
  // the script.
  const std::string id = fmt::format("chart_{}_{}", base::Time::NowUTC().UnixNanoseconds(), chartCounter.fetch_add(1));
  out += "<div class=\"text-sm text-gray-600 mb-4\">";
  rangeBlock(out, chart->TimeRange, false);
  // fetchRows takes a table section, so the chart lends it its range and metrics; the chart's
  // other settings are read from the chart itself.
  rtypes::TableSection asTable;
  asTable.TimeRange = chart->TimeRange;
  asTable.Metrics = chart->Metrics;
  Fetched f = fetchRows(out, data, asTable);
  out += "</div>";

  out += fmt::format("<div style=\"position: relative; height: {}px; width: 100%\"><canvas id=\"{}\"></canvas></div>",
                     chart->Height, id);
  // The function wrapper keeps el local, so several charts on a page do not clash. The script
  // returns early if the canvas or the chart library is absent, for example when the library could
  // not be loaded.
  out += "<script>(function(){var el=document.getElementById(\"" + id + "\");";
  out += "if(!el||typeof Chart===\"undefined\")return;new Chart(el.getContext(\"2d\"),{type:\"line\",data:{labels:[";
  const size_t n = f.rows.Timestamps.size();
  if (n == 0) out += "\"\"";
  for (size_t row = 0; row < n; ++row) {
    if (row) out += ",";
    out += jsq(utcText(f.rows.Timestamps[row]));
  }
  out += "],datasets:[";
  for (size_t i = 0; i < chart->Metrics.size(); ++i) {
    const auto& m = chart->Metrics[i];
    const auto& c = kPalette[i % kPalette.size()];
    if (i) out += ",";
    const std::string key = seriesKey(m);
    out += "{label:" + jsq(key) + ",data:[";
    auto it = f.rows.Metrics.find(key);
    for (size_t row = 0; row < n; ++row) {
      if (row) out += ",";
      if (it == f.rows.Metrics.end()) continue;  // left empty: the library shows gaps
      // A null holds the place of a missing point, so later values stay lined up with their
      // labels.
      if (row >= it->second.size() || it->second[row].IsNull()) {
        out += "null";
        continue;
      }
      std::string v = formatValue(it->second[row]);
      // A plain number such as "21.46" is written bare; other text, such as "Yes", is quoted so
      // that the script remains valid.
      out += isPlainNumber(v) ? v : jsq(v);
    }
    // In a fmt string a doubled brace prints one brace, so the "}}" at the end closes the dataset
    // object opened before "label". The numbered fields let both colours use the same three
    // arguments.
    out += fmt::format("],backgroundColor:\"rgba({0}, {1}, {2}, 0.2)\",borderColor:\"rgba({0}, {1}, {2}, 1)\","
                       "borderWidth:2,fill:true,tension:0.4,pointRadius:0}}",
                       c[0], c[1], c[2]);
  }
  out += "]},options:{responsive:true,maintainAspectRatio:false,interaction:{mode:\"index\",intersect:false},";
  out += "plugins:{title:{display:true,text:" + jsq(chart->Title) + "},tooltip:{mode:\"index\"}},";
  out += "scales:{x:{display:true,title:{display:true,text:\"Time\"}},";
  // Not a fmt string, so these braces are printed as they stand: they close the axis title, y,
  // scales, options and the chart's configuration object.
  out += "y:{display:true,stacked:true,beginAtZero:true,title:{display:true,text:" + jsq(chart->YAxisLabel) + "}}}}});";
  out += "})();</script>";
  // Unlike the table, this does not ask for rows first: a summary is tried even when the chart is
  // empty.
  if (chart->Summary) (void)renderSummary(out, data, f.raw, chart->Metrics);
  return base::Ok();
}

base::Status renderSection(std::string& out, const RenderData& data, const rtypes::Section& s) {
  out += "<div class=\"bg-white shadow rounded-lg p-6 mb-6\">";
  if (!s.Title.empty()) out += "<h2 class=\"text-xl font-semibold text-gray-800 mb-4\">" + esc(s.Title) + "</h2>";
  base::Status st;
  if (s.Type == rtypes::kSectionText) {
    st = renderText(out, s);
  } else if (s.Type == rtypes::kSectionTable) {
    st = renderTable(out, data, s);
  } else if (s.Type == rtypes::kSectionChart) {
    st = renderChart(out, data, s);
  } else {
    st = base::Fail(fmt::format("unknown section type: {}", s.Type));
  }
  // Returns with the card's div still open; Render then gives up the whole text, so the broken
  // markup is never handed out.
  if (!st) return st;
  out += "</div>";
  return base::Ok();
}

}  // namespace

void SetCDNBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are gone by now, because Render appends paths that start with "/"; a base
  // made only of slashes ends up empty and gives paths relative to the page's host.
  std::lock_guard lock(cdnMu);
  cdnBase = std::move(base);
}

std::string CDNBase() {
  std::lock_guard lock(cdnMu);
  return cdnBase;
}

// The number type decides the form: an integer 2 gives "2", a float 2 gives "2.00". renderChart
// builds on this, since both forms count as plain numbers and go into the script unquoted.
std::string formatValue(const Value& v) {
  if (v.IsNull()) return "N/A";
  if (const int64_t* i = v.IfInt()) return std::to_string(*i);
  if (const bool* b = v.IfBool()) return *b ? "Yes" : "No";
  if (const double* f = v.IfFloat()) return text::FormatFixed(*f, 2);
  return text::FormatValue(v);
}

base::Result<std::string> Renderer::Render(const Context& ctx, const RenderData& data) const {
  std::string out;
  // Read once, so the stylesheet and the script come from the same base even if SetCDNBase runs
  // during the render.
  const std::string cdn = CDNBase();
  if (auto err = cancelled(ctx)) return base::Fail(*err);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>" + esc(data.Template.Title) + "</title>\n";
  out += "<link href=\"" + esc(cdn) + "/npm/tailwindcss@2.2.19/dist/tailwind.min.css\" rel=\"stylesheet\">\n";
  out += "<script src=\"" + esc(cdn) + "/npm/chart.js\"></script>\n";
  out += "</head>\n<body class=\"bg-gray-50 p-8\">\n";

  if (auto err = cancelled(ctx)) return base::Fail(*err);
  out += "<style>.report-header{display:flex;flex-direction:row;align-items:center;gap:1.5rem;margin-bottom:2rem;"
         "padding:1rem}.report-icon{width:48px;height:48px;flex-shrink:0}"
         ".report-title{margin:0;color:rgb(31, 41, 55)}</style>\n";
  out += "<header class=\"report-header\"><div class=\"report-icon\">";
  out += kIcon;
  out += "</div><h1 class=\"report-title text-3xl font-bold\">" + esc(data.Template.Title) + "</h1></header>\n";

  for (const auto& s : data.Template.Sections) {
    // The context is tested between sections only: a fetch already running is not interrupted,
    // since fetchRows gives it a separate context.
    if (auto err = cancelled(ctx)) return base::Fail(*err);
    if (auto st = renderSection(out, data, s); !st) return base::Fail(base::Error::Wrap("failed to render section", st.error()));
    out += "\n";
  }

  if (auto err = cancelled(ctx)) return base::Fail(*err);
  out += "<footer class=\"text-center text-sm text-gray-500 mt-8\">Generated at: ";
  // Printed in the zone the time carries, not converted to UTC as the times inside the sections
  // are.
  out += timefmt::Format(data.GeneratedAt, timefmt::kOffsetTime);
  out += "</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace vaxo::rulesengine::reportgen::internal::renderer
