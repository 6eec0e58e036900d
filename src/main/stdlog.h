// The entry's own log lines: the date and time, a blank and the text, on standard output; a fatal line
// ends the program with status 1 after it is written (within utils::CatchFatal it unwinds to it).
#pragma once

#include <string_view>

namespace vaxo::mainentry {

void StdLog(std::string_view text);
[[noreturn]] void StdFatal(std::string_view text);

}  // namespace vaxo::mainentry
