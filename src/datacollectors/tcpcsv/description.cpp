/*
 * Describes collector type 6, tcpCSV, to its users: New as the factory, and a listener address
 * formatted from the options as addr:port.
 */
#include <fmt/format.h>

#include "datacollectors/tcpcsv/tcpcsv.h"

namespace vaxo::datacollectors::tcpcsv {

namespace {

std::string listenerAddress(const base::ValueMap& options) {
  return fmt::format("{}:{}", OptionText(options, "addr"), OptionText(options, "port"));
}

}  // namespace

TypeDescription Description() {
  return {.number = 6, .name = "tcpCSV", .display_name = "TCP CSV", .make = New, .listener_address = listenerAddress};
}

}  // namespace vaxo::datacollectors::tcpcsv
