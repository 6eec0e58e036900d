/*
 * Builds the description record of the HTTP listener type: its number and names, the factory that
 * makes one, the option path that holds a secret, and the function that turns its options into a
 * base URL.
 */
#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"

namespace vaxo::datacollectors::dapi {

namespace {

constexpr std::string_view kSecrets[] = {"controller.options.key"};

// "http://<addr>:<port>", "Any" read as localhost.
std::string listenerAddress(const base::ValueMap& options) {
  std::string addr = OptionText(options, "addr");
  if (addr == "Any") addr = "localhost";
  return fmt::format("http://{}:{}", addr, OptionText(options, "port"));
}

}  // namespace

TypeDescription Description() {
  return {.number = 4, .name = "dataAPI", .display_name = "HTTP Listener", .make = New, .settings_listener = true,
          .secret_paths = kSecrets, .listener_address = listenerAddress};
}

}  // namespace vaxo::datacollectors::dapi
