// Kind 9: the device monitor, which alerts when watched metrics have gone silent.
#include <limits>

#include <fmt/format.h>

#include "platform/json/codec.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

namespace {

constexpr std::string_view kDeviceMonitorRunKey = "actionnotificaitons.run";

}  // namespace

// The result is in seconds: a Duration of 5 with Unit 2 gives 300. FrequencyType 2 is one day
// whatever the Duration. An unknown unit gives 0, and with that window expiredMetrics reports a
// metric as soon as its age is 0 or more.
int64_t MonitorWindow(const scheduler::SchedulerConfig& s) {
  if (s.FrequencyType == 2) return 86400;
  int64_t unit = 0;
  switch (s.Unit) {
    case 1: unit = 1; break;
    case 2: unit = 60; break;
    case 3: unit = 3600; break;
    case 4: unit = 86400; break;
    case 5: unit = 604800; break;
    default: return 0;
  }
  // A duration too large to count in seconds is a window nothing outlives.
  int64_t window = 0;
  // The unit is positive here, so the sign of Duration alone decides at which end of the range the
  // overflowing product is clamped.
  if (__builtin_mul_overflow(s.Duration, unit, &window)) {
    return s.Duration < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return window;
}

// The result keeps the order of the paths, and a path listed twice can be reported twice. The
// caller passes the time in, so all paths are measured against the same moment.
std::vector<std::string> expiredMetrics(const std::vector<std::string>& paths, int64_t window, dcParameters& params,
                                        base::Time now) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto r = params.GetValue(p);
    // A metric without a value counts as silent, and its time is then not looked at. The limit
    // itself is silent too: with a window of 300, an age of 300 is reported and 299 is not.
    if (!r.found || now.UnixSec() - r.time.UnixSec() >= window) out.push_back(p);
  }
  return out;
}

base::Status DeviceMonitor::Init(std::string_view options, ActionCacheEntry&) {
  DeviceMonitorOptions& o = options_;
  auto st = DecodeOptions(options, [&o](platform::json::Binder& b) {
    BindDataSources(b, "data", &o.data);
    b.Field("isEmail", &o.isEmail)
        .Field("emailList", &o.emailList)
        .Field("isTelegram", &o.isTelegram)
        .Field("token", &o.token)
        .Field("chatIDs", &o.chatIDs);
  });
  // A failed typed decode is not final: the options are read again as a plain map, from which only
  // "EmailList" is taken. The options object is not cleared in between, so whatever the first
  // attempt stored stays.
  if (!st) {
    // The addresses may also come as one comma-separated text under "EmailList".
    auto plain = platform::json::Decode(options);
    if (!plain || !plain->IsMap()) return base::Fail("Error in action configuration");
    const base::ValueMap& obj = *plain->IfMap();
    if (!ListOrCommaText(obj, "EmailList", &o.emailList)) {
      return base::Fail("Error in action configuration - invalid EmailList");
    }
  }
  // These checks follow both ways of decoding. The chat IDs are parsed here once, and Run sends to
  // the parsed list.
  if (o.isTelegram) {
    if (o.token.empty()) return base::Fail("token is required");
    if (o.chatIDs.empty()) return base::Fail("chat ID is required");
    o.chats = ParseChatIDs(o.chatIDs);
  }
  o.paths = MetricPaths(o.data);
  return base::Ok();
}

base::Status DeviceMonitor::Start() {
  // Only Telegram needs preparing. The bot is created under the same token with which Run later
  // asks for it.
  if (!options_.isTelegram) return base::Ok();
  return bot_.Create(options_.token);
}

base::Status DeviceMonitor::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) {
  auto store = Store();
  const std::string name = store ? store->getTrigNameFromID(trig_id) : std::string();
  auto notFound = [&] { return base::Fail(fmt::format("Error in notification action, Trigger id {} not found", trig_id)); };
  // A null store leaves this null as well, so the return below also protects the later calls
  // through store. Silence is judged on this snapshot, not on the params of the firing, which
  // serve only the Telegram text.
  std::shared_ptr<dcParameters> cached = store ? store->getSnapshot(trig_id) : nullptr;
  if (!cached) {
    rlog::Error(kDeviceMonitorRunKey, "Error in notification action {}, data context not available for trigger id {}", entry.Name,
                trig_id);
    return notFound();
  }
  auto trig = store->GetTriggerWithID(trig_id);
  if (!trig) {
    rlog::Error(kDeviceMonitorRunKey, "Error in notification action {}, Trigger {} not found", entry.Name, trig_id);
    return notFound();
  }
  const int64_t window = MonitorWindow(trig->SchedulerConfig);
  // A copy, because the rule's own condition paths are appended for this run and must not pile up
  // in the options.
  std::vector<std::string> paths = options_.paths;
  for (auto& f : store->getFeaturesForTrigger(trig_id)) paths.push_back(std::move(f));
  const std::vector<std::string> silent = expiredMetrics(paths, window, *cached, base::Time::NowUTC());
  if (silent.empty()) return base::Ok();

  if (options_.isEmail && !options_.emailList.empty()) {
    std::string report = formatEmailNotification(trig->Condition, silent, *cached);
    rlog::Trace(5, "rulesengine.notificaitonActionHandler", "Received notificaiton, triggerid {}, Record &{{{} {}}}",
                trig_id, entry.ID, entry.Name);
    msg::MsgPtr m = NewNotificationCommand(trig_id, entry, name, std::move(report), *cached);
    base::ValueList to;
    for (const auto& a : options_.emailList) to.emplace_back(a);
    // The recipients must be set before the message is moved into the send call, after which m no
    // longer holds it.
    m->SetCtx("EmailList", base::Value(std::move(to)));
    rlog::Trace(5, "rulesengine.notificationActionHandler", "Sending message to notification block");
    // A failed mail ends the run here, so Telegram is not tried.
    if (auto st = SendNotificationCommand(std::move(m)); !st) {
      rlog::Error(kDeviceMonitorRunKey, "Error in notification action {}, {}", entry.Name, st.error().Text());
      return st;
    }
  }

  if (options_.isTelegram && !options_.chats.empty()) {
    const std::string text = formatTelegramMcMessage(name, "IsAlive Alert", silent, params);
    // Logs the failure and keeps the original error as the cause of the one returned; both
    // Telegram failures below go through it.
    auto fail = [&](const base::Error& why) {
      base::Error err(fmt::format("failed to send message for action {}, trigger {}: {}", entry.Name, name, why.Text()),
                      why);
      rlog::Error("actionsendtelegram.run", "{}", err.Text());
      return base::Fail(err);
    };
    auto bot = bot_.Get(options_.token);
    if (!bot) return fail(bot.error());
    // The first failed chat ends the run. With three chats and a failure at the second, the first
    // has its message and the third gets none.
    for (int64_t chat : options_.chats) {
      if (auto st = (*bot)->SendMessage(chat, text, "MarkdownV2"); !st) return fail(st.error());
    }
  }
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
