#include "datacollectors/sensecap/sensecap.h"

namespace vaxo::datacollectors::sensecap {

TypeDescription Description() {
  return {.number = 10, .name = "sensecap", .display_name = "Seeed Studio SenseCAP", .make = New};
}

}  // namespace vaxo::datacollectors::sensecap
