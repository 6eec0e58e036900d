/*
 * Describes two collectors to the rest of the program, openLogSerial and serial, which share one
 * factory, New.
 */
#include "datacollectors/serial/serial.h"

namespace vaxo::datacollectors::serial {

TypeDescription OpenLogDescription() {
  return {.number = 11, .name = "openLogSerial", .display_name = "SparkFun OpenLog Serial", .make = New};
}

TypeDescription Description() {
  return {.number = 12, .name = "serial", .display_name = "Serial", .make = New};
}

}  // namespace vaxo::datacollectors::serial
