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

template <typename T>
std::shared_ptr<ActionFunc> make() {
  return std::make_shared<T>();
}

// The Telegram bot token.
constexpr std::string_view kBotToken[] = {"token"};

}  // namespace

ActionKinds Kinds() {
  static const std::vector<ActionKind> kKinds = {
      {kKindNotification, "Notification", make<Notification>},
      {kKindPlugin, "Plugin", make<Plugin>},
      {kKindSendTelegram, "SendTelegram", make<SendTelegram>, kBotToken},
      {kKindDeviceMonitor, "DeviceMonitor", make<DeviceMonitor>, kBotToken},
      {kKindSetMetric, "SetMetric", make<SetMetric>},
      {kKindModbusClient, "ModbusClient", make<ModbusClient>},
      {kKindLabJackClient, "LabJackClient", make<LabJackClient>},
      {kKindReportCSV, "Report", make<Report>},
      {kKindReportHTML, "Report", make<Report>},
      {kKindCountNodes, "CountNodes", make<CountNodes>, {}, true},
      {kKindCountEvents, "CountEvents", make<CountEvents>, {}, true},
  };
  return kKinds;
}

}  // namespace vaxo::rulesengine::actions
