// A part of an opened file that an answer sends (static.cpp opens it, the connection reads it out).
// Internal to the http package. Read-only after construction: safe to share between threads.
#pragma once

#include <cstdint>

namespace vaxo::platform::http {

class OpenFile {
 public:
  // Takes ownership of the descriptor `fd`; sends `length` bytes from `offset`.
  OpenFile(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
};

}  // namespace vaxo::platform::http
