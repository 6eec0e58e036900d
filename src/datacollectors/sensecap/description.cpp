#include "datacollectors/sensecap/sensecap.h"

namespace vaxo::datacollectors::sensecap {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription Description() {
  return {.number = 10, .name = "sensecap", .display_name = "Seeed Studio SenseCAP", .make = maker};
}

}  // namespace vaxo::datacollectors::sensecap
