// Start-up of the profile packages: the profiles folder and the built-in packages, and the shell's
// profile commands on them.
#include <utility>

#include "profiles/apply.h"
#include "profiles/export.h"
#include "profiles/store.h"
#include "profiles/validate.h"
#include "start/cli_services.h"
#include "start/profiles_init.h"

namespace vaxo::start {

namespace {

// Converts a loaded package into the shell's own type. It takes the package by value so that the
// header's strings can be moved out; a caller that still needs the package must copy it first.
// Missing tags and a missing directory both become empty lists, so the shell cannot tell "absent"
// from "empty".
TRXProfile toShell(profiles::TRXProfile p) {
  TRXProfile out;
  profiles::TRXHeader& h = p.header;
  out.header = TRXHeader{.magic = std::move(h.magic),
                         .version = h.version,
                         .profile_id = std::move(h.profile_id),
                         .name = std::move(h.name),
                         .description = std::move(h.description),
                         .target_app = std::move(h.target_app),
                         .min_app_version = std::move(h.min_app_version),
                         .created_at = h.created_at,
                         .created_by = std::move(h.created_by),
                         .tags = h.tags.value_or(std::vector<std::string>{})};
  // Called on an lvalue, value_or returns a new vector, which the loop keeps alive; the strings
  // are moved out of that copy, not out of `p`.
  for (profiles::DirectoryEntry& e : p.directory.value_or(std::vector<profiles::DirectoryEntry>{})) {
    out.directory.push_back(DirectoryEntry{.id = std::move(e.id),
                                           .type = std::move(e.type),
                                           .version = e.version,
                                           .name = std::move(e.name),
                                           .role = std::move(e.role)});
  }
  return out;
}

// No filter stays no filter, which remains distinct from a filter whose lists are empty. The two
// fields are filled by position.
std::optional<profiles::ApplyFilter> toProfiles(const std::optional<ApplyFilter>& f) {
  if (!f) return std::nullopt;
  return profiles::ApplyFilter{f->IncludeTypes, f->ResourceIDs};
}

// An error is passed on as it is. A result with `success` false is still a value here, with its
// messages in `errors`, so a caller has to look at both.
Result<ImportResult> fromProfiles(Result<profiles::ImportResult> r) {
  if (!r) return std::unexpected(r.error());
  ImportResult out{.success = r->success, .applied = std::move(r->applied), .errors = std::move(r->errors)};
  for (profiles::RenameEntry& e : r->renamed) out.renamed.push_back({e.type, e.original, e.applied});
  return out;
}

}  // namespace

// Step 27, after the dashboards: a failure is ignored (the shell and the routes then see no built-in
// packages).
void InitializeProfiles() {
  (void)profiles::Initialize();
  // The slots are filled even when the initialization above failed; the commands then report
  // whatever the profiles package answers.
  ProfileSlots& slots = CLIServices().profiles;
  slots.ListTRXProfiles = []() -> Result<std::vector<TRXProfileSummary>> {
    auto rows = profiles::ListTRXProfiles();
    if (!rows) return std::unexpected(rows.error());
    std::vector<TRXProfileSummary> out;
    for (profiles::TRXProfileSummary& s : *rows) {
      // The four resource figures are set by position, so their order must match the fields of the
      // shell's struct.
      out.push_back(TRXProfileSummary{
          .profile_id = std::move(s.profile_id),
          .name = std::move(s.name),
          .description = std::move(s.description),
          .target_app = std::move(s.target_app),
          .min_app_version = std::move(s.min_app_version),
          .tags = s.tags.value_or(std::vector<std::string>{}),
          .resources = {s.resources.dashboards, s.resources.rules, s.resources.data_collectors, s.resources.transforms},
          .file_size = s.file_size,
          .created_at = s.created_at,
          .source = std::move(s.source)});
    }
    return out;
  };
  slots.GetTRXProfile = [](const std::string& name) -> Result<TRXProfile> {
    auto p = profiles::GetTRXProfile(name);
    if (!p) return std::unexpected(p.error());
    return toShell(std::move(*p));
  };
  slots.DeleteTRXProfile = [](const std::string& name) { return profiles::DeleteTRXProfile(name); };
  slots.GetProfilesDir = [] { return profiles::GetProfilesDir(); };
  slots.ExportRawResources = [](const std::vector<std::string>& types) -> Result<RawResourcesExport> {
    auto e = profiles::ExportRawResources(types);
    if (!e) return std::unexpected(e.error());
    // Also filled by position: dashboards, rules, data collectors, transforms.
    return RawResourcesExport{std::move(e->dashboards), std::move(e->rules), std::move(e->data_collectors),
                              std::move(e->transforms)};
  };
  slots.ApplyTRXProfile = [](const std::string& path, const std::optional<ApplyFilter>& filter) {
    return fromProfiles(profiles::ApplyTRXProfile(path, toProfiles(filter)));
  };
  slots.ApplyTRXProfileByName = [](const std::string& name, const std::optional<ApplyFilter>& filter) {
    return fromProfiles(profiles::ApplyTRXProfileByName(name, toProfiles(filter)));
  };
  // The shell validates the package it loaded; it keeps it whole between the two calls.
  auto last = std::make_shared<std::optional<profiles::TRXProfile>>();
  // Keeps a full copy of the package in `last`, which the validation slot shares. The copy must be
  // made before toShell moves the strings out of `p`. A failed load returns earlier and leaves the
  // previously loaded package in place.
  slots.LoadTRXProfile = [last](const std::string& path) -> Result<TRXProfile> {
    auto p = profiles::LoadTRXProfile(path);
    if (!p) return std::unexpected(p.error());
    *last = *p;
    return toShell(std::move(*p));
  };
  // The argument is ignored: what gets validated is the package of the latest successful
  // LoadTRXProfile. After loading A and then B, validating A's shell copy gives B's result.
  // GetTRXProfile does not change `last`, so a package fetched by name is not what this checks.
  slots.ValidateTRXProfileDetailed = [last](const TRXProfile&) {
    ProfileValidation out;
    // Before any successful load the answer is a default ProfileValidation.
    if (!last->has_value()) return out;
    profiles::DetailedValidation v = profiles::ValidateTRXProfileDetailed(**last);
    out.valid = v.valid;
    out.errors = std::move(v.errors);
    out.warnings = std::move(v.warnings);
    return out;
  };
}

}  // namespace vaxo::start
