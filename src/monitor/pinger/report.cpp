// The threshold report: after a cycle, the enabled targets over the monitor's loss or round-trip
// threshold as a Markdown table, in one "Send" command to the notification block.

#include <fmt/format.h>

#include "monitor/pinger/internal.h"
#include "rlog/rlog.h"

namespace vaxo::monitor::pinger {

namespace {

using platform::base::Value;
using platform::base::ValueList;

// Recipients split at every comma (blanks and empty pieces stay); an empty list when switched off.
Value Recipients(const std::string& list, bool on) {
  ValueList out;
  if (on && !list.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = list.find(',', start);
      out.emplace_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return Value(std::move(out));
}

}  // namespace

void Controller::sendReport() {
  constexpr std::string_view kTag = "pinger.aggregateStatsSender";
  auto opts = Options();
  if (!opts) return;
  std::string table =
      "| Address| Sent | Received | PercentageLoss  | RTT |\n"
      "| :------:| :-----------: |:-----------: |:-----------:| :-----------: |\n";
  int reported = 0;
  for (const auto& s : ListSessions()) {
    SessionFields f = s->Snapshot();
    if (!f.IsEnabled) continue;
    if (f.Stats.AvgPercLoss <= opts->MaxPercLoss && !(f.Stats.AvgRTT > opts->MaxRTT)) continue;
    rlog::Trace(3, kTag, "Received aggregate stats for the session, {}",
                fmt::format("{{{} {} {}}}", f.Stats.AvgRTT, f.Stats.AvgPercLoss, f.Stats.PacketsRecv));
    table += fmt::format("|{}|{}|{}|{}|{:.6f}|\n", f.Addr, f.NumPackets, f.Stats.PacketsRecv, f.Stats.AvgPercLoss,
                         f.Stats.AvgRTT);
    ++reported;
  }
  if (reported == 0) return;

  auto queue = internal::NotificationQueue();
  if (!queue) {
    rlog::Trace(4, kTag, "No notification queue: report of {} targets skipped", reported);
    return;
  }
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpCommand;
  m->SrcID = msg::kSrcPingMonitor;
  m->DstID = msg::kDstNotification;
  m->RspToID = 0;
  m->SetCtx("CMD", Value("Send"));
  m->SetCtx("TriggerName", Value("Ping Delays Exceeded"));
  m->SetCtx("TriggerID", Value("MONITOR"));
  m->SetCtx("EmailList", Recipients(opts->EmailList, opts->IsNotifyEmail));
  m->SetCtx("SMSList", Recipients(opts->SMSList, opts->IsNotifySMS));
  m->SetCtx("Content", Value("Expected Ping Round Trip Time or Percentage Packet Loss Exceeded"));
  m->SetCtx("ReportData", Value(std::move(table)));
  // Waits while the block's one slot is taken; a closed queue (the block stopped) gives the message back.
  if (!queue->Send(std::move(m))) {
    rlog::Trace(4, kTag, "Notification queue closed: report dropped");
  }
}

}  // namespace vaxo::monitor::pinger
