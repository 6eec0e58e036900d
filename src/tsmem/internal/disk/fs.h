// The few file operations the disk layer makes, behind an interface so that tests can make storage fail
// on purpose (a full disk, a failing fsync, a short write, a folder that vanished, a rename or removal
// that is refused) and watch the writer, the compression and the retention cope.
//
// Errors read as "<op> <path>: <cause>" ("write data/2024/03/05/b/07.csv: no space left on device"); the
// cause is ErrnoError(errno), so callers can test for a condition with Error::Is.
//
// OSFileSystem is safe to share between threads; a File is used by one thread at a time (the hourly
// writer's lock serialises it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;

// The operating system's text for an errno value, as an error ("no space left on device").
base::Error ErrnoError(int errnum);

class File {
 public:
  virtual ~File() = default;

  struct WriteResult {
    size_t written = 0;  // bytes that reached the file, even when the write failed part way
    base::Status status;
  };
  // Appends all of `data` (retrying partial writes); on failure says how much did go.
  virtual WriteResult Write(std::string_view data) = 0;
  // Forces the file's data to storage.
  virtual base::Status Sync() = 0;
  // The file's size in bytes.
  virtual base::Result<int64_t> Size() = 0;
  // Cuts off a last line that a crash left unfinished (a kill or a power cut during a write): drops the
  // bytes after the file's last line feed, all of them when it holds none, so that the next line does
  // not run on from the fragment. Returns how many bytes were dropped; 0 for an empty file or one that
  // ends with a line feed. The default is for files that cannot hold a torn line.
  virtual base::Result<int64_t> DropTornTail() { return 0; }
  // Closes the file; later calls fail.
  virtual base::Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the folder and its missing parents with `perm` (before the umask); an existing folder is fine.
  virtual base::Status MkdirAll(const std::string& path, uint32_t perm) = 0;
  // Opens the file for appending, creating it with `perm` when missing.
  virtual base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path, uint32_t perm) = 0;
  // Creates a new file holding `data`; fails with ErrnoError(EEXIST) as cause when the name is taken.
  // A file that could not be written whole is removed again.
  virtual base::Status CreateNew(const std::string& path, std::string_view data, uint32_t perm) = 0;
  // Removes a file.
  virtual base::Status Remove(const std::string& path) = 0;
  // Opens the file for writing from its start, creating it with `perm` when missing and emptying it when
  // present.
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& path, uint32_t perm) = 0;
  // Renames `from` to `to`, atomically replacing a file of that name.
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Forces a folder's entries (names made, renamed or removed in it) to storage.
  virtual base::Status SyncDir(const std::string& path) = 0;
  // Removes a folder with everything in it (symbolic links are removed, never followed); a path that
  // does not exist is no error.
  virtual base::Status RemoveAll(const std::string& path) = 0;
  // Bytes that this process can still write on the file system that holds `path`; an error when that
  // cannot be told. The default cannot tell.
  virtual base::Result<uint64_t> FreeBytes(const std::string& path) {
    return base::Fail("free space of " + path + ": not known");
  }
};

// The real file system.
std::shared_ptr<FileSystem> OSFileSystem();

}  // namespace vaxo::tsmem::internal::disk
