/*
 * Appends records to one file and moves it aside when the next record would not fit, while a
 * worker thread prunes and compresses the moved copies. Write opens the file on demand; a rotation
 * closes it, then openNew renames it and starts a fresh one. mu_ guards the descriptor and its
 * size, mill_mu_ the request counters. Writers take mill_mu_ while holding mu_, but the worker
 * does not take mu_, so a long compression does not hold up writes.
 */
#include "platform/logfile/logfile.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/logfile/backups.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::logfile {

using base::Fail;
using base::Ok;

namespace {

std::string errnoText(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string BackupName(std::string_view path, base::Time t) {
  internal::NameParts p = internal::SplitName(path);
  std::string stamp = timefmt::Format(t.UTC(), timefmt::kFileStamp);
  size_t slash = path.rfind('/');
  // The folder text is copied from path rather than from p.dir, so "app.log" does not gain a
  // leading "./".
  std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return std::string(head) + p.prefix + stamp + p.ext;
}

File::File(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : chan::SystemClock()) {}

File::~File() {
  std::lock_guard lock(mu_);
  (void)closeLocked();
}

Status File::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const auto incoming = static_cast<int64_t>(data.size());
  if (incoming > options_.max_size) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", incoming, options_.max_size));
  }
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(data.size()); !st) return st;
  }
  // The file may be filled to exactly max_size: with a limit of 100 and 80 bytes present, 20 more
  // fit and 21 cause a rotation.
  if (size_ + incoming > options_.max_size) {
    if (auto st = rotateLocked(); !st) return st;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      // Cut the partial record off again so the file keeps whole records only; when even that fails, close
      // the file so the next write starts from what is on disk.
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) (void)closeLocked();
      return Fail(errnoText("writing", options_.path, err));
    }
    done += static_cast<size_t>(n);
  }
  // The size moves on only after the whole record is written. Until then it marks the end of the
  // last whole record, which is where ftruncate cuts back to.
  size_ += incoming;
  return Ok();
}

Status File::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

Status File::Close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

Status File::closeLocked() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number that may by then
  // belong to another open file.
  fd_ = -1;
  size_ = 0;
  if (::close(fd) != 0 && errno != EINTR) return Fail(errnoText("closing", options_.path, errno));
  return Ok();
}

Status File::openExistingOrNew(size_t incoming) {
  requestMill();
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Fail(errnoText("getting info of log file", options_.path, errno));
  }
  if (st.st_size + static_cast<int64_t>(incoming) > options_.max_size) return rotateLocked();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside by openNew, so that
  // writing can go on in a fresh one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status File::openNew() {
  if (exists(options_.path)) {
    // Two rotations within one millisecond would share a name; the later one moves on to the next free
    // millisecond rather than overwrite the earlier backup.
    base::Time t = clock_.Now();
    std::string backup = BackupName(options_.path, t);
    // A .gz counts as taken too: its plain backup may already be gone, and a second backup of that
    // name would later be compressed over the first.
    for (int i = 0; i < 1000 && (exists(backup) || exists(backup + ".gz")); ++i) {
      t = t.Add(base::Duration::Milliseconds(1));
      backup = BackupName(options_.path, t);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
      return Fail(errnoText("moving log file to backup", options_.path, errno));
    }
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoText("opening new log file", options_.path, errno));
  fd_ = fd;
  size_ = 0;
  return Ok();
}

Status File::rotateLocked() {
  if (auto st = closeLocked(); !st) return st;
  if (auto st = openNew(); !st) return st;
  requestMill();
  return Ok();
}

void File::requestMill() {
  std::lock_guard lock(mill_mu_);
  ++mill_requested_;
  if (!mill_started_) {
    // Compression keeps its state on the heap: a small stack is enough.
    worker_ = chan::Task::Start("logfile-mill", [this](std::stop_token stop) { millLoop(stop); }, chan::kSmallStack);
    mill_started_ = true;
  }
  mill_cv_.notify_all();
}

bool File::WaitIdle(base::Duration bound) {
  std::unique_lock lock(mill_mu_);
  // The request counter is read anew at each check, so requests made during the wait must be
  // served as well. Before the first request this returns true at once.
  return mill_cv_.wait_for(lock, bound.Chrono(), [&] { return mill_done_ >= mill_requested_; });
}

void File::millLoop(std::stop_token stop) {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    // A stop with nothing pending ends the loop. With a request pending the wait still returns
    // true, and one last round runs in which mill deletes but starts no compression.
    if (!mill_cv_.wait(lock, stop, [&] { return mill_done_ < mill_requested_; })) return;
    // Requests that arrive while the lock is released stay above target: if 3 is taken and the
    // counter reaches 5 meanwhile, mill_done_ becomes 3 and one more round covers the other two.
    const uint64_t target = mill_requested_;
    lock.unlock();
    mill(stop);
    lock.lock();
    mill_done_ = target;
    mill_cv_.notify_all();
  }
}

// Failures here are left for the next round: a backup that cannot be compressed or removed now is looked
// at again after the next rotation.
void File::mill(std::stop_token stop) {
  internal::MillPlan plan = internal::PlanMill(internal::ListBackups(options_.path), options_.max_backups,
                                               options_.max_age, clock_.Now(), options_.compress);
  for (const std::string& path : plan.remove) ::unlink(path.c_str());
  for (const std::string& path : plan.compress) {
    if (stop.stop_requested()) return;
    (void)internal::CompressFile(path);
  }
}

}  // namespace vaxo::platform::logfile
