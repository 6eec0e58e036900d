/*
 * Describes the LabJack collector for the server's type list, with New as its maker.
 */
#include "datacollectors/modbusclient/labjack/labjack.h"

namespace vaxo::datacollectors::modbusclient::labjack {

TypeDescription Description() {
  return {.number = 15, .name = "labjackclient", .display_name = "Labjack Client", .make = New};
}

}  // namespace vaxo::datacollectors::modbusclient::labjack
