// Profile packages: one file (".trx") that bundles dashboards, rules, data collectors and transforms so
// that a server can be set up for a use case in one step.
//
// A package is one MessagePack map (the primary form) or one TOML document (the second form) with the
// same structure and key names:
//
//   header          TRXHeader: identity and compatibility
//   directory       [DirectoryEntry]: one entry per resource, a quick lookup table
//   configurations  UnifiedConfig: package-level configuration texts (JSON or empty)
//   resources       [Resource]: the full definitions, in the order they are applied; each resource's
//                   payload is JSON text in resource.data
//
// The server only reads packages. Keys a record does not know are ignored in both forms; a missing key
// leaves its field empty; integers may have any MessagePack width. The same key names make the package's
// JSON form (WriteProfileJSON), used by validation and by the show route.
//
// Plain values: copy freely between threads. The loaders are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::profiles {

namespace base = platform::base;
using base::Result;
using base::Status;

inline constexpr std::string_view kMagic = "TRELLIVOX_APP_PROFILE";

struct TRXHeader {
  std::string magic;
  int64_t version = 0;
  std::string profile_id;  // the key of built-in packages; a stored package with the same id shadows one
  std::string name;
  std::string description;
  std::string target_app;       // "VAXO" or "Olvane"
  std::string min_app_version;  // dotted version; empty means any
  int64_t created_at = 0;       // Unix seconds
  std::string created_by;
  std::optional<std::vector<std::string>> tags;  // nullopt: absent or nil in the package
};

struct DirectoryEntry {
  std::string id;
  std::string type;  // "dashboard", "rule", "data_collector" or "transform" (exact words)
  int64_t version = 0;
  std::string name;
  std::string role;  // "", "main", "alert" or "helper"
};

// Three texts, each empty or JSON.
struct ResourceConfig {
  std::string schema;
  std::string defaults;
  std::string layout;
};
using UnifiedConfig = ResourceConfig;

struct ResourceData {
  std::string data;  // the payload as JSON text; its shape depends on the resource type
};

struct Resource {
  std::string id;
  std::string type;
  int64_t version = 0;
  std::string name;
  ResourceConfig config;
  ResourceData resource;
};

struct ResourceCounts {
  int64_t dashboards = 0;
  int64_t rules = 0;
  int64_t data_collectors = 0;
  int64_t transforms = 0;
};

struct TRXProfileSummary;

struct TRXProfile {
  TRXHeader header;
  std::optional<std::vector<DirectoryEntry>> directory;  // nullopt: absent or nil in the package
  UnifiedConfig configurations;
  std::optional<std::vector<Resource>> resources;

  // The directory's entries by exact type word; other words are not counted.
  ResourceCounts CountResources() const;
  // The listing row of this package with every field but `source` filled.
  TRXProfileSummary ToSummary(int64_t file_size) const;

  const std::vector<DirectoryEntry>& Directory() const;
  const std::vector<Resource>& Resources() const;
};

// One row of the package listing.
struct TRXProfileSummary {
  std::string profile_id;
  std::string name;
  std::string description;
  std::string target_app;
  std::string min_app_version;
  std::optional<std::vector<std::string>> tags;
  ResourceCounts resources;
  int64_t file_size = 0;
  int64_t created_at = 0;
  std::string source;  // "external" (stored) or "internal" (built in)
};

// Reads the whole file and decodes it as LoadTRXProfileFromBytes does; a read error is returned as the
// operating system reports it ("open <path>: No such file or directory").
Result<TRXProfile> LoadTRXProfile(const std::string& path);

// Decodes a package: as MessagePack when that succeeds and the header's magic is exactly kMagic, else as
// TOML (whatever its magic holds), whose error is returned when that fails too. An empty input is an
// empty package.
Result<TRXProfile> LoadTRXProfileFromBytes(std::string_view bytes);

// The package's JSON form: every key written, a list the package lacks as null, an empty one as [].
void WriteProfileJSON(platform::json::Writer& w, const TRXProfile& p);
std::string ProfileJSON(const TRXProfile& p);

void WriteSummaryJSON(platform::json::Writer& w, const TRXProfileSummary& s);

}  // namespace vaxo::profiles
