/*
 * Finds the backups of a live log file by their names, decides which to delete and which to
 * compress, and does the compressing. SplitName supplies the name pieces that ListBackups matches
 * against; the sorted list is the order PlanMill relies on, and the paths in its compress list are
 * meant for CompressFile. PlanMill itself touches no files. Nothing is remembered between calls:
 * the names on disk are the only record.
 */
#include "platform/logfile/backups.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::logfile::internal {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

constexpr std::string_view kGz = ".gz";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads errno itself, so call it straight after the failing call, before anything else can change
// the value.
std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Closes a descriptor on every path out of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

NameParts SplitName(std::string_view path) {
  NameParts p;
  std::string_view base = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    p.dir = std::string(path.substr(0, slash == 0 ? 1 : slash));
    base = path.substr(slash + 1);
  } else {
    p.dir = ".";
  }
  std::string_view stem = base;
  // The dot is looked for in the base name alone: "/a.b/c.tar.gz" gives the prefix "c.tar-" and
  // the extension ".gz", while "/a.b/c" has no extension.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    stem = base.substr(0, dot);
    p.ext = std::string(base.substr(dot));
  }
  p.prefix = std::string(stem) + "-";
  return p;
}

std::vector<Backup> ListBackups(std::string_view path) {
  const NameParts parts = SplitName(path);
  std::vector<Backup> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list; an error midway ends the scan with what
  // was found so far.
  for (std::filesystem::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view rest = name;
    if (!rest.starts_with(parts.prefix)) continue;
    rest.remove_prefix(parts.prefix.size());
    bool compressed = false;
    // When the live file itself ends in .gz, that suffix is its extension and must not be taken
    // for the mark of a compressed copy.
    if (endsWith(rest, kGz) && !endsWith(parts.ext, kGz)) {
      compressed = true;
      rest.remove_suffix(kGz.size());
    }
    if (!endsWith(rest, parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    auto t = timefmt::Parse(timefmt::kFileStamp, rest);
    if (!t) continue;
    out.push_back(Backup{it->path().string(), *t, compressed});
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (!a.time.Equal(b.time)) return a.time.After(b.time);
    return a.path < b.path;
  });
  return out;
}

MillPlan PlanMill(const std::vector<Backup>& newestFirst, int maxBackups, base::Duration maxAge,
                  base::Time now, bool compress) {
  MillPlan plan;
  std::set<std::string> kept, dropped;  // backups by their uncompressed name
  const base::Time cutoff = now.Add(-maxAge);
  // The limit counts rotations, not files. With maxBackups 2 and the files D, C, C.gz, B, the C.gz
  // finds its plain name in kept and takes no slot; B then meets two kept names and is dropped,
  // and a B.gz after it goes the same way through dropped.
  for (const Backup& b : newestFirst) {
    std::string plain = b.compressed ? b.path.substr(0, b.path.size() - kGz.size()) : b.path;
    if (dropped.contains(plain)) {
      plan.remove.push_back(b.path);
      continue;
    }
    if (!kept.contains(plain)) {
      bool tooMany = maxBackups > 0 && static_cast<int>(kept.size()) >= maxBackups;
      // The comparison is strict, so a backup exactly maxAge old stays.
      bool tooOld = maxAge.ns > 0 && b.time.Before(cutoff);
      if (tooMany || tooOld) {
        dropped.insert(plain);
        plan.remove.push_back(b.path);
        continue;
      }
      kept.insert(plain);
    }
    if (compress && !b.compressed) plan.compress.push_back(b.path);
  }
  return plan;
}

Status CompressFile(const std::string& src) {
  const std::string dst = src + std::string(kGz);
  FdCloser in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(errnoText("opening backup", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Fail(errnoText("creating", dst));
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::unlink(dst.c_str());
    return Fail(fmt::format("compressing {}: cannot start gzip stream", src));
  }
  // Callers build the text before gzclose runs, because closing can change errno and frees the
  // memory behind gzerror's message.
  auto abandon = [&](std::string text) -> Status {
    gzclose(gz);
    ::unlink(dst.c_str());
    return Fail(std::move(text));
  };
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errnoText("reading backup", src));
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      const char* msg = gzerror(gz, &zerr);
      return abandon(fmt::format("compressing {}: {}", src, msg != nullptr ? msg : "write failed"));
    }
  }
  // gzclose flushes the stream and closes the descriptor; its result tells whether the tail reached disk.
  if (int rc = gzclose(gz); rc != Z_OK) {
    ::unlink(dst.c_str());
    return Fail(fmt::format("compressing {}: finishing gzip stream failed ({})", src, rc));
  }
  // The source goes last, once the .gz is complete; a source that has already disappeared counts
  // as removed.
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return Fail(errnoText("removing compressed backup", src));
  return Ok();
}

}  // namespace vaxo::platform::logfile::internal
