// The reply envelope several REST handlers answer with:
//   {"status": ..., "message": ..., "data": ..., "error": {"code": ..., "message": ..., "details": ...}}
// Members marked "left out when empty" are not written when empty.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::utils {

struct APIError {
  std::string Code;
  std::string Message;
  platform::base::Value Details;  // left out when empty
};

struct APIResponse {
  std::string Status;              // always written
  std::string Message;             // left out when empty
  platform::base::Value Data;      // left out when empty
  std::optional<APIError> Error;   // left out when absent

  // The JSON text; fails only when a value cannot be encoded (a NaN number, say).
  platform::base::Result<std::string> ToJSON() const;
};

}  // namespace vaxo::utils
