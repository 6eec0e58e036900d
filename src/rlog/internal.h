// Shared between the files of the logging facility; not for other packages.
#pragma once

#include <string_view>

namespace vaxo::rlog::internal {

// The console flag of the last Initialize.
bool ConsoleOn();

// Hands one JSON error-log line to its slot, when one is set.
void WriteErrorLog(std::string_view jsonLine);

}  // namespace vaxo::rlog::internal
