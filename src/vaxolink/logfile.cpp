/*
 * Appends log lines to one file, moves that file aside under a UTC time stamp when the next line
 * would not fit, and leaves compressing and pruning to a second thread. Write opens the file on
 * demand. OpenNew does the renaming and creating, and Kick wakes MillLoop, which runs Mill. The
 * two threads signal each other through flags guarded by millMu_. Mill finds its work by listing
 * the directory and parsing the stamps in the names, so files left by earlier runs are handled
 * too.
 */
#include "vaxolink/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <vector>

namespace vaxolink {
namespace {

constexpr uint64_t kMegabyte = 1048576;
// Only the length, the separators and the digit positions matter to ParseStamp; the digits
// themselves are never compared.
constexpr std::string_view kStampLayoutExample = "2006-01-02T15-04-05.000";

struct NameParts {
  std::string dir, prefix, ext;  // dir ends with '/' (or is empty)
};

// "logs/app.log" gives dir "logs/", prefix "app-" and ext ".log". The dot is looked for in the
// base name alone, so one in a directory name does not count.
NameParts Split(const std::string& path) {
  NameParts p;
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

int64_t NowMillisUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1500 ms gives "1970-01-01T00-00-01.500". The layout must stay in step with kStampLayoutExample,
// or Mill would no longer recognise the files that OpenNew names.
std::string Stamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The time in a rotated file's stamp, in UTC milliseconds; false when it is not a stamp.
bool ParseStamp(std::string_view s, int64_t& ms) {
  if (s.size() != kStampLayoutExample.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = kStampLayoutExample[i];
    bool digit = want >= '0' && want <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  ms = static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

// Creates each parent in turn: "/var/log/" tries "/var", "/var/log" and "/var/log/". Starting at 1
// keeps a leading slash from giving an empty path, and a directory that already exists counts as
// success.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// gzip `from` into `from`.gz (same permissions), then remove `from`; a failed attempt leaves no .gz.
void Compress(const std::string& from) {
  std::string to = from + ".gz";
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 is the end of the file and a success; a negative one fails the whole attempt.
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, buf.data(), static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  // gzclose flushes the last data and closes `out` too, so its result decides whether the source
  // may be removed. It stands before `ok` in the condition so that it runs after a failure as
  // well.
  if (gz) ok = gzclose(gz) == Z_OK && ok;
  else ::close(out);
  ::close(in);
  if (ok) {
    ::unlink(from.c_str());
  } else {
    ::unlink(to.c_str());
  }
}

}  // namespace

// A size of zero or less means 100 MB, and one too large to express in bytes is capped at
// UINT64_MAX instead of wrapping to a small limit.
RotatingFile::RotatingFile(std::string path, int64_t maxSizeMB, int64_t maxBackups, int64_t maxAgeDays)
    : path_(std::move(path)),
      maxBytes_(maxSizeMB <= 0 ? 100 * kMegabyte
                               : (static_cast<uint64_t>(maxSizeMB) > UINT64_MAX / kMegabyte
                                      ? UINT64_MAX
                                      : static_cast<uint64_t>(maxSizeMB) * kMegabyte)),
      maxBackups_(maxBackups),
      maxAgeDays_(maxAgeDays) {}

RotatingFile::~RotatingFile() {
  {
    // stop_ is set under the lock so that MillLoop cannot miss it between testing its condition
    // and going to sleep. The join then waits for a running Mill to finish, while a pass that is
    // still pending is dropped.
    std::lock_guard lk(millMu_);
    stop_ = true;
  }
  millCv_.notify_all();
  if (millThread_.joinable()) millThread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view line) {
  if (line.size() > maxBytes_) return;
  if (fd_ < 0 && !OpenExistingOrNew(line.size())) return;
  // With a limit of 100, a size_ of 90 and a line of 10 still fits; a line of 11 rotates first.
  if (size_ + line.size() > maxBytes_ && !Rotate()) return;
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the line, so size_ grows by what was really written and the
    // loop goes on with the rest.
    size_ += static_cast<uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
}

bool RotatingFile::OpenExistingOrNew(size_t writeLen) {
  // Mills on opening as well, so leftovers are handled even if this run never rotates.
  Kick();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return OpenNew();
  if (static_cast<uint64_t>(st.st_size) + writeLen > maxBytes_) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside by OpenNew.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool RotatingFile::OpenNew() {
  NameParts parts = Split(path_);
  if (!MakeDirs(parts.dir)) return false;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    // Two rotations within one millisecond must not overwrite each other: the later one takes the next
    // free stamp.
    int64_t ms = NowMillisUTC();
    std::string rotated;
    for (int i = 0; i < 1000; ++i, ++ms) {
      rotated = parts.dir + parts.prefix + Stamp(ms) + parts.ext;
      struct stat taken;
      // The .gz name is tested too, because the plain file may already have been compressed and
      // removed.
      if (::stat(rotated.c_str(), &taken) != 0 && ::stat((rotated + ".gz").c_str(), &taken) != 0) break;
    }
    if (::rename(path_.c_str(), rotated.c_str()) != 0) return false;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before OpenNew can fail, so that the next Write tries to open again instead of using
    // a closed descriptor.
    fd_ = -1;
  }
  if (!OpenNew()) return false;
  Kick();
  return true;
}

void RotatingFile::Kick() {
  std::lock_guard lk(millMu_);
  millPending_ = true;
  // The thread starts at the first kick. It holds `this`, so the object must stay in place until
  // the destructor has joined it.
  if (!millThread_.joinable()) millThread_ = std::thread([this] { MillLoop(); });
  millCv_.notify_all();
}

void RotatingFile::MillLoop() {
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return stop_ || millPending_; });
    if (stop_) return;
    // Cleared before Mill runs: a kick that arrives during the pass sets it again and causes
    // another pass. Several kicks before a pass fold into one.
    millPending_ = false;
    millBusy_ = true;
    // Mill runs unlocked so that Kick, and with it Write, does not wait for compression.
    lk.unlock();
    Mill();
    lk.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

bool RotatingFile::WaitMillIdle(int ms) {
  std::unique_lock lk(millMu_);
  return millCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !millPending_ && !millBusy_; });
}

void RotatingFile::Mill() {
  NameParts parts = Split(path_);
  std::string dirName = parts.dir.empty() ? "." : parts.dir;
  DIR* dir = ::opendir(dirName.c_str());
  if (!dir) return;
  struct Rotated {
    std::string name;
    int64_t ms;
    bool gz;
  };
  std::vector<Rotated> files;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(parts.prefix)) continue;
    std::string_view rest = name.substr(parts.prefix.size());
    bool gz = false;
    // The .gz ending is tested first because an empty ext would make the plain test match every
    // name.
    if (rest.ends_with(parts.ext + ".gz")) {
      gz = true;
      rest.remove_suffix(parts.ext.size() + 3);
    } else if (rest.ends_with(parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    int64_t ms;
    // Drops other files that share the prefix, such as "app-notes.log" beside "app.log".
    if (ParseStamp(rest, ms)) files.push_back({std::string(name), ms, gz});
  }
  ::closedir(dir);
  // Newest first, so the count below keeps the most recent backups.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) { return a.ms > b.ms; });

  std::vector<Rotated> keep;
  std::vector<Rotated> remove;
  if (maxBackups_ > 0) {
    // A plain file and its compressed copy (left by an interrupted run) count once.
    std::vector<std::string> seen;
    for (auto& f : files) {
      std::string key = f.gz ? f.name.substr(0, f.name.size() - 3) : f.name;
      bool counted = std::find(seen.begin(), seen.end(), key) != seen.end();
      if (!counted) seen.push_back(key);
      // With a limit of 2 and stamps C, B and A from new to old, C and B are kept and A is
      // removed. A second form of B finds its key already in `seen` and does not use up a place.
      if (static_cast<int64_t>(seen.size()) > maxBackups_) remove.push_back(f);
      else keep.push_back(f);
    }
  } else {
    keep = files;
  }
  // Zero or less turns the age limit off, and so does a million days or more, which keeps the
  // product below well inside 64 bits.
  if (maxAgeDays_ > 0 && maxAgeDays_ < 1000000) {
    int64_t cutoff = NowMillisUTC() - maxAgeDays_ * 24 * 3600 * 1000;
    std::vector<Rotated> younger;
    for (auto& f : keep) (f.ms < cutoff ? remove : younger).push_back(f);
    keep = std::move(younger);
  }
  for (auto& f : remove) ::unlink((parts.dir + f.name).c_str());
  for (auto& f : keep) {
    // A .gz beside a plain file is what an interrupted run left: it is written anew.
    if (!f.gz) Compress(parts.dir + f.name);
  }
}

}  // namespace vaxolink
