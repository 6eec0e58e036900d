/*
 * Carries out file and folder operations through POSIX calls and reports failures as errors that
 * hold the operation, the path and the system's cause. Opening a path yields a file object that
 * owns its descriptor until it is closed or destroyed. Appending and one-shot creation share one
 * write loop, so both cope with partial writes. Writing and renaming force nothing to storage: a
 * caller whose data must survive a power cut syncs the file, and syncs the folder for the names in
 * it.
 */
#include "tsmem/internal/disk/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace vaxo::tsmem::internal::disk {

base::Error ErrnoError(int errnum) {
  // Copied at once, as a later strerror call may overwrite the text it returned.
  std::string text = std::strerror(errnum);
  // The system's own texts start in lower case ("no space left on device").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error(std::move(text));
}

namespace {

base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  base::Error cause = ErrnoError(errnum);
  // The cause goes along as an error of its own, so a caller can tell a full disk from a taken
  // name without parsing the text.
  return base::Error(fmt::format("{} {}: {}", op, path, cause.Text()), cause);
}

// Writes all of data to fd, retrying partial writes and interruptions.
File::WriteResult WriteAll(int fd, std::string_view path, std::string_view data) {
  File::WriteResult r;
  while (r.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + r.written, data.size() - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.status = base::Fail(PathError("write", path, errno));
      return r;
    }
    // A count of zero sets no errno and could make the loop spin for ever, so it ends as an
    // input/output error.
    if (n == 0) {
      r.status = base::Fail(PathError("write", path, EIO));
      return r;
    }
    // With 100 of 300 bytes gone, the next turn starts at byte 100; after a failure the same count
    // tells the caller which bytes must not be sent again.
    r.written += static_cast<size_t>(n);
  }
  return r;
}

// Owns the descriptor. fd_ is -1 once closed, and the methods test that before they touch it
// (DropTornTail by way of Size), so a late call gives EBADF instead of reaching a descriptor
// number that now belongs to another file.
class OSFile final : public File {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  WriteResult Write(std::string_view data) override {
    if (fd_ < 0) return {0, base::Fail(PathError("write", path_, EBADF))};
    return WriteAll(fd_, path_, data);
  }

  base::Status Sync() override {
    if (fd_ < 0) return base::Fail(PathError("sync", path_, EBADF));
    if (::fsync(fd_) != 0) return base::Fail(PathError("sync", path_, errno));
    return base::Ok();
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (fd_ < 0) return base::Fail(PathError("stat", path_, EBADF));
    if (::fstat(fd_, &st) != 0) return base::Fail(PathError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  base::Result<int64_t> DropTornTail() override {
    auto size = Size();
    if (!size) return size;
    // Reads back from the end in blocks until a line feed turns up.
    char block[4096];
    int64_t end = *size;
    while (end > 0) {
      const int64_t begin = end > static_cast<int64_t>(sizeof block) ? end - static_cast<int64_t>(sizeof block) : 0;
      const ssize_t n = ::pread(fd_, block, static_cast<size_t>(end - begin), begin);
      // A short count leaves part of the block unfilled, and a search over it could take stale
      // bytes for a line feed, so it counts as a failure.
      if (n != end - begin) return base::Fail(PathError("read", path_, n < 0 ? errno : EIO));
      const void* nl = ::memrchr(block, '\n', static_cast<size_t>(n));
      if (nl != nullptr) {
        // The line feed itself is kept. With 10000 bytes and the last line feed at offset 9000,
        // the first block begins at 5904, the match is at 3096 in it, end becomes 9001 and 999
        // bytes are dropped.
        end = begin + (static_cast<const char*>(nl) - block) + 1;
        break;
      }
      end = begin;
    }
    // Holds both for an empty file, where the loop never ran, and for one whose last byte is a
    // line feed; neither is truncated.
    if (end == *size) return 0;
    if (::ftruncate(fd_, end) != 0) return base::Fail(PathError("truncate", path_, errno));
    return *size - end;
  }

  base::Status Close() override {
    if (fd_ < 0) return base::Fail(PathError("close", path_, EBADF));
    int fd = fd_;
    // Cleared before the call, so that the destructor does not close the same number again when
    // close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(PathError("close", path_, errno));
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  base::Status MkdirAll(const std::string& path, uint32_t perm) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Ok();
      return base::Fail(PathError("mkdir", path, ENOTDIR));
    }
    // Make the parent first, then this folder.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // Trailing slashes were stepped over first, or the parent would come out as the folder itself:
    // "data/2024/03/" gives end 12, a slash at 9 and the parent "data/2024".
    size_t slash = path.rfind('/', end - 1);
    // The recursion stops at a relative name without a slash and just below the root, where the
    // slash is at 0.
    if (slash != std::string::npos && slash > 0) {
      if (auto pst = MkdirAll(path.substr(0, slash), perm); !pst) return pst;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
      int err = errno;
      // Made meanwhile by someone else: fine when it is a folder.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
      return base::Fail(PathError("mkdir", path, err));
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, uint32_t perm) override {
    // Read access too: the end of the file is read back to find a torn last line.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0) return base::Fail(PathError("open", path, errno));
    return std::unique_ptr<File>(new OSFile(fd, path));
  }

  base::Status CreateNew(const std::string& path, std::string_view data, uint32_t perm) override {
    // O_EXCL makes the test for the name and its creation one step, so of two callers racing for a
    // name one gets EEXIST and the other's file stays untouched.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0) return base::Fail(PathError("open", path, errno));
    auto r = WriteAll(fd, path, data);
    // Closed whether or not the write went well, and errno is saved here because the unlink below
    // may change it.
    int close_err = ::close(fd) != 0 ? errno : 0;
    // A write error wins over a close error, as it came first.
    if (!r.status) {
      ::unlink(path.c_str());
      return r.status;
    }
    if (close_err != 0) {
      ::unlink(path.c_str());
      return base::Fail(PathError("close", path, close_err));
    }
    return base::Ok();
  }

  base::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return base::Fail(PathError("remove", path, errno));
    return base::Ok();
  }

  base::Result<std::unique_ptr<File>> Create(const std::string& path, uint32_t perm) override {
    // Without O_APPEND, writes go to the descriptor's own position, which starts at 0 in the
    // emptied file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0) return base::Fail(PathError("open", path, errno));
    return std::unique_ptr<File>(new OSFile(fd, path));
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(PathError("rename", from, errno));
    return base::Ok();
  }

  base::Status SyncDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(PathError("open", path, errno));
    // The error is kept aside, since the close that follows may overwrite errno.
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return base::Fail(PathError("sync", path, err));
    return base::Ok();
  }

  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Fail(PathError("remove", path, ec.value()));
    return base::Ok();
  }

  base::Result<uint64_t> FreeBytes(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return base::Fail(PathError("statvfs", path, errno));
    // The blocks kept for the superuser are this process's to write when it runs as root.
    const uint64_t blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
    // statvfs counts these blocks in units of f_frsize: 1000 blocks of 4096 bytes make 4096000
    // bytes.
    return blocks * static_cast<uint64_t>(st.f_frsize);
  }
};

}  // namespace

std::shared_ptr<FileSystem> OSFileSystem() {
  // Built on the first call, which the language makes safe between threads; later calls share the
  // one object, which has no fields to guard.
  static std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace vaxo::tsmem::internal::disk
