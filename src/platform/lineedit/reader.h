// Plain line reading from a file descriptor, shared by the editor's non-terminal mode, answers and
// passwords. Internal to the package.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace vaxo::platform::lineedit {

// Reads lines from a descriptor through its own buffer. On a terminal in canonical mode every read()
// returns at most one line, so nothing is held back from libedit, which reads the same descriptor.
// Not thread-safe.
class LineReader {
 public:
  enum class Got {
    kLine,     // a line ended by "\n" (the "\n" removed)
    kPartial,  // the last line of the input, which had no "\n"
    kEnd,      // nothing more to read
  };

  void Reset(int fd) {
    fd_ = fd;
    buf_.clear();
  }

  // The next line into *line. Fails with the read error, or with kLineTooLong for a line over
  // kMaxLineBytes, which is skipped whole.
  base::Result<Got> Next(std::string* line);

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vaxo::platform::lineedit
