/*
 * Describes the Modbus collector for the server's type list, with New as its maker.
 */
#include "datacollectors/modbusclient/modbus/modbus.h"

namespace vaxo::datacollectors::modbusclient::modbus {

TypeDescription Description() {
  return {.number = 14, .name = "modbusclient", .display_name = "Modbus Client", .make = New};
}

}  // namespace vaxo::datacollectors::modbusclient::modbus
