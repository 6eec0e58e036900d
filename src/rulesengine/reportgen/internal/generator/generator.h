// The report generator: one report from a generation request. An HTML report is the renderer's page; a
// CSV report (only the first of the list) is the table of its metrics over its resolved range, raw or
// aggregated per window, together with the summary of the fetched data.
//
// A Generator is made for one report and used by one thread.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/internal/aggregator/aggregator.h"
#include "rulesengine/reportgen/internal/renderer/renderer.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"
#include "rulesengine/reportgen/pkg/types/report.h"

namespace vaxo::rulesengine::reportgen::internal::generator {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;
using platform::chan::Context;

class Generator;
using Option = std::function<base::Status(Generator&)>;

// Sets the generator's data source (shared with the caller).
Option WithDataSource(std::shared_ptr<pkg::datasource::DataSourceInterface> ds);

// What GenerateReport gives: the summary (CSV only), the report, and an error that may come together
// with a report (a CSV range without rows gives the header-only file and "no data to export").
struct Generated {
  std::optional<rtypes::Summary> Summary;
  std::optional<rtypes::Report> Report;
  std::optional<base::Error> Err;
};

class Generator {
 public:
  // Applies the options in order. Errors: "failed to apply option: <error>", "data source is required".
  static base::Result<std::unique_ptr<Generator>> New(const std::vector<Option>& options);

  // Errors as the report's run expects them: "invalid configuration: Template: template configuration is
  // required for HTML format", "invalid configuration: CSV: csv reports configuration is required for CSV
  // reports", "unsupported format: <format>", "invalid csv configuration while generating report", the
  // range's resolution error, "failed to fetch data: ...", "failed to aggregate data: ...", "failed to
  // render HTML: ...", and the CSV table's errors. The first CSV entry's range gets its resolved ends and
  // its section the type "table".
  Generated GenerateReport(const Context& ctx, const std::string& format, const rtypes::TemplateConfig* tmpl,
                           std::vector<rtypes::CSVReportConfig>& csv);

  // The time GenerateReport began (local zone).
  base::Time GeneratedAt() const { return generatedAt_; }

 private:
  friend Option WithDataSource(std::shared_ptr<pkg::datasource::DataSourceInterface> ds);
  Generator() = default;

  Generated csvReport(const Context& ctx, std::vector<rtypes::CSVReportConfig>& csv);
  Generated htmlReport(const Context& ctx, const rtypes::TemplateConfig& tmpl);

  std::shared_ptr<pkg::datasource::DataSourceInterface> ds_;
  aggregator::Aggregator agg_;
  renderer::Renderer renderer_;
  base::Time generatedAt_;
};

}  // namespace vaxo::rulesengine::reportgen::internal::generator
