/*
 * Returns the fixed description of the custom plug-in collector, with New as its maker.
 */
#include "datacollectors/custom/custom.h"

namespace vaxo::datacollectors::custom {

TypeDescription Description() {
  return {.number = 7, .name = "customPlugins", .display_name = "Custom Plug-In", .make = New,
          .runs_child_processes = true};
}

}  // namespace vaxo::datacollectors::custom
