#include "datacollectors/vsensor/vsensor.h"

namespace vaxo::datacollectors::vsensor {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription Description() {
  return {.number = 9, .name = "vSensor", .display_name = "Virtual Sensor", .make = maker};
}

}  // namespace vaxo::datacollectors::vsensor
