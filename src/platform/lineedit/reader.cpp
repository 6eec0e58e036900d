#include "platform/lineedit/reader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/lineedit/lineedit.h"

namespace vaxo::platform::lineedit {

base::Result<LineReader::Got> LineReader::Next(std::string* line) {
  bool skipping = false;  // inside a line that is over the limit
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (skipping || nl > kMaxLineBytes) {
        buf_.erase(0, nl + 1);
        return std::unexpected(kLineTooLong);
      }
      line->assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      return Got::kLine;
    }
    if (buf_.size() > kMaxLineBytes) {
      skipping = true;
      buf_.clear();
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    if (n == 0) {
      // End of input. Not remembered: on a terminal, Ctrl-D ends one read and typing may go on.
      if (skipping) return std::unexpected(kLineTooLong);
      if (buf_.empty()) return Got::kEnd;
      line->swap(buf_);
      buf_.clear();
      return Got::kPartial;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vaxo::platform::lineedit
