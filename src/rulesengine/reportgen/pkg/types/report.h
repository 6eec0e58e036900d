// The records the report packages share: the metrics of a report, the contents of its sections, the
// unparsed and the parsed HTML template, a CSV report's settings, one aggregation's result and one
// generated file. They are the report generator's (row 9 of docs/map.md), kept in this package of the
// storage row beside the query records they are built on (types.h).
//
// Plain values without locks: copy them freely; one object must not be changed by one thread while
// another reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/value.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::rulesengine::reportgen::pkg::types {

// A report's file type: "csv" or "html".
using ReportFormat = std::string;
inline constexpr std::string_view kFormatCSV = "csv";
inline constexpr std::string_view kFormatHTML = "html";

// A section's kind: "text", "table" or "chart".
using SectionType = std::string;
inline constexpr std::string_view kSectionText = "text";
inline constexpr std::string_view kSectionTable = "table";
inline constexpr std::string_view kSectionChart = "chart";

// A function over the values of one metric: "min", "max", "avg", "sum", "sumsq", "count", "first",
// "last", or "none" (raw values). Other texts (the options' "stddev") reach the aggregator unchanged and
// are refused there.
using AggregationType = std::string;
inline constexpr std::string_view kAggNone = "none";

// One metric of a report, table or chart.
struct MetricAggregateConfig {
  std::string NodeID;
  std::string MetricName;
  types::AggregationType AggregationType;

  MetricIdentifier Identifier() const { return {NodeID, MetricName}; }
  bool operator==(const MetricAggregateConfig&) const = default;
};

// The content of a table section and of every CSV report.
struct TableSection {
  types::TimeRange TimeRange;
  std::vector<MetricAggregateConfig> Metrics;
  bool Summary = false;
};

// The content of a chart section.
struct ChartSection {
  std::string ChartType;
  types::TimeRange TimeRange;
  std::vector<MetricAggregateConfig> Metrics;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Title;
  std::string YAxisLabel;
  bool Summary = false;
};

// A section's content: nothing, the text of a text section, a table or a chart.
using SectionContent = std::variant<std::monostate, std::string, TableSection, ChartSection>;

// One section of a parsed report.
struct Section {
  SectionType Type;
  std::string Title;
  SectionContent Content;
  // "marginTop", "marginBottom", "backgroundColor"; shared with the definition it was parsed from.
  std::shared_ptr<const std::map<std::string, std::string>> StyleProps;
};

struct LogoConfig {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
};

// A parsed HTML template.
struct TemplateConfig {
  std::string Title;
  std::string AttachmentName;
  std::optional<LogoConfig> Logo;
  std::vector<Section> Sections;
};

// One value of a section definition's content table.
using ContentValue = std::variant<std::monostate, bool, int64_t, double, std::string, types::TimeRange,
                                  std::vector<MetricAggregateConfig>>;

// One section of an unparsed template.
struct SectionDefinition {
  std::string Type;
  std::string Title;
  std::map<std::string, ContentValue> Content;
  // Absent when the section has no style entries.
  std::shared_ptr<const std::map<std::string, std::string>> StyleProps;
};

struct LogoSection {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
};

// An unparsed HTML template.
struct TemplateDefinition {
  std::string Title;
  std::string AttachmentName;
  std::optional<LogoSection> Logo;
  std::vector<SectionDefinition> Sections;
};

// One CSV report: its file name (always ending ".csv") and a section whose content is a TableSection.
struct CSVReportConfig {
  std::string Attachmentname;
  types::Section Section;
};

// The result of one aggregation. Value: a 64-bit float, a 64-bit signed integer, a value of the series
// itself ("first", "last"), or null when the values held nothing. Count: the non-empty values used.
struct AggregatedValue {
  MetricIdentifier Metric;          // left empty by the aggregation
  types::AggregationType Aggregation;  // left empty by the aggregation
  base::Value Value;
  int64_t Count = 0;
};

// Per metric, per aggregation type, the result (nothing for an aggregation that failed). std::map keeps
// the metrics in the byte order of their "node" and "metric" texts.
struct MetricIdentifierLess {
  bool operator()(const MetricIdentifier& a, const MetricIdentifier& b) const {
    return a.String() < b.String() || (a.String() == b.String() && a.NodeID < b.NodeID);
  }
};
using Summary =
    std::map<MetricIdentifier, std::map<AggregationType, std::optional<AggregatedValue>>, MetricIdentifierLess>;

// One generated file.
struct Report {
  std::string FileName;
  std::string Content;
  std::map<std::string, std::string> Images;  // not filled by any step
  std::string ContentType;                    // "text/csv" or "text/html"
};

}  // namespace vaxo::rulesengine::reportgen::pkg::types
