/*
 * Turns a template definition, whose section contents are loose maps from key to value, into typed
 * sections, with one parse function per section type. Required keys give an error when absent,
 * optional ones keep a default. The ranges of all tables and charts are resolved against one
 * `now`, so they agree with each other. The first bad section ends the parse, and no partial
 * template is returned.
 */
#include "rulesengine/reportgen/internal/renderer/parser.h"

#include <fmt/format.h>

namespace vaxo::rulesengine::reportgen::internal::renderer {

namespace {

using Content = std::map<std::string, rtypes::ContentValue>;

// Null means either no such key or a value of another type; nothing is converted, so a string
// under "width" counts as no width. The pointer leads into the map and lives only as long as the
// entry does.
template <typename T>
const T* get(const Content& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end()) return nullptr;
  return std::get_if<T>(&it->second);
}

// The range with its ends resolved at `now`; GetTimeRange's error unchanged.
base::Result<rtypes::TimeRange> resolve(const rtypes::TimeRange& range, base::Time now) {
  auto ends = range.GetTimeRangeAt(now);
  if (!ends) return base::Fail(ends.error());
  // Starts from a copy so that the other fields, such as the window, are kept and only the ends
  // change.
  rtypes::TimeRange out = range;
  out.StartTime = ends->first;
  out.EndTime = ends->second;
  return out;
}

base::Result<rtypes::SectionContent> parseText(const Content& c) {
  const auto* text = get<std::string>(c, "text");
  // An empty string is accepted; only a missing or non-string value fails.
  if (text == nullptr) return base::Fail("text section must contain 'text' string field");
  return rtypes::SectionContent(*text);
}

base::Result<rtypes::SectionContent> parseTable(const Content& c, base::Time now) {
  rtypes::TableSection table;
  const auto* metrics = get<std::vector<rtypes::MetricAggregateConfig>>(c, "metrics");
  // An empty list is an error here, while parseChart lets one through.
  if (metrics == nullptr || metrics->empty()) return base::Fail("table section must contain 'metrics'");
  table.Metrics = *metrics;
  const auto* range = get<rtypes::TimeRange>(c, "timeRange");
  if (range == nullptr) return base::Fail("table section must contain a valid time range configuration");
  auto resolved = resolve(*range, now);
  if (!resolved) return base::Fail(resolved.error());
  table.TimeRange = std::move(*resolved);
  if (const bool* summary = get<bool>(c, "summary")) table.Summary = *summary;
  return rtypes::SectionContent(std::move(table));
}

base::Result<rtypes::SectionContent> parseChart(const Content& c, base::Time now) {
  rtypes::ChartSection chart;
  const auto* type = get<std::string>(c, "chartType");
  if (type == nullptr) return base::Fail("chart section must contain 'chartType' string");
  // An unknown chart type is not an error: "bar" stays "bar", but "pie" becomes "line".
  chart.ChartType = *type == "line" || *type == "bar" ? *type : "line";
  const auto* metrics = get<std::vector<rtypes::MetricAggregateConfig>>(c, "metrics");
  if (metrics == nullptr) return base::Fail("chart section must contain 'metrics' array");
  chart.Metrics = *metrics;
  const auto* width = get<int64_t>(c, "width");
  const auto* height = get<int64_t>(c, "height");
  // The defaults stand in only for a missing or non-integer value; a given 0 is kept.
  chart.Width = width != nullptr ? *width : 800;
  chart.Height = height != nullptr ? *height : 400;
  if (const auto* title = get<std::string>(c, "title")) chart.Title = *title;
  if (const auto* label = get<std::string>(c, "yAxisLabel")) chart.YAxisLabel = *label;
  const auto* range = get<rtypes::TimeRange>(c, "timeRange");
  if (range == nullptr) return base::Fail("chart section must valid time range configuration");
  auto resolved = resolve(*range, now);
  if (!resolved) return base::Fail(resolved.error());
  chart.TimeRange = std::move(*resolved);
  if (const bool* summary = get<bool>(c, "summary")) chart.Summary = *summary;
  return rtypes::SectionContent(std::move(chart));
}

}  // namespace

base::Result<rtypes::TemplateConfig> Parser::ParseTemplateDefinition(const rtypes::TemplateDefinition& def) const {
  // The clock is read once for the whole template, not once per section.
  return ParseTemplateDefinitionAt(def, base::Time::NowUTC());
}

base::Result<rtypes::TemplateConfig> Parser::ParseTemplateDefinitionAt(const rtypes::TemplateDefinition& def,
                                                                       base::Time now) const {
  rtypes::TemplateConfig cfg;
  cfg.Title = def.Title;
  cfg.AttachmentName = def.AttachmentName;
  cfg.Sections.reserve(def.Sections.size());
  for (const auto& s : def.Sections) {
    // A placeholder, since a Result must hold something; each branch below either replaces it or
    // returns.
    base::Result<rtypes::SectionContent> content = base::Fail("");
    if (s.Type == rtypes::kSectionText) {
      content = parseText(s.Content);
    } else if (s.Type == rtypes::kSectionTable) {
      content = parseTable(s.Content, now);
    } else if (s.Type == rtypes::kSectionChart) {
      content = parseChart(s.Content, now);
    } else {
      return base::Fail(base::Error::Wrap("failed to parse section",
                                          base::Error(fmt::format("unsupported section type: {}", s.Type))));
    }
    if (!content) {
      return base::Fail(base::Error::Wrap(
          "failed to parse section", base::Error::Wrap("failed to parse section content", content.error())));
    }
    // Type and content are stored as a matching pair: the renderer chooses by Type and then fails
    // if the content is of another kind.
    cfg.Sections.push_back(rtypes::Section{s.Type, s.Title, std::move(*content), s.StyleProps});
  }
  return cfg;
}

}  // namespace vaxo::rulesengine::reportgen::internal::renderer
