#include "datacollectors/serial/serial.h"

namespace vaxo::datacollectors::serial {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription OpenLogDescription() {
  return {.number = 11, .name = "openLogSerial", .display_name = "SparkFun OpenLog Serial", .make = maker};
}

TypeDescription Description() {
  return {.number = 12, .name = "serial", .display_name = "Serial", .make = maker};
}

}  // namespace vaxo::datacollectors::serial
