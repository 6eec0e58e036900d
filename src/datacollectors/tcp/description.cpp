/*
 * Describes TCP collector types 1 and 2, which share one maker, so the descriptions differ only in
 * number and name.
 */
#include "datacollectors/tcp/tcp.h"

namespace vaxo::datacollectors::tcp {

namespace {

CollectorPtr maker(const CollectorDeps& deps) { return New(deps); }

}  // namespace

TypeDescription ClientDescription() {
  return {.number = 1, .name = "tcpClient", .make = maker};
}

TypeDescription ServerDescription() {
  return {.number = 2, .name = "tcpServer", .make = maker};
}

}  // namespace vaxo::datacollectors::tcp
