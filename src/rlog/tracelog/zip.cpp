// The trace folder as a zip archive, built in memory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "rlog/tracelog/tracelog.h"

namespace vaxo::rlog::tracelog {

using platform::base::Fail;
using platform::base::Ok;

namespace {

// Extensions of formats that are compressed already: stored as they are rather than deflated again.
bool alreadyCompressed(std::string_view name) {
  // Only the last extension counts, lower-cased and with its dot: "a.tar.GZ" gives ".gz" and is
  // stored, "trace.log" gives ".log" and is deflated.
  static constexpr std::array<std::string_view, 8> kExts = {".gz", ".tgz", ".zip", ".bz2", ".xz", ".zst", ".7z", ".lz4"};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = platform::text::ASCIILower(name.substr(dot));
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

// Returns a copy, because the text belongs to the archive's error object, which is gone after
// zip_discard.
std::string zipErrorText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Adds the directory `dir` (shown in the archive as `entry`, ending in "/") and everything below it.
// Only folders and regular files are taken; symbolic links are not followed.
Status addTree(zip_t* za, const std::string& dir, const std::string& entry, int depth) {
  // The top folder has depth 0, so 17 levels fit; a folder at depth 17 fails the whole archive
  // instead of being left out.
  if (depth > 16) return Fail("zipping " + dir + ": folders nested too deep");
  // Each folder gets its own entry, so empty ones show up in the archive too.
  if (zip_dir_add(za, entry.c_str(), ZIP_FL_ENC_UTF_8) < 0) return Fail("zipping " + dir + ": " + zipErrorText(za));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fmt::format("opening {}: {}", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The directory is closed before any recursion, so nested folders do not pile up open handles.
  // Sorting makes the member order independent of readdir.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (auto s = addTree(za, path, entry + name + "/", depth + 1); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string member = entry + name;
    // O_NOFOLLOW covers the gap between lstat and open: a file replaced by a symbolic link in that
    // moment makes the open fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // rotated or compressed away meanwhile
      return Fail(fmt::format("opening {}: {}", path, std::strerror(errno)));
    }
    // The open file keeps its contents even when rotation renames or removes it before the archive is
    // written; reading stops at the size seen now.
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
      ::close(fd);
      return Fail(fmt::format("reading {}: {}", path, std::strerror(errno)));
    }
    zip_source_t* src = nullptr;
    // An empty file becomes an empty buffer, since zip_source_filep can take a length of 0 as "up
    // to the end" and would then include lines appended later.
    if (now.st_size == 0) {
      ::close(fd);
      src = zip_source_buffer(za, nullptr, 0, 0);
    } else {
      FILE* fp = ::fdopen(fd, "rb");
      if (fp == nullptr) {
        ::close(fd);
        return Fail(fmt::format("reading {}: {}", path, std::strerror(errno)));
      }
      // On success the source owns fp and closes it; on failure it is still ours. The contents are
      // read only in zip_close, so every non-empty file keeps a descriptor open until then.
      src = zip_source_filep(za, fp, 0, static_cast<zip_int64_t>(now.st_size));
      if (src == nullptr) std::fclose(fp);
    }
    if (src == nullptr) return Fail("zipping " + path + ": " + zipErrorText(za));
    // A successful add hands src to the archive; after a failed one it must be freed here.
    zip_int64_t idx = zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return Fail("zipping " + path + ": " + zipErrorText(za));
    }
    zip_int32_t method = alreadyCompressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    // No zip_source_free on this failure: the archive owns src by now, and the caller's
    // zip_discard releases it.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) != 0) {
      return Fail("zipping " + path + ": " + zipErrorText(za));
    }
  }
  return Ok();
}

// Collects the source in pieces of up to 64 KiB until a read gives 0. The error text is copied
// before the source is closed.
Result<std::string> readAll(zip_source_t* src) {
  if (zip_source_open(src) < 0) return Fail(std::string("reading archive: ") + zip_error_strerror(zip_source_error(src)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(src));
      zip_source_close(src);
      return Fail("reading archive: " + text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace

Result<std::string> ZipFolder(const std::string& folder) {
  if (folder.empty()) return Fail("no trace folder");
  // "/var/trace//" becomes "/var/trace", and base becomes "trace", the archive's single top
  // folder. The size test keeps "/" from shrinking to nothing.
  std::string top = folder;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  const std::string base = top.substr(top.rfind('/') == std::string::npos ? 0 : top.rfind('/') + 1);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail("making archive: " + text);
  }
  // ZIP_TRUNCATE starts a new archive without parsing the empty buffer as an existing one. Only a
  // successful open takes over the buffer, hence the free on failure.
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(buffer);
    return Fail("making archive: " + text);
  }
  zip_error_fini(&err);
  // This second reference outlives the one that zip_close or zip_discard drops, so each path below
  // must call zip_source_free exactly once.
  zip_source_keep(buffer);  // the archive's bytes stay in it after zip_close

  if (auto st = addTree(za, top, base + "/", 0); !st) {
    zip_discard(za);
    zip_source_free(buffer);
    return Fail(st.error());
  }
  // Members are read and compressed here, so file errors can still surface now. A failed zip_close
  // leaves za open, and it has to be discarded.
  if (zip_close(za) != 0) {
    std::string text = zipErrorText(za);
    zip_discard(za);
    zip_source_free(buffer);
    return Fail("writing archive: " + text);
  }
  auto bytes = readAll(buffer);
  zip_source_free(buffer);
  return bytes;
}

}  // namespace vaxo::rlog::tracelog
