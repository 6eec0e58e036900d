#include "datacollectors/modbusclient/labjack/labjack.h"

namespace vaxo::datacollectors::modbusclient::labjack {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription Description() {
  return {.number = 15, .name = "labjackclient", .display_name = "Labjack Client", .make = maker};
}

}  // namespace vaxo::datacollectors::modbusclient::labjack
