/*
 * Gathers the status rows afresh on every call; a slot is called only when it holds a function,
 * because calling an empty std::function throws, while discovery is asked each time.
 */
#include "start/system_status.h"

#include "mdns/mdns.h"

namespace vaxo::start {

StatusSlots& StatusSources() {
  static StatusSlots slots;
  return slots;
}

SystemStatus GetSystemStatus() {
  const StatusSlots& slots = StatusSources();
  SystemStatus status;
  if (slots.Web) status.services.push_back(slots.Web());
  if (slots.MCP) status.services.push_back(slots.MCP());
  status.services.push_back(mdns::GetStatus());
  if (slots.Collectors) status.collectors = slots.Collectors();
  return status;
}

}  // namespace vaxo::start
