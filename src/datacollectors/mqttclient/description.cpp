/*
 * Describes collector type 13 for the server's type list, tying together its maker, its
 * configuration schema and the option path holding a secret.
 */
#include "datacollectors/mqttclient/mqttclient.h"

namespace vaxo::datacollectors::mqttclient {

namespace {

constexpr std::string_view kSecrets[] = {"controller.options.password"};

}  // namespace

TypeDescription Description() {
  return {.number = 13, .name = "mqttclient", .display_name = "MQTT Client", .make = New, .stored_disabled = true,
          .secret_paths = kSecrets, .config_schema = GetSchema()};
}

}  // namespace vaxo::datacollectors::mqttclient
