/*
 * Keeps a second server from starting by way of a process identifier stored in a file.
 * WriteLockFile stores it; IsRunning reads it back and believes it only after checking the process
 * under /proc, because the file outlives its writer and the system reuses identifiers. A failure
 * while checking counts as "not running", so a stale or damaged file does not block a start. The
 * check and the write are separate steps, with the check meant to come first: after the write the
 * file names the caller itself.
 */
#include "main/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vaxo::mainentry {

namespace fs = std::filesystem;

namespace {

// `ok` tells an unreadable file from an empty one, as both give an empty string. The stream is
// read to its end instead of by file size, since files under /proc report a size of 0.
std::string ReadSmallFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *ok = false;
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  *ok = true;
  return ss.str();
}

std::string SelfName() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

// The name the system reports for a process: its comm, which the kernel cuts to 15 bytes; a name of
// that length is completed from the process's executable path when it can be read.
std::string ProcessName(long pid) {
  bool ok = false;
  std::string comm = ReadSmallFile(fmt::format("/proc/{}/comm", pid), &ok);
  if (!ok) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // At 15 bytes the name may have been cut. If the executable link cannot be read, the short form
  // is still returned.
  if (comm.size() >= 15) {
    std::error_code ec;
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec) return exe.filename().string();
  }
  return comm;
}

bool ProcessAlive(long pid) {
  bool ok = false;
  std::string stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid), &ok);
  if (!ok) return false;
  // The state follows the parenthesised name, which may itself hold blanks and parentheses.
  auto close = stat.rfind(')');
  // In "42 (a) b) S 1" the last ')' is followed by a blank and then the state, hence close + 2.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

std::string LockFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (fs::path(dir) / "vaxo.lock").string();
}

bool IsRunning(const std::string& lock_path, long* found_pid) {
  bool ok = false;
  std::string content = ReadSmallFile(lock_path, &ok);
  if (!ok || content.empty()) return false;
  long pid = 0;
  auto [ptr, ec] = std::from_chars(content.data(), content.data() + content.size(), pid);
  // The number must fill the whole file: for "123\n" from_chars stops at the line end, ptr falls
  // short of the end and the content is refused.
  if (ec != std::errc() || ptr != content.data() + content.size() || pid <= 0) return false;
  if (!ProcessAlive(pid)) return false;
  std::string self = SelfName();
  // A live process is not enough: after a crash or a reboot the identifier may belong to an
  // unrelated program, so the names must match as well.
  if (self.empty() || ProcessName(pid) != self) return false;
  if (found_pid != nullptr) *found_pid = pid;
  return true;
}

platform::base::Status WriteLockFile(const std::string& lock_path) {
  // O_TRUNC matters when the old number was longer: writing "99" over "12345" without it would
  // leave "99345".
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return platform::base::Fail(fmt::format("open {}: {}", lock_path, std::strerror(errno)));
  std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(fd, pid.data(), pid.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  // A short write is a failure too, because a cut number would name another process.
  if (n != static_cast<ssize_t>(pid.size())) {
    return platform::base::Fail(fmt::format("write {}: {}", lock_path, std::strerror(err)));
  }
  return platform::base::Ok();
}

}  // namespace vaxo::mainentry
