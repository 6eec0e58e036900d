// Where packages come from: the profiles folder of the application directory, where each stored package
// is the file "profile.trx" in a folder of its own, and the packages built into the program.
//
// The folder's name finds a stored package (GetTRXProfile, DeleteTRXProfile, apply by name); the
// listing identifies packages by their header's profile_id, and a stored package shadows the built-in
// one with the same profile_id whatever its folder is called. Only a single path element (not empty, no
// "/", not "." or "..") ever reaches the folder: other names fall through to the built-in table.
//
// Stored packages are never cached: every call reads the files again. The built-in table is filled by
// Initialize (start-up, before the web server and the shell can call in) and only read afterwards; the
// calls below are safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/format.h"

namespace vaxo::profiles {

inline constexpr std::string_view kSourceExternal = "external";
inline constexpr std::string_view kSourceInternal = "internal";

// Creates the profiles folder (with missing parents, mode 0755) and remembers it, then loads the
// built-in packages. A failure to create the folder is returned at once, and the built-in packages are
// then not loaded.
Status Initialize();

// Replaces the built-in table with the packages decoded from the program's embedded files; a file that
// does not decode is skipped.
void InitializeEmbedded();

// The folder remembered by Initialize, else "profiles" in the application directory.
std::string GetProfilesDir();

// The stored packages in folder order (source "external"; folders without a readable package are left
// out), then the built-in packages that no stored package shadows, sorted by profile_id (source
// "internal"). A missing profiles folder is no error; another failure to read it is returned.
Result<std::vector<TRXProfileSummary>> ListTRXProfiles();

// One row per built-in package, sorted by profile_id.
std::vector<TRXProfileSummary> ListEmbeddedProfiles();

// The stored package in the folder `name` (the loader's error when it does not load), else the built-in
// package whose profile_id is `name`, else "profile not found: <name>".
Result<TRXProfile> GetTRXProfile(const std::string& name);

// Removes the folder `name` with everything in it. Without such a folder: "cannot delete embedded
// profile: <name>" for a built-in package, else "stat <path>: no such file or directory".
Status DeleteTRXProfile(const std::string& name);

// Whether `name` may be joined to the profiles folder: a single path element.
bool IsSinglePathElement(std::string_view name);

namespace internal {
// One embedded file of the built-in packages: path "/<profile_id>/profile.trx".
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;  // static storage
  int64_t mod_time;
};
// Generated at build time from the encoded built-in packages.
std::span<const EmbeddedFile> Table();
// For tests: makes the profiles folder `dir` without creating it (empty: forget it).
void SetProfilesDir(std::string dir);
}  // namespace internal

}  // namespace vaxo::profiles
