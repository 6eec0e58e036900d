/*
 * Prints time-stamped lines on standard output and flushes each at once, so it is not lost if the
 * program ends abruptly. StdFatal does not exit; its caller must pass the status on.
 */
#include "main/stdlog.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::mainentry {

void StdLog(std::string_view text) {
  std::string line = platform::timefmt::Format(platform::base::Time::Now(), "2006/01/02 15:04:05");
  line += ' ';
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int StdFatal(std::string_view text) {
  StdLog(text);
  return 1;
}

}  // namespace vaxo::mainentry
