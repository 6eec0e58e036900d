// Shared by the package's handlers; not part of its interface.
#pragma once

#include <string_view>

#include "platform/http/message.h"

namespace vaxo::metricapi {

// The package's failure answer: the status with {"status":"error","error":<message>}.
platform::http::Response errorAnswer(int status, std::string_view message);

}  // namespace vaxo::metricapi
