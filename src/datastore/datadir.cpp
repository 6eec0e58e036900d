// The data directory as the web UI sees it: a listing of the store's day folders grouped by source and
// of the legacy per-metric tree "byUTC" grouped by metric, and the removal of folders picked from it.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "datastore/adapter.h"
#include "datastore/internal.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datastore {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr std::string_view kSizeExtensions[] = {".csv", ".gz"};

struct FileStat {
  int64_t size = 0;
  base::Time modTime;
  uint32_t mode = 0;
};

// The file mode bits the listing shows: bit 31 a directory, 23 set-user-id, 22 set-group-id, 20 sticky,
// 0-8 the permissions.
uint32_t modeBits(mode_t m) {
  uint32_t out = static_cast<uint32_t>(m & 0777);
  if (S_ISDIR(m)) out |= 1u << 31;
  if (m & S_ISUID) out |= 1u << 23;
  if (m & S_ISGID) out |= 1u << 22;
  if (m & S_ISVTX) out |= 1u << 20;
  return out;
}

// The entry's own status (links are not followed).
std::optional<FileStat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileStat s;
  s.size = static_cast<int64_t>(st.st_size);
  s.modTime = base::Time::Unix(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)).Local();
  s.mode = modeBits(st.st_mode);
  return s;
}

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The folder's entries sorted by name; whether an entry is a folder is its own type, links not followed.
base::Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(std::error_code(errno, std::generic_category()).message());
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::lstat((path + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool allDigits(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

struct fileObj {
  int64_t ID = 0;
  std::string Name;
  int64_t ChildOf = 0;
  FileStat Prop;
  std::string AbsPath;
};

struct dateEntry {
  std::string dateName;
  std::string absPath;
  FileStat st;
};

struct sourceData {
  std::string firstDir;
  std::vector<dateEntry> entries;
};

// The store's tree: year/month/day/source folders, one node per source and one per day of it.
int64_t listTsmemDataDir(const std::string& base_path, int64_t next_id, std::vector<fileObj>* nodes) {
  auto years = readDir(base_path);
  if (!years) {
    rlog::Error("datastore.listTsmemDataDir", "Error reading data directory {}: {}", base_path, years.error().Text());
    return next_id;
  }
  std::map<std::string, sourceData> sources;
  for (const auto& y : *years) {
    if (!y.isDir || !allDigits(y.name, 4)) continue;
    std::string ypath = join(base_path, y.name);
    auto months = readDir(ypath);
    if (!months) continue;
    for (const auto& mo : *months) {
      if (!mo.isDir || !allDigits(mo.name, 2)) continue;
      std::string mpath = join(ypath, mo.name);
      auto days = readDir(mpath);
      if (!days) continue;
      for (const auto& d : *days) {
        if (!d.isDir || !allDigits(d.name, 2)) continue;
        std::string dpath = join(mpath, d.name);
        auto srcs = readDir(dpath);
        if (!srcs) continue;
        for (const auto& s : *srcs) {
          if (!s.isDir) continue;
          std::string spath = join(dpath, s.name);
          auto st = lstatOf(spath);
          if (!st) continue;
          st->size = getDirSize(spath, kSizeExtensions);
          auto [it, fresh] = sources.try_emplace(s.name);
          if (fresh) it->second.firstDir = spath;
          it->second.entries.push_back({y.name + "-" + mo.name + "-" + d.name, spath, *st});
        }
      }
    }
  }
  for (auto& [name, data] : sources) {
    int64_t source_id = next_id++;
    std::stable_sort(data.entries.begin(), data.entries.end(),
                     [](const dateEntry& a, const dateEntry& b) { return a.dateName < b.dateName; });
    fileObj src{.ID = source_id, .Name = name, .ChildOf = 0, .Prop = {}, .AbsPath = data.firstDir};
    bool have_time = false;
    for (const auto& e : data.entries) {
      nodes->push_back({.ID = next_id++, .Name = e.dateName, .ChildOf = source_id, .Prop = e.st, .AbsPath = e.absPath});
      src.Prop.size += e.st.size;
      if (!have_time || e.st.modTime.After(src.Prop.modTime)) {
        src.Prop.modTime = e.st.modTime;
        src.Prop.mode = e.st.mode;
        have_time = true;
      }
    }
    nodes->push_back(std::move(src));
  }
  return next_id;
}

bool isDateName(std::string_view name) {
  return name.size() == 10 && allDigits(name.substr(0, 4), 4) && name[4] == '-' && allDigits(name.substr(5, 2), 2) &&
         name[7] == '-' && allDigits(name.substr(8, 2), 2) &&
         platform::timefmt::Parse(platform::timefmt::kDate, name).has_value();
}

// The legacy tree byUTC/<metric>/<year-month-day>: one node per metric and one per date folder.
int64_t listByUTCDataDir(const std::string& base_path, int64_t next_id, std::vector<fileObj>* nodes) {
  std::string root = join(base_path, "byUTC");
  auto metrics = readDir(root);
  if (!metrics) return next_id;
  for (const auto& m : *metrics) {
    if (!m.isDir) continue;
    int64_t metric_id = next_id++;
    std::string mpath = join(root, m.name);
    auto dates = readDir(mpath);
    if (!dates) continue;
    int64_t total = 0;
    for (const auto& d : *dates) {
      if (!d.isDir || !isDateName(d.name)) continue;
      int64_t id = next_id++;
      std::string dpath = join(mpath, d.name);
      auto st = lstatOf(dpath);
      if (!st) continue;
      st->size = getDirSize(dpath, kSizeExtensions);
      total += st->size;
      nodes->push_back({.ID = id, .Name = d.name, .ChildOf = metric_id, .Prop = *st, .AbsPath = dpath});
    }
    if (auto st = lstatOf(mpath)) {
      st->size = total;
      nodes->push_back({.ID = metric_id, .Name = m.name, .ChildOf = 0, .Prop = *st, .AbsPath = mpath});
    }
  }
  return next_id;
}

bool walkSize(const std::string& path, std::span<const std::string_view> extensions, int64_t* sum) {
  auto entries = readDir(path);
  if (!entries) return false;
  for (const auto& e : *entries) {
    std::string p = join(path, e.name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!walkSize(p, extensions, sum)) return false;
      continue;
    }
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view ext = std::string_view(e.name).substr(dot);
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) *sum += static_cast<int64_t>(st.st_size);
  }
  return true;
}

// True when `p` lies strictly below `dir`; both absolute and in normal form.
bool strictlyBelow(const fs::path& p, const fs::path& dir) {
  std::string d = dir.string();
  std::string s = p.string();
  if (d.empty() || d.back() != '/') d += '/';
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0;
}

// Removes the folder at `path` with everything in it, when it lies strictly below `base` once "." and
// ".." and every link on the way to it are resolved (a relative path counts from the working folder).
// A folder that is already gone is no failure.
bool removeInside(const std::string& base, const std::string& path) {
  std::error_code ec;
  fs::path lexical_base = fs::absolute(base, ec).lexically_normal();
  if (ec) return false;
  fs::path real_base = fs::canonical(base, ec);
  if (ec) return false;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  if (!p.has_filename()) p = p.parent_path();  // a trailing slash
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path real_parent = fs::canonical(p.parent_path(), ec);
  if (ec) {
    // Nothing to remove below a missing folder; but a path outside is refused all the same.
    bool missing = ec == std::errc::no_such_file_or_directory;
    return missing && (strictlyBelow(p, lexical_base) || strictlyBelow(p, real_base));
  }
  // The last part stays as it is: a link there is removed itself, never what it points to.
  fs::path target = real_parent / name;
  if (!strictlyBelow(target, real_base)) return false;
  fs::remove_all(target, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

// The source a listing node stands for, when it is a source node: its path is a source folder
// <base>/<year>/<month>/<day>/<source> and its name that source (a day node is named by its date).
std::optional<std::string> sourceOfNode(const std::string& base, const std::string& name, const std::string& path) {
  std::error_code ec;
  fs::path lexical_base = fs::absolute(base, ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!p.has_filename()) p = p.parent_path();
  std::vector<std::string> parts;
  for (const auto& part : p.lexically_relative(lexical_base)) parts.push_back(part.string());
  if (parts.size() != 4 || !allDigits(parts[0], 4) || !allDigits(parts[1], 2) || !allDigits(parts[2], 2)) {
    return std::nullopt;
  }
  if (parts[3] != name || name == parts[0] + "-" + parts[1] + "-" + parts[2]) return std::nullopt;
  return name;
}

// Every day folder of `source` in the store's tree.
std::vector<std::string> sourceFolders(const std::string& base, const std::string& source) {
  std::vector<std::string> out;
  auto years = readDir(base);
  if (!years) return out;
  for (const auto& y : *years) {
    if (!y.isDir || !allDigits(y.name, 4)) continue;
    auto months = readDir(join(base, y.name));
    if (!months) continue;
    for (const auto& mo : *months) {
      if (!mo.isDir || !allDigits(mo.name, 2)) continue;
      std::string mpath = join(join(base, y.name), mo.name);
      auto days = readDir(mpath);
      if (!days) continue;
      for (const auto& d : *days) {
        if (!d.isDir || !allDigits(d.name, 2)) continue;
        std::string spath = join(join(mpath, d.name), source);
        if (lstatOf(spath)) out.push_back(spath);
      }
    }
  }
  return out;
}

}  // namespace

int64_t getDirSize(const std::string& path, std::span<const std::string_view> extensions) {
  int64_t sum = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    size_t slash = path.rfind('/');
    std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos &&
        std::find(extensions.begin(), extensions.end(), name.substr(dot)) != extensions.end()) {
      return static_cast<int64_t>(st.st_size);
    }
    return 0;
  }
  (void)walkSize(path, extensions, &sum);
  return sum;
}

base::Result<std::string> Adapter::ListDataDirAsJSON() const {
  std::vector<fileObj> nodes;
  int64_t next = listTsmemDataDir(basePath_, 1, &nodes);
  listByUTCDataDir(basePath_, next, &nodes);
  if (nodes.empty()) return base::Fail("No metrics present");
  std::sort(nodes.begin(), nodes.end(), [](const fileObj& a, const fileObj& b) { return a.ID < b.ID; });

  std::string out;
  json::Writer w(&out, json::WriteOptions::Indented("\t"));
  w.BeginArray();
  for (const auto& n : nodes) {
    w.BeginObject().Member("id", n.ID).Member("name", n.Name).Member("childOf", n.ChildOf);
    w.Key("prop").BeginObject().Member("size", n.Prop.size).Member("modTime", n.Prop.modTime).Member("mode", n.Prop.mode).EndObject();
    w.Member("type", 1).Member("children", "");
    w.Key("context").BeginObject().Member("absPath", n.AbsPath).EndObject();
    w.EndObject();
  }
  w.EndArray();
  if (!w.Finish()) return base::Fail("Error in reading data directory filesystem");
  return out;
}

base::Status Adapter::DeleteDataDirs(std::string_view body) const {
  auto doc = json::Document::Parse(body);
  if (!doc || !doc->Root().is_array()) return base::Fail("Error in parsing request data");
  struct Node {
    std::string name;
    std::string absPath;
  };
  std::vector<Node> wanted;
  for (const auto& item : doc->Root()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return base::Fail("Error in parsing request data");
    Node n;
    json::Binder b(item);
    b.Field("name", &n.name).Object("context", [&](json::Binder& c) { c.Field("absPath", &n.absPath); });
    if (!b.ok()) return base::Fail("Error in parsing request data");
    wanted.push_back(std::move(n));
  }
  std::vector<std::string> failed;
  for (const auto& n : wanted) {
    if (n.absPath.empty()) continue;
    bool ok = removeInside(basePath_, n.absPath);
    // A source node stands for every day of its source, although its path names the earliest one.
    if (auto source = sourceOfNode(basePath_, n.name, n.absPath); ok && source) {
      for (const auto& folder : sourceFolders(basePath_, *source)) ok = removeInside(basePath_, folder) && ok;
    }
    if (!ok) failed.push_back(n.name);
  }
  if (!failed.empty()) {
    rlog::Trace(5, "datastore.DeleteDataDirs", "Folders not deleted: {}", fmt::join(failed, ", "));
    return base::Fail("Error in deleting data directories");
  }
  return base::Ok();
}

}  // namespace vaxo::datastore
