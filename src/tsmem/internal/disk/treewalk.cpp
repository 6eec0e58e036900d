/*
 * Turns folder names into dated day folders for the walkers. walkDays lists three levels, keeps
 * the names that parse as numbers in range, and hands each day to the callback with its computed
 * midnight. Only the base directory is listed with its error passed on; below it listDir turns a
 * failure into an empty list, so one bad folder does not stop the walk.
 */
#include "tsmem/internal/disk/treewalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {

namespace {

// Years beyond this make no calendar sense; their midnight saturates rather than overflowing.
constexpr int64_t kMaxYear = 100000000;

}  // namespace

// A year of 200000000 gets the largest value and so never falls before a retention cutoff. Within
// the limit the product fits: 100,000,000 years come to about 3.2e18 ms, below the 9.2e18 of
// int64.
int64_t dayMidnight(int64_t year, int64_t month, int64_t day) {
  if (year > kMaxYear) return std::numeric_limits<int64_t>::max();
  if (year < -kMaxYear) return std::numeric_limits<int64_t>::min();
  // Day 31 of a shorter month runs on into the next one, as a calendar date would.
  const int64_t days = platform::timefmt::DaysFromCivil(year, static_cast<int>(month), 1) + day - 1;
  return days * kDayMillis;
}

base::Result<std::vector<dirEntry>> listDirChecked(const std::string& path) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    base::Error cause = ErrnoError(errno);
    return base::Fail(base::Error(fmt::format("open {}: {}", path, cause.Text()), cause));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up. A failed lookup counts as not
    // a folder, and lstat keeps links from being followed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((path + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  return out;
}

std::vector<dirEntry> listDir(const std::string& path) {
  auto r = listDirChecked(path);
  if (!r) return {};
  return std::move(*r);
}

// Stops at one character, so "/data//" becomes "/data" and "/" stays.
std::string trimDir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  auto v = platform::text::ParseInt(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

base::Status walkDays(const std::string& base_dir, const std::function<void(const dayFolder&)>& fn) {
  auto years = listDirChecked(base_dir);
  if (!years) return base::Fail(years.error());
  for (const dirEntry& y : *years) {
    if (!y.isDir) continue;
    auto year = parseDecimal(y.name);
    if (!year) continue;
    const std::string ypath = base_dir + "/" + y.name;
    for (const dirEntry& m : listDir(ypath)) {
      if (!m.isDir) continue;
      auto month = parseDecimal(m.name);
      if (!month || *month < 1 || *month > 12) continue;
      const std::string mpath = ypath + "/" + m.name;
      for (const dirEntry& d : listDir(mpath)) {
        if (!d.isDir) continue;
        auto day = parseDecimal(d.name);
        if (!day || *day < 1 || *day > 31) continue;
        // The day list was read in full beforehand, so the callback may delete folders. The path
        // keeps the names as found, since "1" and "01" are different folders.
        fn(dayFolder{mpath + "/" + d.name, dayMidnight(*year, *month, *day)});
      }
    }
  }
  return base::Ok();
}

}  // namespace vaxo::tsmem::internal::disk
