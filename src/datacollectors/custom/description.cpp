#include "datacollectors/custom/custom.h"

namespace vaxo::datacollectors::custom {

namespace {

CollectorPtr maker(const CollectorDeps&) { return New(); }

}  // namespace

TypeDescription Description() {
  return {.number = 7, .name = "customPlugins", .display_name = "Custom Plug-In", .make = maker,
          .runs_child_processes = true};
}

}  // namespace vaxo::datacollectors::custom
