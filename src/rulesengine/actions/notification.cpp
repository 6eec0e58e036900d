// Kind 2: the notification action, and the report text it shares with the device monitor.
#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

namespace {

constexpr std::string_view kRunKey = "actionnotificaitons.run";

const base::Error kOptionsError("Error in action configuration");


}  // namespace

// Fills `out` from a list of texts or from one comma-separated text. A missing key is accepted and
// leaves `out` as it was; false means that the value has another type.
bool ListOrCommaText(const base::ValueMap& obj, const std::string& key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->second.IsString()) {
    *out = SplitList(it->second.AsString());
    return true;
  }
  const base::ValueList* list = it->second.IfList();
  if (list == nullptr) return false;
  // Collected aside so that a list such as ["a", 5] is refused without leaving half of it in
  // `out`.
  std::vector<std::string> items;
  for (const auto& v : *list) {
    if (!v.IsString()) return false;
    items.push_back(v.AsString());
  }
  *out = std::move(items);
  return true;
}

// Cuts at every comma and keeps the pieces as they are: "a,,b" gives "a", "" and "b", "a," gives
// "a" and "", and the space in "a, b" stays. Only an empty text gives an empty list.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Builds a Markdown table with one row per path, in the order given. The time and value come from
// the snapshot in `params`.
std::string formatEmailNotification(std::string_view condition, const std::vector<std::string>& paths,
                                    dcParameters& params) {
  std::string out = fmt::format(
      "Condition: {}\n\n| Time | Source | Value |\n| :----------------: | :--------------------------------: | "
      ":--------: |\n",
      condition);
  for (const auto& p : paths) {
    auto r = params.GetValue(p);
    if (r.found) {
      out += fmt::format("|{}|{}|{}|\n", platform::timefmt::Format(r.time, platform::timefmt::kDateTime12Hour), r.name,
                         platform::text::FormatValue(r.value));
    } else {
      // A path without a value keeps its row, so the reader sees that the source is part of the
      // condition.
      out += fmt::format("|{}|{}|{}|\n", "--", r.name, "--");
    }
  }
  return out;
}

// The placeholder text is returned when there is no store, the trigger is unknown, or it has no
// features to list; the notification is still sent with it.
std::string genNotificationReportData(std::string_view trig_id, dcParameters& params) {
  auto store = Store();
  if (!store) return std::string(kReportUnavailable);
  auto trig = store->GetTriggerWithID(trig_id);
  if (!trig) return std::string(kReportUnavailable);
  auto features = store->getFeaturesForTrigger(trig_id);
  if (features.empty()) return std::string(kReportUnavailable);
  return formatEmailNotification(trig->Condition, features, params);
}

// Joins rule and action id, and for a wildcard rule also the device: "T1", "A1" and "boiler" give
// "T1A1boiler", so each matching device has an id of its own.
std::string NotificationTriggerID(std::string_view trig_id, std::string_view action_id, const dcParameters& params) {
  std::string id = std::string(trig_id) + std::string(action_id);
  const base::ValueMap ctx = params.GetContext();
  auto wild = ctx.find(std::string(kKeyIsWildCard));
  // Only a real bool true counts; a missing key or a text leaves the id without the device.
  if (wild != ctx.end() && wild->second.IsBool() && wild->second.AsBool()) {
    if (auto target = ctx.find(std::string(kKeyTargetID)); target != ctx.end()) {
      id += target->second.IsString() ? target->second.AsString() : platform::text::FormatValue(target->second);
    }
  }
  return id;
}

// Tries the plain form first, with real lists; only when that fails is the text read again for
// comma-separated lists.
base::Status Notification::Init(std::string_view options, ActionCacheEntry&) {
  auto st = DecodeOptions(options, [this](platform::json::Binder& b) {
    b.Field("EmailList", &options_.EmailList)
        .Field("SMSList", &options_.SMSList)
        .Field("GroupList", &options_.GroupList)
        .Field("Content", &options_.Content);
  });
  if (st) return base::Ok();
  // Lists may also come as one comma-separated text.
  auto plain = platform::json::Decode(options);
  // Reached with anything that is not a JSON object, malformed text included.
  if (!plain || !plain->IsMap()) return base::Fail(kOptionsError);
  const base::ValueMap& obj = *plain->IfMap();
  // The failed first pass has kept the fields it could decode, such as Content, so only these two
  // lists are read again.
  if (!ListOrCommaText(obj, "EmailList", &options_.EmailList)) {
    return base::Fail("Error in action configuration - invalid EmailList");
  }
  if (!ListOrCommaText(obj, "SMSList", &options_.SMSList)) {
    return base::Fail("Error in action configuration - invalid SMSList");
  }
  return base::Ok();
}

namespace {

// An empty list becomes an empty list value, so the recipient keys are present in every command.
base::Value textList(const std::vector<std::string>& items) {
  base::ValueList out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return base::Value(std::move(out));
}

}  // namespace

// Sends a filled command on the block's queue (action-output entry 2), waiting while it is full.
base::Status SendNotificationCommand(msg::MsgPtr m) {
  // Looked up on each send, because the queue can be published or withdrawn while actions exist;
  // it is null when none is published.
  MsgChan* out = GetActionOutput(kOutputNotification).OutCh;
  if (out == nullptr || !out->Send(std::move(m))) {
    return base::Fail("notification block not available");
  }
  return base::Ok();
}

// A command message with the keys every rule action sets.
msg::MsgPtr NewNotificationCommand(std::string_view trig_id, const ActionCacheEntry& entry, std::string trig_name,
                                   std::string report, const dcParameters& cached) {
  // The caller receives a pooled message without recipients or content and adds those before
  // sending.
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpCommand;
  m->SrcID = msg::kSrcRuleAction;
  m->DstID = msg::kDstNotification;
  m->RspToID = 0;
  m->SetCtx("CMD", base::Value("Send"));
  // Uses the rule's stored snapshot, the same one the report was made from.
  m->SetCtx("TriggerID", base::Value(NotificationTriggerID(trig_id, entry.ID, cached)));
  m->SetCtx("TriggerName", base::Value(std::move(trig_name)));
  m->SetCtx("ActionName", base::Value(entry.Name));
  m->SetCtx("ReportData", base::Value(std::move(report)));
  return m;
}

// Ignores the parameters of the call and works from the snapshot the store keeps for the rule.
base::Status Notification::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters&) {
  auto store = Store();
  std::string name = store ? store->getTrigNameFromID(trig_id) : std::string();
  std::shared_ptr<dcParameters> cached = store ? store->getSnapshot(trig_id) : nullptr;
  // Covers both a missing store and a rule without a snapshot; without one there is neither a
  // report nor a device for the id.
  if (!cached) {
    rlog::Error(kRunKey, "Error in notification action {}, Trigger with id {} not found", entry.Name, trig_id);
    return base::Fail(fmt::format("Error in notification action, Trigger id {} not found", trig_id));
  }
  std::string report = genNotificationReportData(trig_id, *cached);
  rlog::Trace(5, "rulesengine.notificaitonActionHandler", "Received notificaiton, triggerid {}, Record &{{{} {}}}",
              trig_id, entry.ID, entry.Name);
  msg::MsgPtr m = NewNotificationCommand(trig_id, entry, std::move(name), std::move(report), *cached);
  m->SetCtx("EmailList", textList(options_.EmailList));
  m->SetCtx("SMSList", textList(options_.SMSList));
  m->SetCtx("GroupList", textList(options_.GroupList));
  m->SetCtx("Content", base::Value(options_.Content));
  rlog::Trace(5, "rulesengine.notificationActionHandler", "Sending message to notification block");
  // The command is moved away here, so on failure there is nothing left to retry; the error is
  // logged and handed to the caller.
  if (auto st = SendNotificationCommand(std::move(m)); !st) {
    rlog::Error(kRunKey, "Error in notification action {}, {}", entry.Name, st.error().Text());
    return st;
  }
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
