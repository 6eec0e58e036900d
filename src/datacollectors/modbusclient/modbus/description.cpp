#include "datacollectors/modbusclient/modbus/modbus.h"

namespace vaxo::datacollectors::modbusclient::modbus {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription Description() {
  return {.number = 14, .name = "modbusclient", .display_name = "Modbus Client", .make = maker};
}

}  // namespace vaxo::datacollectors::modbusclient::modbus
