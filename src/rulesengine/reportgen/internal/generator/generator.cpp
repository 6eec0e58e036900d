/*
 * Checks a report request and sends it down one of two paths. The HTML path gives the template,
 * the data source and the aggregator to the renderer and wraps the page that comes back. The CSV
 * path fetches the data itself, then makes a summary and a table from the same fetched rows. New
 * refuses a generator without a data source, so neither path tests for one.
 */
#include "rulesengine/reportgen/internal/generator/generator.h"

#include <fmt/format.h>

namespace vaxo::rulesengine::reportgen::internal::generator {

namespace {

std::optional<base::Error> cancelled(const Context& ctx) {
  if (ctx.Done()) return ctx.Err().value_or(base::Error("context canceled"));
  return std::nullopt;
}

Generated failed(base::Error err) {
  Generated g;
  g.Err = std::move(err);
  return g;
}

}  // namespace

Option WithDataSource(std::shared_ptr<pkg::datasource::DataSourceInterface> ds) {
  return [ds = std::move(ds)](Generator& g) -> base::Status {
    // Copied, not moved, so the same option can be applied to more than one Generator.
    g.ds_ = ds;
    return base::Ok();
  };
}

base::Result<std::unique_ptr<Generator>> Generator::New(const std::vector<Option>& options) {
  std::unique_ptr<Generator> g(new Generator());
  for (const auto& opt : options) {
    if (auto st = opt(*g); !st) return base::Fail(base::Error::Wrap("failed to apply option", st.error()));
  }
  // Tested after the loop because an option is what sets the source; a null pointer given to
  // WithDataSource is caught here too.
  if (!g->ds_) return base::Fail("data source is required");
  return g;
}

Generated Generator::GenerateReport(const Context& ctx, const std::string& format, const rtypes::TemplateConfig* tmpl,
                                    std::vector<rtypes::CSVReportConfig>& csv) {
  generatedAt_ = base::Time::Now();
  std::optional<rtypes::ValidationError> invalid;
  if (format == rtypes::kFormatHTML && tmpl == nullptr) {
    invalid = rtypes::ValidationError{"Template", "template configuration is required for HTML format"};
  } else if (format == rtypes::kFormatCSV && csv.empty()) {
    invalid = rtypes::ValidationError{"CSV", "csv reports configuration is required for CSV reports"};
  }
  // Must come before the dispatch: htmlReport gets *tmpl and csvReport takes csv.front(), which
  // need a non-null template and a non-empty list.
  if (invalid) return failed(base::Error("invalid configuration: " + invalid->Error()));
  if (format == rtypes::kFormatCSV) return csvReport(ctx, csv);
  if (format == rtypes::kFormatHTML) return htmlReport(ctx, *tmpl);
  return failed(base::Error(fmt::format("unsupported format: {}", format)));
}

Generated Generator::htmlReport(const Context& ctx, const rtypes::TemplateConfig& tmpl) {
  if (auto err = cancelled(ctx)) return failed(*err);
  // The aggregator and data source are lent as raw pointers; both belong to this Generator and
  // outlive the call.
  renderer::RenderData data{tmpl, generatedAt_, &agg_, ds_.get()};
  auto page = renderer_.Render(ctx, data);
  if (!page) return failed(base::Error::Wrap("failed to render HTML", page.error()));
  // A context that ends during rendering turns even a finished page into an error.
  if (auto err = cancelled(ctx)) return failed(*err);
  Generated g;
  g.Report = rtypes::Report{.FileName = tmpl.AttachmentName, .Content = std::move(*page), .Images = {},
                            .ContentType = "text/html"};
  return g;
}

Generated Generator::csvReport(const Context& ctx, std::vector<rtypes::CSVReportConfig>& csv) {
  if (auto err = cancelled(ctx)) return failed(*err);
  rtypes::CSVReportConfig& entry = csv.front();
  entry.Section.Type = rtypes::kSectionTable;
  auto* table = std::get_if<rtypes::TableSection>(&entry.Section.Content);
  if (table == nullptr) return failed(base::Error("invalid csv configuration while generating report"));
  auto ends = table->TimeRange.GetTimeRange();
  if (!ends) return failed(ends.error());
  // Stored before the fetch so that fetching and table building work on the same fixed ends.
  table->TimeRange.StartTime = ends->first;
  table->TimeRange.EndTime = ends->second;

  auto fetched = ds_->FetchData(ctx, table->Metrics, table->TimeRange);
  if (!fetched) return failed(base::Error::Wrap("failed to fetch data", fetched.error()));
  const aggregator::ValueTable raw = aggregator::FromSeriesData(*fetched);
  // The summary covers the fetched values, not the rows per window that the table may hold.
  auto summary = agg_.AggregateMetrics(ctx, raw, table->Metrics);
  if (!summary) return failed(base::Error::Wrap("failed to aggregate data", summary.error()));

  aggregator::TableAggregator tables;
  auto result = tables.AggregateDataToReport(ctx, raw, *table);
  Generated g;
  g.Summary = std::move(*summary);
  if (result.Report) {
    result.Report->FileName = entry.Attachmentname;
    g.Report = std::move(result.Report);
  }
  // Passed on even when a report was set above, so a caller must look at both fields.
  g.Err = std::move(result.Err);
  return g;
}

}  // namespace vaxo::rulesengine::reportgen::internal::generator
