// Reports made by a rule action: the action's flat options (checked against the embedded "Report
// Configuration Schema" and converted into a ReportConfig), and the run of one report: generation, then
// delivery, either as a mail through the notification block's report queue or as a file in the working
// directory when the environment variable TR_SAVE_REPORT_TO_DISK is exactly "true".
//
//   auto cfg = reportgen::ConfigConverter().ToReportConfig(options);   // after Schema() validated them
//   cfg->SetMetricsDB(datasource::DefaultTimeSeriesDB());
//   cfg->SetEmailChannel(reportQueue);
//   auto st = cfg->Run(ctx, triggerID, actionName);
//
// A ReportConfig belongs to one report action and is used by one thread at a time (each run rewrites
// its report queue and the resolved ends of its CSV table). Recipients are resolved against the cached
// user list at conversion and again at every run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/chan/chan.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"
#include "rulesengine/reportgen/pkg/types/report.h"
#include "users/user.h"

namespace vaxo::rulesengine::reportgen {

namespace base = platform::base;
namespace rtypes = pkg::types;
using platform::chan::Context;
using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// A mailed report's attachment may be at most this long; longer ones are mailed with a notice instead.
inline constexpr size_t kMaxAttachmentSize = 10485760;

// The embedded options schema (draft-07, "Report Configuration Schema").
std::string_view Schema();

class ReportConfig {
 public:
  std::string Name;
  std::string Description;
  rtypes::ReportFormat Format;
  std::vector<rtypes::CSVReportConfig> CSVReportsConfig;
  std::optional<rtypes::TemplateDefinition> HTMLReportConfig;
  std::vector<std::string> SendEmailTo;  // resolved at conversion; not read by the sender
  std::vector<std::string> UsersList;    // as entered; resolved again at every run

  void SetMetricsDB(std::shared_ptr<pkg::datasource::TimeSeriesDB> db) { db_ = std::move(db); }
  // The report queue (not owned; may be null: a mailed report then fails the run).
  void SetEmailChannel(MsgChan* ch) { ch_ = ch; }

  // Generates the report and delivers it. Errors: "failed to create generator: ...", "template or
  // templateConfig must be provided", "failed to parse template: ...", "failed to create report
  // configuration: ...", "failed to generate report: ..." (logged under "reports.Execute"), "failed to
  // save report: failed to write report: ...". A report that comes back with an error (a CSV range
  // without rows) is delivered and the run succeeds.
  base::Status Run(const Context& ctx, std::string_view trigger_id, std::string_view action_name);

 private:
  base::Status sendReport(std::string_view trigger_id, std::string_view action_name, const rtypes::Report& report,
                          const std::optional<rtypes::Summary>& summary);

  std::shared_ptr<pkg::datasource::TimeSeriesDB> db_;
  MsgChan* ch_ = nullptr;
};

// Turns the flat option document into a ReportConfig. Holds no state.
class ConfigConverter {
 public:
  // Errors: "invalid configuration provided" (the document does not decode), "email config: email not
  // configured for user <id>", "converting config: ..." around a CSV report's or section's failure.
  base::Result<std::unique_ptr<ReportConfig>> ToReportConfig(std::string_view options) const;
};

// The e-mail address of the account `id` in the cached user list. Errors: "user <id> not found", "user
// <id> is not enabled", "email not configured for user <id>".
base::Result<std::string> getUserEmail(std::string_view id);

// Where getUserEmail reads the accounts (users::UserList unless set; tests set their own; an empty
// function restores it).
using UserListFn = std::function<std::shared_ptr<const std::vector<users::User>>()>;
void SetUserListSource(UserListFn fn);

// The base address report pages load their stylesheet and chart library from (start-up sets the
// configuration's [Reports] cdn_url).
void SetCDNBase(std::string base);

// "Nd" as N days, else the common duration text; 1d12h is refused.
base::Result<base::Duration> ParseReportDuration(std::string_view text);

// The summary as a Markdown table: a head of four lines, one row per metric sorted by "node.metric"
// ("|**boiler.temp**|12.00|30.00|20.50|42|"), without the final line feed.
std::string FormatAggregationSummary(const rtypes::Summary& summary);

}  // namespace vaxo::rulesengine::reportgen
