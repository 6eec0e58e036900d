// What the package's files share. Internal to devicemgr.
#pragma once

#include <string_view>

namespace vaxo::devicemgr::internal {

// The rules every created or saved device body must pass (other keys are allowed), embedded from
// device.schema.json.
std::string_view DeviceSchema();

}  // namespace vaxo::devicemgr::internal
