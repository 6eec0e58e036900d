/*
 * Lists, finds and deletes packages from two sources: folders on disk and a table of decoded
 * packages held in memory. Initialize settles the folder first and then fills the table; lookups
 * and deletion try the disk before the table. The folder's path and the table are shared by all
 * threads under one mutex, and callers take a copy of the path or a shared pointer, so no package
 * file is read while the lock is held.
 */
#include "profiles/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "flags/flags.h"

namespace vaxo::profiles {

namespace fs = std::filesystem;
using base::Fail;
using base::Ok;

namespace {

// The size is the length of the encoded bytes, kept for the listing's file_size once only the
// decoded package remains.
struct Builtin {
  std::shared_ptr<const TRXProfile> profile;
  int64_t size = 0;
};

std::shared_mutex g_mu;  // guards the two below
// Empty means not set; GetProfilesDir then works the path out from the application directory.
std::string g_dir;
// The map's key order is what gives the listing its order by profile_id.
std::map<std::string, Builtin> g_builtin;  // by profile_id

std::string lowerCaseErrno(int err) {
  std::string s = std::strerror(err);
  // Turns "No such file" into "no such file". The cast to unsigned char is needed because tolower
  // is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The size of a stored file, or 0 when it cannot be had.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hands out shared ownership, so the package stays valid after the lock is released, even if the
// table is replaced meanwhile.
std::shared_ptr<const TRXProfile> findBuiltin(const std::string& id) {
  std::shared_lock lock(g_mu);
  auto it = g_builtin.find(id);
  return it == g_builtin.end() ? nullptr : it->second.profile;
}

}  // namespace

// Must be asked before a name is joined to the folder: "..", or a name with a slash, could lead
// outside it, and a NUL would cut the path short when passed on as a C string.
bool IsSinglePathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string GetProfilesDir() {
  {
    std::shared_lock lock(g_mu);
    if (!g_dir.empty()) return g_dir;
  }
  return (fs::path(flags::Get().AppDir) / "profiles").string();
}

Status Initialize() {
  std::string dir = (fs::path(flags::Get().AppDir) / "profiles").string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  {
    // The block ends the lock before InitializeEmbedded, which takes the same non-recursive mutex
    // and would otherwise deadlock.
    std::unique_lock lock(g_mu);
    g_dir = dir;
  }
  InitializeEmbedded();
  return Ok();
}

void InitializeEmbedded() {
  // Decoding fills a local table that is moved in under the lock at the end, so readers see the
  // old table or the new one, never a partial one.
  std::map<std::string, Builtin> table;
  for (const internal::EmbeddedFile& f : internal::Table()) {
    // "/<folder>/profile.trx": one folder level under the table's root.
    std::string_view path = f.path;
    if (!path.starts_with('/') || !path.ends_with("/profile.trx")) continue;
    // For "/Environment_Snapshot/profile.trx", 33 characters less the slash and the 12 of the
    // suffix leave the 20 of the folder name.
    std::string_view folder = path.substr(1, path.size() - 1 - std::string_view("/profile.trx").size());
    if (!IsSinglePathElement(folder)) continue;
    auto p = LoadTRXProfileFromBytes(f.data);
    if (!p) continue;
    // Copied before the package is moved away below. The key is the header's id, not the folder,
    // and a later file with the same id replaces the earlier one.
    std::string id = p->header.profile_id;
    table[id] = Builtin{std::make_shared<const TRXProfile>(std::move(*p)), static_cast<int64_t>(f.data.size())};
  }
  std::unique_lock lock(g_mu);
  g_builtin = std::move(table);
}

std::vector<TRXProfileSummary> ListEmbeddedProfiles() {
  std::shared_lock lock(g_mu);
  std::vector<TRXProfileSummary> rows;
  for (const auto& [id, b] : g_builtin) {
    TRXProfileSummary s = b.profile->ToSummary(b.size);
    s.source = kSourceInternal;
    rows.push_back(std::move(s));
  }
  return rows;
}

Result<std::vector<TRXProfileSummary>> ListTRXProfiles() {
  std::string dir = GetProfilesDir();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(fmt::format("open {}: {}", dir, ec.message()));
  }
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Fail(fmt::format("readdirent {}: {}", dir, ec.message()));
      // A separate error code, so an entry that cannot be examined is left out without ending the
      // listing.
      std::error_code dir_ec;
      if (it->is_directory(dir_ec)) names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());

  std::vector<TRXProfileSummary> rows;
  // Holds header ids, not folder names. It hides built-in packages only: two folders with the same
  // profile_id both get a row.
  std::set<std::string> shadowed;
  for (const std::string& name : names) {
    std::string file = (fs::path(dir) / name / "profile.trx").string();
    if (!isFile(file)) continue;
    auto p = LoadTRXProfile(file);
    // Skipped before its id is noted, so a broken copy does not hide the built-in package.
    if (!p) continue;
    TRXProfileSummary s = p->ToSummary(fileSize(file));
    s.source = kSourceExternal;
    shadowed.insert(s.profile_id);
    rows.push_back(std::move(s));
  }
  for (TRXProfileSummary& s : ListEmbeddedProfiles()) {
    if (!shadowed.contains(s.profile_id)) rows.push_back(std::move(s));
  }
  return rows;
}

Result<TRXProfile> GetTRXProfile(const std::string& name) {
  if (IsSinglePathElement(name)) {
    std::string file = (fs::path(GetProfilesDir()) / name / "profile.trx").string();
    struct stat st {};
    // An existing file settles the matter: if it does not load, its error is returned and the
    // built-in package is not tried.
    if (::stat(file.c_str(), &st) == 0) return LoadTRXProfile(file);
  }
  if (auto b = findBuiltin(name)) return *b;
  return Fail(fmt::format("profile not found: {}", name));
}

Status DeleteTRXProfile(const std::string& name) {
  std::string path = (fs::path(GetProfilesDir()) / name).string();
  if (IsSinglePathElement(name)) {
    struct stat st {};
    // lstat looks at a link itself, so even a dangling link counts as present and is removed.
    // Failures other than a missing entry go on to remove_all, which reports them.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) return Fail(fmt::format("unlinkat {}: {}", path, ec.message()));
      return Ok();
    }
  }
  if (findBuiltin(name)) return Fail(fmt::format("cannot delete embedded profile: {}", name));
  // The error number is fixed rather than read from errno, since a refused name gets here without
  // any system call having been made for it.
  return Fail(fmt::format("stat {}: {}", path, lowerCaseErrno(ENOENT)));
}

namespace internal {
void SetProfilesDir(std::string dir) {
  std::unique_lock lock(g_mu);
  g_dir = std::move(dir);
}
}  // namespace internal

}  // namespace vaxo::profiles
