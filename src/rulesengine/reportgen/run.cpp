// One report run: generation, then a file in the working directory or a message to the notification
// block's report queue.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rulesengine/reportgen/internal/generator/generator.h"
#include "rulesengine/reportgen/internal/renderer/parser.h"
#include "rulesengine/reportgen/reportgen.h"

namespace vaxo::rulesengine::reportgen {

namespace text = platform::text;
namespace timefmt = platform::timefmt;
using base::Value;

namespace {

constexpr std::string_view kExecuteKey = "reports.Execute";
constexpr std::string_view kSendKey = "reports.SendReport";

// Only a plain name of a file in the working directory: the name comes from the options, which must not
// be able to place a report anywhere else.
base::Status checkFileName(std::string_view name) {
  // An empty name, "." and ".." name no file, and a slash would lead out of the directory. A NUL
  // is refused because open() stops at it: "a\0b" would pass as a three-byte name but create "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Fail(fmt::format("invalid file name {}", text::Quote(name)));
  }
  return base::Ok();
}

// Checks the name before the file system is touched, then replaces the file's whole content. An
// error partway leaves the part already written on disk, and the caller gets the failed step and
// the file name.
base::Status writeFile(const std::string& name, std::string_view content) {
  if (auto st = checkFileName(name); !st) return st;
  // O_TRUNC empties an existing file, so a shorter report leaves no tail of a longer one.
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", name, std::strerror(errno)));
  size_t done = 0;
  // write() may take fewer bytes than asked. With 10000 bytes of content and 4096 taken, done is
  // 4096 and the next call offers the remaining 5904. Empty content skips the loop and leaves an
  // empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written; done is unchanged, so the same range is
      // tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause of the failed write is kept first.
      const int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", name, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so a failure here counts as a failed
  // save.
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", name, std::strerror(errno)));
  return base::Ok();
}

base::Status saveReport(const std::string& name, const rtypes::Report& report) {
  if (auto st = writeFile(name, report.Content); !st) {
    return base::Fail(base::Error::Wrap("failed to save report", base::Error::Wrap("failed to write report", st.error())));
  }
  return base::Ok();
}

// Gives "N/A" for an aggregation that is missing, present without a result, or, apart from
// "count", not a float. "count" reads the Count member and does not look at Value.
std::string summaryCell(const std::map<rtypes::AggregationType, std::optional<rtypes::AggregatedValue>>& aggs,
                        const std::string& type) {
  auto it = aggs.find(type);
  if (it == aggs.end() || !it->second) return "N/A";
  if (type == "count") return fmt::format("{}", it->second->Count);
  if (const double* f = it->second->Value.IfFloat()) return text::FormatFixed(*f, 2);
  return "N/A";
}

}  // namespace

void SetCDNBase(std::string base) { internal::renderer::SetCDNBase(std::move(base)); }

std::string FormatAggregationSummary(const rtypes::Summary& summary) {
  std::string out =
      "**Aggregation Summary for Time Range**\n\n| Metric | Min | Max | Avg | Count|\n"
      "| :----------------: | :------------: | :--------: | :----------: | :-----------------:|\n";
  // The rows point into the summary instead of copying its maps, which holds because the summary
  // outlives this function's use of them. They are sorted by the text of the id; ids with equal
  // text keep the map's order.
  std::vector<std::pair<std::string, const rtypes::Summary::mapped_type*>> rows;
  for (const auto& [id, aggs] : summary) rows.emplace_back(id.String(), &aggs);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, aggs] : rows) {
    out += "|**" + key + "**|";
    // The order must match the header's Min, Max, Avg, Count columns. A metric k that has only a
    // count of 5 becomes "|**k**|N/A|N/A|N/A|5|".
    for (const char* type : {"min", "max", "avg", "count"}) out += summaryCell(*aggs, type) + "|";
    out += "\n";
  }
  // Drops the last line break; for an empty summary that is the one ending the header.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Status ReportConfig::Run(const Context& ctx, std::string_view trigger_id, std::string_view action_name) {
  auto gen = internal::generator::Generator::New(
      {internal::generator::WithDataSource(std::make_shared<pkg::datasource::DataSource>(db_))});
  if (!gen) return base::Fail(base::Error::Wrap("failed to create generator", gen.error()));

  std::optional<rtypes::TemplateConfig> tmpl;
  if (Format == rtypes::kFormatHTML) {
    if (!HTMLReportConfig) return base::Fail("template or templateConfig must be provided");
    auto parsed = internal::renderer::Parser().ParseTemplateDefinition(*HTMLReportConfig);
    if (!parsed) return base::Fail(base::Error::Wrap("failed to parse template", parsed.error()));
    tmpl = std::move(*parsed);
  }
  // The generation request.
  const std::string format(Format == rtypes::kFormatCSV ? rtypes::kFormatCSV : rtypes::kFormatHTML);
  if (format == rtypes::kFormatHTML && !tmpl) {
    return base::Fail(base::Error::Wrap("failed to create report configuration",
                                        base::Error("template config is required for HTML format")));
  }

  auto generated = (*gen)->GenerateReport(ctx, format, tmpl ? &*tmpl : nullptr, CSVReportsConfig);
  // The missing report marks the failure, not Err. If Err is empty too, "no report" gives the log
  // and the caller a text.
  if (!generated.Report) {
    const base::Error err = generated.Err.value_or(base::Error("no report"));
    rlog::Error(kExecuteKey, "{}", err.Text());
    return base::Fail(base::Error::Wrap("failed to generate report", err));
  }
  const rtypes::Report& report = *generated.Report;
  const char* env = std::getenv("TR_SAVE_REPORT_TO_DISK");
  // Only the exact text "true" saves to disk; "1" or "TRUE" still sends. A saved report is not
  // sent as well, and the save's status becomes the status of the run.
  if (env != nullptr && std::string_view(env) == "true") {
    const std::string name = tmpl ? tmpl->AttachmentName : CSVReportsConfig.front().Attachmentname;
    return saveReport(name, report);
  }
  return sendReport(trigger_id, action_name, report, generated.Summary);
}

base::Status ReportConfig::sendReport(std::string_view trigger_id, std::string_view, const rtypes::Report& report,
                                      const std::optional<rtypes::Summary>& summary) {
  std::string notice;
  // A report of exactly the maximum size is still attached. A larger one does not fail the run:
  // the message goes out without the attachment, and the non-empty notice serves below as the sign
  // of that.
  if (report.Content.size() > kMaxAttachmentSize) {
    notice = fmt::format("Attachment size ({} bytes) exceeds maximum allowed size ({} bytes)", report.Content.size(),
                         kMaxAttachmentSize);
    rlog::Error(kSendKey, "{}", notice);
  }
  base::ValueList emails;
  for (const auto& id : UsersList) {
    auto email = getUserEmail(id);
    // A user whose address cannot be found is logged and skipped, so the other recipients still
    // get the report. The list can end up empty, and the message is queued all the same.
    if (!email) {
      rlog::Error(kSendKey, "Failed to get email for user {}: {}", id, email.error().Text());
      continue;
    }
    emails.emplace_back(*email);
  }

  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpCommand;
  m->SrcID = msg::kSrcRuleAction;
  m->DstID = msg::kDstNotification;
  m->RspToID = 0;
  m->SetCtx("CMD", Value("Send"));
  m->SetCtx("TriggerID", Value(std::string(trigger_id)));
  m->SetCtx("TriggerName", Value(Name));
  if (notice.empty()) {
    base::ValueMap attachment;
    attachment["Content"] = Value(report.Content);
    attachment["ContentType"] = Value(report.ContentType);
    attachment["Filename"] = Value(report.FileName);
    m->SetCtx("Attachments", Value(base::ValueList{Value(std::move(attachment))}));
  }
  m->SetCtx("EmailList", Value(std::move(emails)));

  // The branch follows the type of the generated content, not the configured format. Here the
  // notice joins Content, because ReportData carries the summary table; in the other branch
  // ReportData is free for it.
  if (report.ContentType == "text/csv") {
    base::Time start, end;
    base::Duration window;
    if (!CSVReportsConfig.empty()) {
      // Only the first CSV configuration supplies the range and window shown. If it is not a
      // table, or its range cannot be resolved, the times keep their default values and the text
      // is still built.
      if (const auto* table = std::get_if<rtypes::TableSection>(&CSVReportsConfig.front().Section.Content)) {
        if (auto ends = table->TimeRange.GetTimeRange()) {
          start = ends->first;
          end = ends->second;
        }
        window = table->TimeRange.Window.value_or(base::Duration{});
      }
    }
    // The mail places this text inside an HTML line, where Markdown is not read: the labels are bold in HTML.
    std::string content = fmt::format("{}<br><b>Time Range</b>: {} to {}<br><b>Aggregation Window Duration</b>: {}",
                                      Description, timefmt::Format(start, timefmt::kOffsetTime),
                                      timefmt::Format(end, timefmt::kOffsetTime), text::FormatDuration(window));
    if (!notice.empty()) content += fmt::format("<br><br><b>{}</b><br>", notice);
    m->SetCtx("Content", Value(std::move(content)));
    const bool none = !summary || summary->empty();
    m->SetCtx("ReportData",
              Value(none ? std::string("**Data not available for the given time range**") : FormatAggregationSummary(*summary)));
  } else {
    m->SetCtx("Content", Value(Description));
    if (!notice.empty()) m->SetCtx("ReportData", Value(fmt::format("<br><br>**{}**<br>", notice)));
  }

  rlog::Trace(5, "rulesengine.notificationActionHandler", "Sending message to notification block");
  // The message is moved only when there is a queue, and m must not be used after this line.
  // Success means the queue accepted the message, not that a mail was delivered.
  if (ch_ == nullptr || !ch_->Send(std::move(m))) {
    return base::Fail("the notification block's report queue is not available");
  }
  return base::Ok();
}

}  // namespace vaxo::rulesengine::reportgen
