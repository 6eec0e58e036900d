// The entry's own log lines: the date and time, a blank and the text, on standard output. A fatal line
// gives the exit status for its caller to end the program with.
#pragma once

#include <string_view>

namespace vaxo::mainentry {

void StdLog(std::string_view text);
// Writes the line and gives 1.
[[nodiscard]] int StdFatal(std::string_view text);

}  // namespace vaxo::mainentry
