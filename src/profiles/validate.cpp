/*
 * Judges a profile package by two separate routes that share the JSON syntax test and the version
 * comparison defined near the top. One route returns an error built on a sentinel, the other
 * gathers texts and decides for each finding whether it is an error or only a warning. The two
 * spell out their rules and messages independently, so a changed rule has to be changed in both.
 * Schema checks pass through one helper that turns the validator's status into a result object,
 * which the detailed route then merges into its own lists.
 */
#include "profiles/validate.h"

#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"
#include "version/version.h"

namespace vaxo::profiles {

using base::Error;
using base::Fail;
using base::Ok;

// The extern declarations in the header give these const objects external linkage; without that
// include they would be private to this file. The texts double as prefixes, because detailed()
// writes its detail after them.
const Error ErrInvalidMagic = Error::Sentinel("invalid magic: not a valid .trx profile");
const Error ErrUnsupportedVersion = Error::Sentinel("unsupported profile version");
const Error ErrIncompatibleApp = Error::Sentinel("profile is not compatible with this application");
const Error ErrAppVersionTooOld = Error::Sentinel("application version is too old for this profile");
const Error ErrEmptyProfileID = Error::Sentinel("profile ID cannot be empty");
const Error ErrEmptyProfileName = Error::Sentinel("profile name cannot be empty");
const Error ErrDuplicateResourceID = Error::Sentinel("duplicate resource ID in directory");
const Error ErrResourceNotInDirectory = Error::Sentinel("resource not found in directory");
const Error ErrResourceTypeMismatch = Error::Sentinel("resource type does not match directory entry");
const Error ErrOrphanedDirectory = Error::Sentinel("directory contains entries without corresponding resources");
const Error ErrInvalidJSON = Error::Sentinel("invalid JSON in profile field");

namespace {

// An empty text counts as a field left out and passes, although the parser would reject it. Only
// syntax is tested, so a bare number passes too.
bool isJSONText(std::string_view text) { return text.empty() || nlohmann::json::accept(text); }

// Yields at least one part: "4.0.x" gives 4, 0, 0, "4.0.1-beta" gives 4, 0, 1, and an empty text
// gives a single 0.
std::vector<int64_t> versionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Runs after the lowercase test, so "vV4" loses both letters, while "Vv4" keeps its "v" and its
  // first part reads as 0.
  if (v.starts_with('V')) v.remove_prefix(1);
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n = 0;
    for (char c : part) {
      // The cast matters because isdigit is undefined for negative values, which a plain char may
      // hold for non-ASCII bytes.
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      // Keeps the multiplication inside int64_t: below 2^58 the result stays under about 2.9e18,
      // while the limit is about 9.2e18. Once the bound is reached, further digits are skipped.
      if (n < (int64_t{1} << 58)) n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    // May equal the length after a trailing dot; substr accepts that and gives an empty part, so
    // "4." becomes 4, 0.
    start = dot + 1;
  }
  return parts;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Passes the kind along as the cause, so Is(kind) still matches although the text has grown.
Error detailed(const Error& kind, std::string_view detail) {
  return Error(fmt::format("{}: {}", kind.Text(), detail), kind);
}

// Yields at most one error text, since the validator reports a single status; on success the
// defaults of the result stand.
SchemaValidationResult check(std::string_view schema, std::string_view document) {
  SchemaValidationResult r;
  if (auto st = jsonschema::Validate(schema, document); !st) {
    r.valid = false;
    r.errors.push_back(st.error().Text());
  }
  return r;
}

}  // namespace

bool VersionReaches(std::string_view app_version, std::string_view min_version) {
  if (min_version.empty()) return true;
  std::vector<int64_t> app = versionParts(app_version);
  std::vector<int64_t> min = versionParts(min_version);
  for (size_t i = 0; i < app.size() && i < min.size(); ++i) {
    // The first differing position decides, as numbers and not as text: 4.0.1 does not reach 10,
    // because 4 is less than 10.
    if (app[i] != min[i]) return app[i] > min[i];
  }
  // Reached when all shared positions are equal: 1.2 does not reach 1.2.0 (2 parts against 3), but
  // 1.2.0 reaches 1.2.
  return app.size() >= min.size();
}

bool isVersionCompatible(std::string_view min_version) { return VersionReaches(version::kVersion, min_version); }

// The order of the checks decides which error a package with several problems gets: header first,
// then directory against resources, then JSON syntax.
Status ValidateTRXProfile(const TRXProfile& p) {
  const TRXHeader& h = p.header;
  if (h.magic != kMagic) return Fail(ErrInvalidMagic);
  // Only newer versions are refused; version 0 passes here.
  if (h.version > kSupportedVersion) {
    return Fail(detailed(ErrUnsupportedVersion,
                         fmt::format("profile version {}, supported version {}", h.version, kSupportedVersion)));
  }
  if (h.target_app != "VAXO" && h.target_app != "Olvane") {
    return Fail(detailed(ErrIncompatibleApp, fmt::format("target app is {}", h.target_app)));
  }
  if (!h.min_app_version.empty() && !isVersionCompatible(h.min_app_version)) {
    return Fail(detailed(ErrAppVersionTooOld, fmt::format("profile requires version {}, running version {}",
                                                          h.min_app_version, version::kVersion)));
  }
  if (h.profile_id.empty()) return Fail(ErrEmptyProfileID);
  if (h.name.empty()) return Fail(ErrEmptyProfileName);

  // Holds pointers into the directory, so those elements must stay in place until the matching
  // loop ends. The ordered map also makes the list of leftovers come out sorted by ID.
  std::map<std::string, const DirectoryEntry*> entries;
  for (const DirectoryEntry& e : p.Directory()) {
    if (!entries.emplace(e.id, &e).second) return Fail(detailed(ErrDuplicateResourceID, e.id));
  }
  for (const Resource& r : p.Resources()) {
    auto it = entries.find(r.id);
    if (it == entries.end()) return Fail(detailed(ErrResourceNotInDirectory, r.id));
    // Has to come before the erase below, which invalidates the iterator.
    if (it->second->type != r.type) {
      return Fail(detailed(ErrResourceTypeMismatch, fmt::format("directory says {}, resource says {} for ID {}",
                                                                it->second->type, r.type, r.id)));
    }
    // Each entry can be claimed once. A second resource with the same ID therefore fails as not in
    // the directory, and whatever remains after the loop has no resource.
    entries.erase(it);
  }
  if (!entries.empty()) {
    std::vector<std::string> left;
    for (const auto& [id, e] : entries) left.push_back(id);
    return Fail(detailed(ErrOrphanedDirectory, listText(left)));
  }

  const UnifiedConfig& c = p.configurations;
  // The pairs carry addresses, so no text is copied, and pair deduction turns the literals into
  // plain pointers, giving the list one element type despite their different lengths.
  for (const auto& [text, field] : {std::pair{&c.schema, "configurations.schema"},
                                    std::pair{&c.defaults, "configurations.defaults"},
                                    std::pair{&c.layout, "configurations.layout"}}) {
    if (!isJSONText(*text)) return Fail(detailed(ErrInvalidJSON, field));
  }
  for (const Resource& r : p.Resources()) {
    for (const auto& [text, field] : {std::pair{&r.config.schema, "config.schema"},
                                      std::pair{&r.config.defaults, "config.defaults"},
                                      std::pair{&r.config.layout, "config.layout"},
                                      std::pair{&r.resource.data, "resource.data"}}) {
      if (!isJSONText(*text)) return Fail(detailed(ErrInvalidJSON, fmt::format("resource {} {}", r.id, field)));
    }
  }
  return Ok();
}

// Only the error helper clears the valid flag, so a package with nothing but warnings stays valid.
// Errors appear in the order of the checks, which the tests rely on.
DetailedValidation ValidateTRXProfileDetailed(const TRXProfile& p) {
  DetailedValidation v;
  auto error = [&v](std::string text) {
    v.valid = false;
    v.errors.push_back(std::move(text));
  };
  auto warning = [&v](std::string text) { v.warnings.push_back(std::move(text)); };
  const TRXHeader& h = p.header;

  if (h.magic != kMagic) error("Invalid magic: not a valid .trx profile");
  if (h.version > kSupportedVersion) {
    error(fmt::format("Unsupported version: {} (max supported: {})", h.version, kSupportedVersion));
  }
  if (h.target_app != "VAXO" && h.target_app != "Olvane") error(fmt::format("Incompatible target app: {}", h.target_app));
  // A warning here, whereas ValidateTRXProfile refuses the package for the same reason.
  if (!h.min_app_version.empty() && !isVersionCompatible(h.min_app_version)) {
    warning(fmt::format("Profile requires version {}, running {}", h.min_app_version, version::kVersion));
  }
  if (h.profile_id.empty()) error("Profile ID is empty");
  if (h.name.empty()) error("Profile name is empty");

  std::set<std::string> ids;
  for (const DirectoryEntry& e : p.Directory()) {
    if (!ids.insert(e.id).second) error(fmt::format("Duplicate directory ID: {}", e.id));
  }
  std::set<std::string> with_resource;
  for (const Resource& r : p.Resources()) {
    if (!ids.contains(r.id)) error(fmt::format("Resource {} not in directory", r.id));
    // Recorded even when the directory lacks the ID; that does no harm, since the next loop looks
    // up directory IDs only.
    with_resource.insert(r.id);
  }
  for (const std::string& id : ids) {
    if (!with_resource.contains(id)) error(fmt::format("Directory entry {} has no resource", id));
  }
  const UnifiedConfig& c = p.configurations;
  if (!isJSONText(c.schema)) error("Invalid JSON in configurations.schema");
  if (!isJSONText(c.defaults)) error("Invalid JSON in configurations.defaults");
  if (!isJSONText(c.layout)) error("Invalid JSON in configurations.layout");
  for (const Resource& r : p.Resources()) {
    if (!isJSONText(r.resource.data)) error(fmt::format("Invalid JSON in resource {} data", r.id));
  }
  if (h.description.empty()) warning("Profile description is empty");
  // Tags may be absent altogether, so that is tested before looking inside.
  if (!h.tags || h.tags->empty()) warning("Profile has no tags");
  if (p.Directory().empty()) warning("Profile has no resources");

  auto schema = ValidateTRXProfileSchema(p);
  // A failed result would mean the check gave no verdict, hence a warning; a verdict of invalid
  // becomes errors.
  if (!schema) {
    warning(fmt::format("Schema validation error: {}", schema.error().Text()));
  } else if (!schema->valid) {
    for (const std::string& e : schema->errors) error(fmt::format("Schema: {}", e));
  }
  SchemaValidationResult data = ValidateAllResourcesData(p);
  if (!data.valid) {
    // Payload mismatches stay warnings, so a package whose payload has a key unknown to the small
    // schema is still valid.
    for (const std::string& e : data.errors) warning(fmt::format("Resource data: {}", e));
  }
  return v;
}

Result<SchemaValidationResult> ValidateTRXProfileSchema(const TRXProfile& p) {
  return check(PackageSchema(), ProfileJSON(p));
}

// Type words match exactly. Empty data gets no exemption here, unlike in isJSONText, so it can
// pass the syntax test and still be reported by the schema.
SchemaValidationResult ValidateResourceData(std::string_view type, std::string_view data) {
  if (type == "dashboard") return check(internal::DashboardSchema(), data);
  if (type == "rule") return check(internal::RuleSchema(), data);
  if (type == "data_collector") return check(internal::DataCollectorSchema(), data);
  if (type == "transform") return check(internal::TransformSchema(), data);
  return SchemaValidationResult{.valid = false, .errors = {fmt::format("unknown resource type: {}", type)}};
}

// Goes on past failing resources to collect all their texts; a package without resources is valid.
SchemaValidationResult ValidateAllResourcesData(const TRXProfile& p) {
  SchemaValidationResult all;
  for (const Resource& r : p.Resources()) {
    SchemaValidationResult one = ValidateResourceData(r.type, r.resource.data);
    if (one.valid) continue;
    all.valid = false;
    for (const std::string& e : one.errors) all.errors.push_back(fmt::format("resource {} ({}): {}", r.name, r.id, e));
  }
  return all;
}

}  // namespace vaxo::profiles
