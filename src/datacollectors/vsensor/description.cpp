/*
 * Supplies the type-list entry that ties type number 9 to its maker New.
 */
#include "datacollectors/vsensor/vsensor.h"

namespace vaxo::datacollectors::vsensor {

TypeDescription Description() {
  return {.number = 9, .name = "vSensor", .display_name = "Virtual Sensor", .make = New};
}

}  // namespace vaxo::datacollectors::vsensor
