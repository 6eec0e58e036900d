// Checking a package before it is applied.
//
// ValidateTRXProfile stops at the first problem and returns it as an error whose text begins with one of
// the kinds below (tell them apart with Is()); it guards applying a package file. The detailed
// validation runs every check and also checks the package against the package JSON schema and each
// payload against a small schema of its type; it serves the shell's validateconfig. Packages applied by
// name are not validated.
//
// All functions are pure apart from reading the running version; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profiles/format.h"

namespace vaxo::profiles {

inline constexpr int64_t kSupportedVersion = 1;

// The error kinds of the first-error validation.
extern const base::Error ErrInvalidMagic;          // "invalid magic: not a valid .trx profile"
extern const base::Error ErrUnsupportedVersion;    // "unsupported profile version"
extern const base::Error ErrIncompatibleApp;       // "profile is not compatible with this application"
extern const base::Error ErrAppVersionTooOld;      // "application version is too old for this profile"
extern const base::Error ErrEmptyProfileID;        // "profile ID cannot be empty"
extern const base::Error ErrEmptyProfileName;      // "profile name cannot be empty"
extern const base::Error ErrDuplicateResourceID;   // "duplicate resource ID in directory"
extern const base::Error ErrResourceNotInDirectory;  // "resource not found in directory"
extern const base::Error ErrResourceTypeMismatch;  // "resource type does not match directory entry"
extern const base::Error ErrOrphanedDirectory;     // "directory contains entries without corresponding resources"
extern const base::Error ErrInvalidJSON;           // "invalid JSON in profile field"

struct SchemaValidationResult {
  bool valid = true;
  std::vector<std::string> errors;
};

struct DetailedValidation {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

Status ValidateTRXProfile(const TRXProfile& p);
DetailedValidation ValidateTRXProfileDetailed(const TRXProfile& p);

// The package's JSON form against the package schema: one text, the validator's message, when it fails.
Result<SchemaValidationResult> ValidateTRXProfileSchema(const TRXProfile& p);
// A payload against the schema of its type word; "unknown resource type: <type>" for other words.
SchemaValidationResult ValidateResourceData(std::string_view type, std::string_view data);
// Every resource's payload; each text as "resource <name> (<id>): <text>".
SchemaValidationResult ValidateAllResourcesData(const TRXProfile& p);

// Whether `app_version` reaches `min_version` (empty: any). Versions drop one leading "v" then one "V",
// split at "." and read each part's leading digits (none: 0); parts compare in order over the positions
// both have, and on a tie the application needs at least as many parts.
bool VersionReaches(std::string_view app_version, std::string_view min_version);
// The same against the running program's version.
bool isVersionCompatible(std::string_view min_version);

// The package JSON schema (draft-07), embedded from package.schema.json.
std::string_view PackageSchema();

namespace internal {
// The schemas of the resources a package holds, by type, embedded from <type>.schema.json.
std::string_view DashboardSchema();
std::string_view RuleSchema();
std::string_view DataCollectorSchema();
std::string_view TransformSchema();
}  // namespace internal

}  // namespace vaxo::profiles
