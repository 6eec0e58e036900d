// Test helpers for the hour-file tree: files written plain or compressed with chosen modification
// times, their contents read back, and a log that keeps every report.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/gzip.h"
#include "tsmem/pkg/log/log.h"

namespace vaxo::tsmem::internal::disk::testing {

// Makes missing parent folders and replaces a file that is already there, so a test can write the
// same path again.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// One gzip member per part, one after the other.
inline void WriteGzip(const std::string& path, std::initializer_list<std::string_view> members) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto f = OSFileSystem()->Create(path, 0644);
  if (!f) throw std::runtime_error(f.error().Text());
  // Each part gets its own writer, and Finish ends its member before the next begins, so the file
  // is several gzip streams in a row. Level or write failures throw, which fails the test at its
  // setup.
  for (std::string_view m : members) {
    auto gz = gzipWriter::New(**f, 1);
    if (!gz || !(*gz)->Write(m) || !(*gz)->Finish()) throw std::runtime_error("gzip failed");
  }
  (void)(*f)->Close();
}

// The decompressed contents, or "<unreadable: ...>".
inline std::string Gunzip(const std::string& path) {
  auto r = hourFileReader::Open(path, true);
  if (!r) return "<unreadable: " + r.error().Text() + ">";
  std::string out;
  char buf[4096];
  while (size_t n = (*r)->Read(buf, sizeof buf)) out.append(buf, n);
  // A read of 0 bytes ends the loop both at the end and on a failure; Err tells them apart, so a
  // damaged file is not taken for a short one.
  if ((*r)->Err()) return "<unreadable: " + (*r)->Err()->Text() + ">";
  return out;
}

inline void SetMTime(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  // Sets access and modification time alike: 1500 ms becomes 1 s and 500,000,000 ns.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// Does not follow links, so a symbolic link counts as existing even when its target is gone.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps every report as "LEVEL msg key=value ...".
class RecordingLog final : public Log {
 public:
  // Builds the text before taking the lock. Strings and integers are written out, other values as
  // "?", so a test can compare whole lines.
  void Write(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) override {
    std::string line = fmt::format("{} {}", LevelName(level), msg);
    for (const auto& a : attrs) {
      std::string v;
      if (a.value.IsString()) v = a.value.AsString();
      else if (a.value.IsInt()) v = std::to_string(a.value.AsInt());
      else if (a.value.IsUint()) v = std::to_string(a.value.AsUint());
      else v = "?";
      line += fmt::format(" {}={}", a.key, v);
    }
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can go through it while a background task adds reports.
    return lines_;
  }
  // Reports whose text starts with `prefix`.
  std::vector<std::string> With(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (std::string_view(l).starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  // Guards lines_, which a background pass may write while the test reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vaxo::tsmem::internal::disk::testing
