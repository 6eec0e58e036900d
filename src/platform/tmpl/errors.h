// Error texts of parsing and execution, with the line and column of the failing place. Internal to
// this package.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::tmpl::internal {

// "template: <name>:<line>:<column>: <message>" for the byte offset `at` of `text`. Lines and columns
// count from 1; a column counts characters, not bytes.
base::Error ParseError(std::string_view name, std::string_view text, size_t at, std::string_view message);

// "template: <name>:<line>:<column>: at <source>: <message>", where source is the text of the failing
// action part [begin, end) (shortened when long). With a cause, the cause stays reachable through Is.
base::Error ExecError(std::string_view name, std::string_view text, size_t begin, size_t end,
                      std::string_view message);
base::Error ExecError(std::string_view name, std::string_view text, size_t begin, size_t end,
                      std::string_view message, const base::Error& cause);

}  // namespace vaxo::platform::tmpl::internal
