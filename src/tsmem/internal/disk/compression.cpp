#include "tsmem/internal/disk/compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tsmem/internal/disk/gzip.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/internal/disk/logger.h"
#include "tsmem/internal/disk/treewalk.h"

namespace vaxo::tsmem::internal::disk {

namespace {

constexpr uint32_t kTempPerm = 0666;
constexpr size_t kCopyBuffer = 32768;
constexpr int kRemoveAttempts = 5;
constexpr base::Duration kRemoveBackoff = base::Duration::Milliseconds(50);

base::Error PathErr(std::string_view op, std::string_view path, int errnum) {
  base::Error cause = ErrnoError(errnum);
  return base::Error(fmt::format("{} {}: {}", op, path, cause.Text()), cause);
}

int64_t MTimeMilli(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A file descriptor closed on every path out.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What a plain file beside a compressed copy holds that the copy lacks. The copy's last members may
// already hold the plain file's beginning: a file that got lines after its hour was compressed is
// joined to the copy as a further member, and when it gets more lines before it could be removed, only
// those are joined the next time.
struct besidePlan {
  bool nothingNew = false;  // every byte of the plain file is in the copy
  int64_t joined = 0;       // the plain file's first bytes that the copy ends with already
  int64_t plainSize = 0;    // the plain bytes compared, when nothingNew
};

// Reads up to n bytes, looping over short reads; fewer only at the end.
size_t ReadFull(hourFileReader& r, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = r.Read(dst + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

base::Result<besidePlan> PlanBesideCopy(const std::string& plain, const std::string& gz) {
  std::unique_ptr<char[]> a(new char[kCopyBuffer]), b(new char[kCopyBuffer]);
  std::vector<int64_t> starts;
  int64_t total = 0;
  {
    auto g = hourFileReader::Open(gz, true);
    if (!g) return base::Fail(g.error());
    while (size_t n = (*g)->Read(b.get(), kCopyBuffer)) total += static_cast<int64_t>(n);
    if ((*g)->Err()) return base::Fail(*(*g)->Err());
    starts = (*g)->MemberStarts();
  }
  // From the longest tail of the copy to the shortest: the first member start from which the copy and
  // the plain file agree until one of them ends.
  for (int64_t start : starts) {
    auto g = hourFileReader::Open(gz, true);
    if (!g) return base::Fail(g.error());
    auto p = hourFileReader::Open(plain, false);
    if (!p) return base::Fail(p.error());
    for (int64_t skip = start; skip > 0;) {
      size_t n = (*g)->Read(b.get(), static_cast<size_t>(std::min<int64_t>(skip, kCopyBuffer)));
      if (n == 0) return base::Fail((*g)->Err() ? *(*g)->Err() : ErrGzipTruncated);
      skip -= static_cast<int64_t>(n);
    }
    int64_t compared = 0;
    for (;;) {
      const size_t na = ReadFull(**p, a.get(), kCopyBuffer);
      if ((*p)->Err()) return base::Fail(*(*p)->Err());
      if (na == 0) return besidePlan{true, 0, compared};  // the plain file is all in the copy
      const size_t nb = ReadFull(**g, b.get(), na);
      if ((*g)->Err()) return base::Fail(*(*g)->Err());
      if (std::memcmp(a.get(), b.get(), nb) != 0) break;  // not from here
      compared += static_cast<int64_t>(na);
      if (nb < na) return besidePlan{false, total - start, 0};  // the copy ends with the plain file's beginning
    }
  }
  return besidePlan{false, 0, 0};
}

}  // namespace

CompressionManager::CompressionManager(std::string base_dir, std::shared_ptr<DynamicConfig> config,
                                       std::shared_ptr<Log> log, Logger* writer, TimeSource time,
                                       std::shared_ptr<FileSystem> fs)
    : baseDir_(trimDir(std::move(base_dir))),
      config_(std::move(config)),
      errorLog_(log ? std::move(log) : DefaultLog()),
      writer_(writer),
      time_(time),
      fs_(fs ? std::move(fs) : OSFileSystem()) {}

CompressionManager::~CompressionManager() { Stop(); }

std::unique_ptr<CompressionManager> NewCompressionManager(Logger& writer) {
  return std::make_unique<CompressionManager>(writer.BaseDir(), writer.Dynamic(), writer.ErrorLog(), &writer,
                                              writer.Time(), writer.Files());
}

void CompressionManager::Start() {
  // A periodic job on the clock's timers, run by the background pool: no thread waits between passes.
  task_ = chan::Periodic::Start(time_.Timers(), base::Duration{}, kCheckInterval,
                                [this](std::stop_token) { (void)RunOnce(); }, &chan::BackgroundPool());
}

void CompressionManager::Stop() { task_.Stop(); }

CompressionStats CompressionManager::Stats() const {
  std::lock_guard lock(mu_);
  CompressionStats s{filesCompressed_, bytesOriginal_, bytesCompressed_, 0};
  if (bytesOriginal_ > 0) s.CompressionRatio = static_cast<double>(bytesCompressed_) / static_cast<double>(bytesOriginal_);
  return s;
}

base::Status CompressionManager::RunOnce() {
  if (!config_->CompressionEnabled()) return base::Ok();
  std::lock_guard pass(passMu_);
  compressOldFiles();
  return base::Ok();
}

void CompressionManager::compressOldFiles() {
  const int64_t now = time_.NowMilli();
  const int64_t cutoff = now - config_->CompressionAge().Milli();
  walk(baseDir_, 0, now, cutoff);
}

void CompressionManager::walk(const std::string& dir, int depth, int64_t now_ms, int64_t cutoff_ms) {
  std::vector<dirEntry> entries = listDir(dir);
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const dirEntry& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.isDir) {
      // Only year folders at the top: the legacy and archive trees are someone else's.
      if (depth == 0 && (e.name.size() != 4 || (e.name[0] != '1' && e.name[0] != '2'))) continue;
      walk(path, depth + 1, now_ms, cutoff_ms);
    } else if (e.name.ends_with(".csv")) {
      handleCandidate(path, now_ms, cutoff_ms);
    }
  }
}

void CompressionManager::handleCandidate(const std::string& path, int64_t now_ms, int64_t cutoff_ms) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int64_t mtime = MTimeMilli(st);
  if (mtime > cutoff_ms) return;
  // The writer takes lines up to an hour and the jitter window after a file's hour began.
  if (now_ms - mtime < kHourMillis + config_->JitterWindow().Milli()) return;

  struct stat gz;
  if (::stat((path + ".gz").c_str(), &gz) == 0 && gz.st_size > 0) {
    handleBesideCopy(path);
    return;
  }
  if (auto c = compressFile(path); !c) {
    errorLog_->Warn("failed to compress file", {{"path", path}, {"error", c.error().Text()}});
  }
}

void CompressionManager::evict(const std::string& path) {
  if (writer_ != nullptr) writer_->EvictWriter(path);
}

void CompressionManager::handleBesideCopy(const std::string& path) {
  evict(path);
  auto plan = PlanBesideCopy(path, path + ".gz");
  if (!plan) {
    errorLog_->Warn("failed to compress file", {{"path", path}, {"error", plan.error().Text()}});
    return;
  }
  if (!plan->nothingNew) {
    if (auto c = joinToCopy(path, plan->joined); !c) {
      errorLog_->Warn("failed to compress file", {{"path", path}, {"error", c.error().Text()}});
    }
    return;
  }
  // A left-over: it is removed only while it still holds just what was compared.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_size != plan->plainSize) return;  // grown: the next pass looks again
  auto r = removeIfUnchanged(path, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), plan->plainSize});
  if (!r) {
    errorLog_->Warn("orphan csv still locked; will retry next pass", {{"path", path}, {"error", r.error().Text()}});
  }
}

base::Status CompressionManager::writeCopy(const std::string& gz, const std::function<base::Status(File&)>& fill,
                                           int64_t* compressed) {
  const std::string tmp = gz + ".tmp";
  auto out = fs_->Create(tmp, kTempPerm);
  if (!out) return base::Fail(base::Error::Wrap("create temp", out.error()));
  auto fail = [&](std::string_view what, const base::Error& e) {
    (void)(*out)->Close();
    (void)fs_->Remove(tmp);
    return base::Fail(base::Error::Wrap(what, e));
  };
  if (auto st = fill(**out); !st) {
    (void)(*out)->Close();
    (void)fs_->Remove(tmp);
    return st;
  }
  // Forced to storage before it replaces anything, so that a power cut cannot leave a torn copy as
  // the only one.
  if (auto st = (*out)->Sync(); !st) return fail("sync temp", st.error());
  auto size = (*out)->Size();
  if (!size) return fail("stat temp", size.error());
  if (auto st = (*out)->Close(); !st) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Error::Wrap("close temp", st.error()));
  }
  if (auto st = fs_->Rename(tmp, gz); !st) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Error::Wrap("rename", st.error()));
  }
  if (auto st = fs_->SyncDir(DirOf(gz)); !st) return base::Fail(base::Error::Wrap("sync folder", st.error()));
  *compressed = *size;
  return base::Ok();
}

base::Status CompressionManager::compressFile(const std::string& path) {
  evict(path);
  fdCloser src;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return base::Fail(base::Error::Wrap("open source", PathErr("open", path, errno)));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) return base::Fail(base::Error::Wrap("stat source", PathErr("stat", path, errno)));

  int64_t copied = 0;
  int64_t compressed = 0;
  auto status = writeCopy(path + ".gz", [&](File& out) -> base::Status {
    auto gz = gzipWriter::New(out, kLevel);
    if (!gz) return base::Fail(base::Error::Wrap("create gzip writer", gz.error()));
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
      ssize_t n = ::read(src.fd, buf.get(), kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::Wrap("compress", PathErr("read", path, errno)));
      if (n == 0) break;
      if (auto w = (*gz)->Write(std::string_view(buf.get(), static_cast<size_t>(n))); !w) {
        return base::Fail(base::Error::Wrap("compress", w.error()));
      }
      copied += n;
    }
    if (auto f = (*gz)->Finish(); !f) return base::Fail(base::Error::Wrap("close gzip", f.error()));
    return base::Ok();
  }, &compressed);
  if (!status) return status;

  const fileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), copied};
  ::close(src.fd);
  src.fd = -1;
  if (auto r = removeIfUnchanged(path, id); !r) {
    errorLog_->Warn("failed to remove original after compression", {{"path", path}, {"error", r.error().Text()}});
  }
  count(path, static_cast<int64_t>(st.st_size), compressed);
  return base::Ok();
}

base::Status CompressionManager::joinToCopy(const std::string& path, int64_t skip) {
  const std::string gz_path = path + ".gz";
  fdCloser src;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return base::Fail(base::Error::Wrap("open source", PathErr("open", path, errno)));
  struct stat st;
  if (::fstat(src.fd, &st) != 0) return base::Fail(base::Error::Wrap("stat source", PathErr("stat", path, errno)));
  if (skip > 0 && ::lseek(src.fd, static_cast<off_t>(skip), SEEK_SET) < 0) {
    return base::Fail(base::Error::Wrap("compress", PathErr("seek", path, errno)));
  }
  fdCloser old;
  old.fd = ::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old.fd < 0) return base::Fail(base::Error::Wrap("open source", PathErr("open", gz_path, errno)));

  int64_t copied = 0;
  int64_t compressed = 0;
  auto status = writeCopy(gz_path, [&](File& out) -> base::Status {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    // The copy as it is, then the plain file's lines as a further member.
    for (;;) {
      ssize_t n = ::read(old.fd, buf.get(), kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::Wrap("compress", PathErr("read", gz_path, errno)));
      if (n == 0) break;
      if (auto w = out.Write(std::string_view(buf.get(), static_cast<size_t>(n))); !w.status) {
        return base::Fail(base::Error::Wrap("compress", w.status.error()));
      }
    }
    auto gz = gzipWriter::New(out, kLevel);
    if (!gz) return base::Fail(base::Error::Wrap("create gzip writer", gz.error()));
    for (;;) {
      ssize_t n = ::read(src.fd, buf.get(), kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::Wrap("compress", PathErr("read", path, errno)));
      if (n == 0) break;
      if (auto w = (*gz)->Write(std::string_view(buf.get(), static_cast<size_t>(n))); !w) {
        return base::Fail(base::Error::Wrap("compress", w.error()));
      }
      copied += n;
    }
    if (auto f = (*gz)->Finish(); !f) return base::Fail(base::Error::Wrap("close gzip", f.error()));
    return base::Ok();
  }, &compressed);
  if (!status) return status;

  const fileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), skip + copied};
  ::close(src.fd);
  src.fd = -1;
  if (auto r = removeIfUnchanged(path, id); !r) {
    errorLog_->Warn("failed to remove original after compression", {{"path", path}, {"error", r.error().Text()}});
  }
  count(path, copied, compressed);
  return base::Ok();
}

void CompressionManager::count(const std::string& path, int64_t original, int64_t compressed) {
  {
    std::lock_guard lock(mu_);
    ++filesCompressed_;
    bytesOriginal_ += static_cast<uint64_t>(original);
    bytesCompressed_ += static_cast<uint64_t>(compressed);
  }
  errorLog_->Info("compressed file", {{"path", path}, {"originalSize", original}, {"compressedSize", compressed}});
}

base::Result<CompressionManager::removal> CompressionManager::removeIfUnchanged(const std::string& path,
                                                                                const fileId& id) {
  base::Status last = base::Ok();
  bool changed = false;
  auto attempt = [&]() -> base::Status {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return base::Ok();  // gone already
    if (static_cast<uint64_t>(st.st_dev) != id.dev || static_cast<uint64_t>(st.st_ino) != id.ino ||
        st.st_size != id.size) {
      changed = true;  // lines arrived after it was read: they stay for the next pass
      return base::Ok();
    }
    auto r = fs_->Remove(path);
    if (!r && r.error().Is(ErrnoError(ENOENT))) return base::Ok();
    return r;
  };
  for (int i = 0; i < kRemoveAttempts; ++i) {
    last = writer_ != nullptr ? writer_->WithWriterEvicted(path, attempt) : attempt();
    if (last) return changed ? removal::changed : removal::removed;
    time_.Timers().SleepFor(kRemoveBackoff * (int64_t{1} << i));
  }
  return base::Fail(last.error());
}

base::Status CompressionManager::removeWithRetry(const std::string& path) {
  base::Status last = base::Ok();
  for (int i = 0; i < kRemoveAttempts; ++i) {
    last = fs_->Remove(path);
    if (last || last.error().Is(ErrnoError(ENOENT))) return base::Ok();
    time_.Timers().SleepFor(kRemoveBackoff * (int64_t{1} << i));
  }
  return last;
}

}  // namespace vaxo::tsmem::internal::disk
