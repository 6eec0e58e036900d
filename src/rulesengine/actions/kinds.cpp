/*
 * Maps each action kind's number to a factory, so the rule store can make actions without knowing
 * their classes. A factory returns a new, not yet initialised object; its options are decoded
 * later by Init. Kinds that need the queues or the cache receive the deps in their constructor,
 * the others are default-constructed.
 */
#include "rulesengine/actions/kinds.h"

#include <memory>
#include <string_view>
#include <vector>

#include "rulesengine/actions/devices.h"
#include "rulesengine/actions/metrics.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/actions/report.h"

namespace vaxo::rulesengine::actions {

namespace {

// Ignores the deps but takes them, so that both templates fit the same factory column.
template <typename T>
std::shared_ptr<ActionFunc> make(const ActionDeps&) {
  return std::make_shared<T>();
}

// Kinds that hand data on or read the cache are made over the store's deps.
template <typename T>
std::shared_ptr<ActionFunc> makeOver(const ActionDeps& deps) {
  return std::make_shared<T>(deps);
}

// The Telegram bot token.
constexpr std::string_view kBotToken[] = {"token"};

}  // namespace

ActionKinds Kinds() {
  // Built on the first call, which the language makes thread-safe.
  static const std::vector<ActionKind> kKinds = {
      {kKindNotification, "Notification", make<Notification>},
      {kKindPlugin, "Plugin", makeOver<Plugin>},
      {kKindSendTelegram, "SendTelegram", make<SendTelegram>, kBotToken},
      {kKindDeviceMonitor, "DeviceMonitor", make<DeviceMonitor>, kBotToken},
      {kKindSetMetric, "SetMetric", makeOver<SetMetric>},
      {kKindModbusClient, "ModbusClient", makeOver<ModbusClient>},
      {kKindLabJackClient, "LabJackClient", makeOver<LabJackClient>},
      {kKindReportCSV, "Report", make<Report>},
      {kKindReportHTML, "Report", make<Report>},
      {kKindCountNodes, "CountNodes", makeOver<CountNodes>, {}, true},
      {kKindCountEvents, "CountEvents", makeOver<CountEvents>, {}, true},
  };
  return kKinds;
}

}  // namespace vaxo::rulesengine::actions
