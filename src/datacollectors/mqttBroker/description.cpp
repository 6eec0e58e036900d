/*
 * Gives the type record by which the server knows the MQTT broker collector, and the helpers that
 * record points to. One helper turns raw option values into an address list for display, the other
 * patches configuration text from an older version. Both work on plain options or text, so neither
 * needs a collector object.
 */
#include <fmt/format.h>

#include "datacollectors/mqttBroker/mqttbroker.h"
#include "platform/json/path.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {

constexpr std::string_view kSecrets[] = {"controller.options.password"};

const Error ErrOneBroker = Error::Sentinel("Error adding datacollector - Only one instance of MQTT Broker is supported.");

std::string hostOrLocal(const std::string& host) {
  return host == "Any" || host == "0.0.0.0" || host.empty() ? std::string("localhost") : host;
}

// Every listener that is on and has a port, "mqtt://localhost:1883, ws://localhost:8080".
std::string listenerAddress(const base::ValueMap& options) {
  struct Listener {
    const char* scheme;
    const char* on;
    const char* host;
    const char* port;
  };
  // The row order is the order of the addresses in the result. The keys must stay the same as
  // those BindController reads.
  static constexpr Listener kListeners[] = {{"mqtt", "isHost", "host", "port"},
                                            {"mqtts", "isTls", "tlsHost", "tlsPort"},
                                            {"ws", "isWS", "wsHost", "wsPort"},
                                            {"wss", "isWSTls", "wsTlsHost", "wsTlsPort"}};
  std::string out;
  for (const Listener& l : kListeners) {
    const std::string port = OptionText(options, l.port);
    // A listener that is on but has no port is left out, so no address ends in a bare colon.
    if (!OptionBool(options, l.on) || port.empty()) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}://{}:{}", l.scheme, hostOrLocal(OptionText(options, l.host)), port);
  }
  return out;
}

// Version 1.9.6 stored brokers without the flag of the TCP listener, which was always on.
std::optional<std::string> upgradeFrom196(const std::string& config) {
  // A failed edit gives nullopt, never a half-changed text.
  auto changed = platform::json::SetPathInText(config, "controller.options.isHost", base::Value(true));
  if (!changed) {
    rlog::Error("datacollectors.Upgrade",
                "Error upgrading mqtt datacollectors - MQTT tcp listener flag will be in disabled state");
    return std::nullopt;
  }
  return *changed;
}

}  // namespace

TypeDescription Description() {
  return {.number = 8,
          .name = "mqttBroker",
          .display_name = "MQTT Broker",
          .make = New,
          .one_instance = ErrOneBroker,
          .secret_paths = kSecrets,
          .listener_address = listenerAddress,
          .upgrade_from_196 = upgradeFrom196};
}

}  // namespace vaxo::datacollectors::mqttbroker
