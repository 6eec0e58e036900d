/*
 * Writes, reads and lists dashboard files below one web-app folder and answers in JSON. The three
 * handlers first pass the caller's path through resolveDashboardPath and then work on the absolute
 * path it returns. A write creates missing parents and replaces the content; a read loads the file
 * and cuts a large one into pages of lines; a listing collects entries, flat or through Walk, up
 * to a fixed cap. Registration wraps the handlers in functions that check argument types and share
 * one constant handler object. Nothing is cached, so successive pages of a file reflect whatever
 * is on disk at each call.
 */
#include "mcp/dashboard_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcp/tools.h"
#include "platform/http/static.h"
#include "platform/json/writer.h"
#include "platform/text/quote.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::mcp {

namespace json = platform::json;
using platform::text::Quote;

namespace {

// Takes the error number as an argument so that a caller can save errno before a cleanup call such
// as close changes it.
std::string Errno(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Works on the text alone: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, which
// is what ends the loops and recursion that climb with it.
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Compares text only, so both paths must already be cleaned. The test for a slash after the root
// keeps "/srv/webapps2" from passing as part of "/srv/webapps".
bool Inside(const std::string& p, const std::string& root) {
  if (p == root) return true;
  // Needs its own case: for "/a" the character after the root "/" is 'a', not a slash, and the
  // test below would fail.
  if (root == "/") return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

// Climbs to the nearest ancestor that exists, then creates the missing folders on the way back
// down, dir itself included.
base::Status MakeParents(const std::string& dir) {
  if (dir == "/") return {};
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder here.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  if (auto p = MakeParents(Parent(dir)); !p) return p;
  // EEXIST is accepted because another call may have created the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir", dir, errno));
  return {};
}

// The nanoseconds are passed as 0, so times come out in whole seconds.
std::string RFC3339UTC(const struct stat& st) {
  return platform::timefmt::Format(base::Time::Unix(st.st_mtim.tv_sec, 0).UTC(), platform::timefmt::kZuluLabel);
}

struct Entry {
  std::string name;
  int64_t size = 0;
  bool isDir = false;
  std::string modifiedAt;
};

// readdir promises no order. Sorting makes listings repeatable, and with them the choice of
// entries kept when the cap is reached. The order is by bytes, so "Z.html" comes before "a.html".
base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(Errno("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link is described as itself and isDir is false even when it points to a folder;
// this is what keeps Walk from following links. Gives nullopt when the entry cannot be examined,
// for instance because it was deleted after the listing, and callers then skip it.
std::optional<Entry> Describe(const std::string& full, std::string name) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  return Entry{std::move(name), static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode), RFC3339UTC(st)};
}

// Depth first, names in order, a folder before its contents, links not followed. Returns false when
// it stopped at the limit.
base::Result<bool> Walk(const std::string& dir, const std::string& rel, std::vector<Entry>& out) {
  auto names = SortedNames(dir);
  if (!names) return base::Fail(names.error());
  for (const std::string& n : *names) {
    std::string full = dir + "/" + n;
    std::string name = rel.empty() ? n : rel + "/" + n;
    auto e = Describe(full, name);
    if (!e) continue;
    // Checked only once another entry is known to exist, so a tree of exactly kMaxListEntries
    // entries still counts as complete.
    if (out.size() >= kMaxListEntries) return false;
    bool is_dir = e->isDir;
    out.push_back(std::move(*e));
    if (is_dir) {
      // The same vector goes down through the recursion, so the cap covers the whole tree and not
      // each folder. An error or a stop at the cap in a subfolder ends the entire walk.
      auto more = Walk(full, name, out);
      if (!more) return more;
      if (!*more) return false;
    }
  }
  return true;
}

}  // namespace

// Works in two stages: a check on the cleaned text catches ".." steps, then a check on disk
// catches symbolic links. The folder itself must exist and be given by a path free of links,
// because the resolved location is compared with its unresolved name.
base::Result<std::string> resolveDashboardPath(std::string_view webapps_dir, std::string_view path) {
  // An empty path means the folder itself, which lets a listing start at the root.
  std::string p = path.empty() ? std::string(".") : std::string(path);
  if (p.front() == '/') {
    return base::Fail(fmt::format("path must be relative to the webapps directory, got absolute path {}", Quote(p)));
  }
  std::string root;
  if (!webapps_dir.empty() && webapps_dir.front() == '/') {
    root = platform::http::CleanPath(webapps_dir);
  } else {
    // A relative folder is taken from the process's current directory at each call, so changing
    // that directory changes the root.
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(fmt::format("cannot resolve webapps directory: getwd: {}", std::strerror(errno)));
    }
    root = platform::http::CleanPath(std::string(buf) + "/" + std::string(webapps_dir));
  }
  // Cleaning must come before the test: under "/srv/webapps", the path "a/../../x" becomes
  // "/srv/x" and is refused, though the joined text begins with the root.
  std::string target = platform::http::CleanPath(root + "/" + p);
  if (!Inside(target, root)) return base::Fail(fmt::format("path {} escapes the webapps directory", Quote(p)));

  // The target of a write may not exist yet, and realpath needs an existing path, so climb to the
  // deepest part that does exist.
  std::string existing = target;
  while (true) {
    struct stat st;
    // lstat makes a dangling link count as existing. The climb stops at it, realpath fails on it,
    // and the path is refused; stat would step past the link to its parent.
    if (::lstat(existing.c_str(), &st) == 0) break;
    std::string parent = Parent(existing);
    if (parent == existing) return target;
    existing = parent;
  }
  const std::string symlink_escape = fmt::format("path {} traverses a symlink that escapes the webapps directory", Quote(p));
  // With a null buffer realpath allocates the result, which is released with free once copied.
  char* resolved = ::realpath(existing.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(symlink_escape);
  std::string real(resolved);
  std::free(resolved);
  if (!Inside(real, root)) return base::Fail(symlink_escape);
  return target;
}

// Checks path and size before touching the disk. The answer repeats the path as the caller gave
// it, not the absolute one.
base::Result<std::string> DashboardFilesHandlers::handleWriteFile(std::string_view path, std::string_view content,
                                                                  std::optional<bool> createDirs) const {
  rlog::Trace(3, "mcp.handleWriteFile", "path={} bytes={}", path, content.size());
  if (path.empty()) return base::Fail("path is required");
  if (content.size() > kMaxWriteBytes) {
    return base::Fail(fmt::format("content size {} bytes exceeds the {}-byte (1 MB) limit; split into multiple files",
                                  content.size(), kMaxWriteBytes));
  }
  auto target = resolveDashboardPath(webAppsDir, path);
  if (!target) return base::Fail(target.error());
  // An absent createDirs means yes; only an explicit false turns it off, and then a missing parent
  // makes the open fail.
  if (createDirs.value_or(true)) {
    if (auto st = MakeParents(Parent(*target)); !st) {
      return base::Fail(base::Error("failed to create parent directories: " + st.error().Text(), st.error()));
    }
  }
  // O_TRUNC empties an existing file at once, so an error further on leaves it empty or partly
  // written. The mode applies only to a newly created file.
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("failed to write file: " + Errno("open", *target, errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so continue from what was accepted. Empty content
  // skips the loop and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return base::Fail("failed to write file: " + Errno("write", *target, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::Fail("failed to write file: " + Errno("close", *target, errno));
  rlog::Trace(3, "mcp.handleWriteFile", "wrote {} bytes to {}", content.size(), *target);
  return ToJSON([&](json::Writer& w) {
    w.BeginObject().Member("bytesWritten", static_cast<int64_t>(content.size())).Member("path", path).EndObject();
  });
}

// Reads the whole file even when one page is wanted, since totalLines and the page limits need
// every line start. The size cap keeps that affordable.
base::Result<std::string> DashboardFilesHandlers::handleReadFile(std::string_view path, std::optional<int64_t> offset,
                                                                 std::optional<int64_t> limit) const {
  rlog::Trace(3, "mcp.handleReadFile", "path={} offset={} limit={}", path, offset.value_or(0), limit.value_or(0));
  if (path.empty()) return base::Fail("path is required");
  auto target = resolveDashboardPath(webAppsDir, path);
  if (!target) return base::Fail(target.error());
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(fmt::format("file does not exist: {}", path));
    return base::Fail("failed to stat file: " + Errno("stat", *target, errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(fmt::format("path is a directory, not a file: {}", path));
  int64_t size = st.st_size;
  // Refuses by the reported size before any content is loaded; the loop below checks again while
  // reading.
  if (size > kMaxReadBytes) {
    return base::Fail(fmt::format("file size {} bytes exceeds the {}-byte (5 MB) read limit", size, kMaxReadBytes));
  }
  std::string text;
  {
    int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("failed to read file: " + Errno("open", *target, errno));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return base::Fail("failed to read file: " + Errno("read", *target, err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(text.size()) > kMaxReadBytes) break;  // grew since the stat
    }
    ::close(fd);
  }
  // Line starts; each line keeps its line feed.
  std::vector<size_t> starts;
  // "a\nb" gives starts 0 and 2, so two lines; "a\n" gives one line, as a final line feed opens no
  // new one; an empty file gives none.
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t nl = text.find('\n', i);
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  const int64_t total = static_cast<int64_t>(starts.size());
  // Decided by the size from stat: 65535 bytes come back whole with offset and limit ignored,
  // 65536 bytes are paged.
  if (size < kWholeReadBelow) {
    return ToJSON([&](json::Writer& w) {
      w.BeginObject().Member("content", text).Member("hasMore", false).Member("path", path);
      w.Member("returnedLines", total).Member("totalLines", total).EndObject();
    });
  }
  // Bad paging values are replaced, not refused: an offset below 1 becomes 1, a limit below 1
  // becomes the default of 2000, and a limit above 5000 becomes 5000.
  int64_t first = offset.value_or(1);
  if (first < 1) first = 1;
  int64_t page = limit.value_or(kDefaultPageLines);
  if (page < 1) page = kDefaultPageLines;
  if (page > kMaxPageLines) page = kMaxPageLines;
  // An offset past the last line is answered with an empty page, not an error. This also keeps the
  // index into starts below within bounds.
  if (total < first) {
    return ToJSON([&](json::Writer& w) {
      w.BeginObject().Member("content", "").Member("hasMore", false).Member("offset", first).Member("path", path);
      w.Member("returnedLines", int64_t{0}).Member("totalLines", total).EndObject();
    });
  }
  // last is inclusive and counts from 1. With 4500 lines, offset 2001 and a page of 2000, last is
  // 4000 and nextOffset 4001; the next call ends at 4500 with hasMore false.
  int64_t last = std::min(first + page - 1, total);
  size_t from = starts[static_cast<size_t>(first - 1)];
  // starts counts from 0, so starts[last] is where the line after the page begins, which is the
  // page's end. After the final line no such entry exists, hence the text size.
  size_t to = last == total ? text.size() : starts[static_cast<size_t>(last)];
  bool more = last < total;
  return ToJSON([&](json::Writer& w) {
    w.BeginObject().Member("content", std::string_view(text).substr(from, to - from)).Member("hasMore", more);
    if (more) w.Member("nextOffset", last + 1);
    w.Member("offset", first).Member("path", path).Member("returnedLines", last - first + 1);
    w.Member("totalLines", total).EndObject();
  });
}

// An empty path is allowed here, unlike in the other two handlers. An entry that cannot be
// examined is left out without an error, but a folder that cannot be opened fails the call.
base::Result<std::string> DashboardFilesHandlers::handleListFiles(std::string_view path, bool recursive) const {
  rlog::Trace(3, "mcp.handleListFiles", "path={} recursive={}", path, recursive);
  auto target = resolveDashboardPath(webAppsDir, path);
  if (!target) return base::Fail(target.error());
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(fmt::format("directory does not exist: {}", path));
    return base::Fail("failed to stat directory: " + Errno("stat", *target, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("path is a file, not a directory: {}", path));
  std::vector<Entry> entries;
  bool truncated = false;
  if (!recursive) {
    auto names = SortedNames(*target);
    if (!names) return base::Fail("failed to read directory: " + names.error().Text());
    for (const std::string& n : *names) {
      auto e = Describe(*target + "/" + n, n);
      if (!e) continue;
      // Tested after Describe, as in Walk, so truncated means that at least one more entry was
      // found.
      if (entries.size() >= kMaxListEntries) {
        truncated = true;
        break;
      }
      entries.push_back(std::move(*e));
    }
  } else {
    auto complete = Walk(*target, "", entries);
    if (!complete) return base::Fail("failed to walk directory: " + complete.error().Text());
    truncated = !*complete;
  }
  return ToJSON([&](json::Writer& w) {
    w.BeginObject().Member("count", static_cast<int64_t>(entries.size())).Key("entries");
    // An empty folder gives null for entries, not an empty array.
    if (entries.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const Entry& e : entries) {
        w.BeginObject().Member("name", e.name).Member("size", e.size).Member("isDir", e.isDir);
        w.Member("modifiedAt", e.modifiedAt).EndObject();
      }
      w.EndArray();
    }
    w.Member("path", path).Member("truncated", truncated).EndObject();
  });
}

// The three tool functions each hold a share of one handler object, which therefore lives as long
// as any of them. Registration stops at the first failure and returns its error.
base::Status RegisterDashboardFilesTools(platform::mcp::Server& server, const std::string& webapps_dir) {
  auto h = std::make_shared<const DashboardFilesHandlers>(webapps_dir);
  if (auto st = AddTextTool(
          server, "write_dashboard_file",
          "Create or overwrite a file inside a VAXO web-app dashboard folder.\n\n"
          "The path is relative to the webapps root, e.g. 'temperature-monitor/index.html'. Absolute paths and "
          "'..' components that leave the root are rejected. Parent folders are created unless createDirs=false.\n"
          "Content is UTF-8 text of at most 1 MB; split a larger file into several files.\n\n"
          "ALWAYS use this tool to write dashboard files. Do not use the file writers of desktop assistant hosts "
          "(such as Claude Desktop's Write tool, Cursor's edit tool or a filesystem MCP server): they are not "
          "available to every user and write outside the VAXO webapps directory.",
          [h](const base::Value& args) -> base::Result<std::string> {
            // The result has two layers: an error for a bad argument, and an empty optional for an
            // absent one. An absent path becomes empty text, which handleWriteFile refuses.
            auto path = ArgString(args, "path");
            if (!path) return base::Fail(path.error());
            auto content = ArgString(args, "content");
            if (!content) return base::Fail(content.error());
            auto create = ArgBool(args, "createDirs");
            if (!create) return base::Fail(create.error());
            return h->handleWriteFile(path->value_or(""), content->value_or(""), *create);
          });
      !st) {
    return st;
  }
  if (auto st = AddTextTool(
          server, "read_dashboard_file",
          "Read a file of a VAXO web-app dashboard folder.\n\n"
          "Files under 64 KB are returned whole, whatever offset and limit say. Larger files come in pages of "
          "lines: offset counts from 1 (default 1), limit defaults to 2000 lines and is at most 5000. Files over "
          "5 MB are refused.\n"
          "The JSON answer holds content, totalLines, returnedLines and hasMore; while hasMore is true, call again "
          "with offset = previous offset + returnedLines, which is also returned as nextOffset.\n\n"
          "Use this tool instead of the host's own file readers.",
          [h](const base::Value& args) -> base::Result<std::string> {
            auto path = ArgString(args, "path");
            if (!path) return base::Fail(path.error());
            auto offset = ArgInt(args, "offset");
            if (!offset) return base::Fail(offset.error());
            auto limit = ArgInt(args, "limit");
            if (!limit) return base::Fail(limit.error());
            // offset and limit are passed on as optionals, so the defaults are chosen in one
            // place, the handler.
            return h->handleReadFile(path->value_or(""), *offset, *limit);
          });
      !st) {
    return st;
  }
  return AddTextTool(
      server, "list_dashboard_files",
      "List a folder of the VAXO webapps directory. An empty path lists the webapps root.\n\n"
      "With recursive=true all descendants come in one flat list, each name relative to the listed folder. At "
      "most 500 entries are returned; truncated is true when more exist. Each entry has name, size, isDir and "
      "modifiedAt (RFC 3339, UTC).\n\n"
      "Use this tool to check a dashboard's files in the testing step, instead of the host's directory tools.",
      [h](const base::Value& args) -> base::Result<std::string> {
        auto path = ArgString(args, "path");
        if (!path) return base::Fail(path.error());
        auto recursive = ArgBool(args, "recursive");
        if (!recursive) return base::Fail(recursive.error());
        // Without a path the web-app root is listed, and without recursive only its direct
        // entries.
        return h->handleListFiles(path->value_or(""), recursive->value_or(false));
      });
}

}  // namespace vaxo::mcp
