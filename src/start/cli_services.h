// What the interactive shell needs of packages that join the server after it: the users, the sensor
// simulator and the profile packages, reached through function slots that start-up fills. A slot that
// is empty makes its commands answer "<what> not available" (nothing else happens). The debug slots
// start filled with the trace log's switches; the exit slot with the process exit.
//
// The records below carry what the shell prints of the simulator's catalogue and of profile packages.
//
// Thread safety: fill the slots before StartCLI runs, or from the shell's own thread (the start
// sequence that the shell's start and restart commands run); the shell reads them on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::start {

using platform::base::Duration;
using platform::base::Result;
using platform::base::Status;

// One row of the simulator's metric catalogue.
struct MetricInfo {
  std::string Name;
  std::string Path;  // "/vSensor/" and the name
  std::string Type;  // "number", "bool" or "string"
  std::string Description;
  std::string Range;
  std::string Units;  // may be empty
  std::string Features;
};

// The header of a profile package.
struct TRXHeader {
  std::string magic;
  int64_t version = 0;
  std::string profile_id;
  std::string name;
  std::string description;
  std::string target_app;
  std::string min_app_version;
  int64_t created_at = 0;  // Unix seconds
  std::string created_by;
  std::vector<std::string> tags;
};

// One entry of a package's directory.
struct DirectoryEntry {
  std::string id;
  std::string type;  // "dashboard", "rule", "data_collector", "transform", ...
  int64_t version = 0;
  std::string name;
  std::string role;
};

struct TRXProfile {
  TRXHeader header;
  std::vector<DirectoryEntry> directory;
};

struct ResourceCounts {
  int64_t dashboards = 0;
  int64_t rules = 0;
  int64_t data_collectors = 0;
  int64_t transforms = 0;
};

struct TRXProfileSummary {
  std::string profile_id;
  std::string name;
  std::string description;
  std::string target_app;
  std::string min_app_version;
  std::vector<std::string> tags;
  ResourceCounts resources;
  int64_t file_size = 0;   // bytes
  int64_t created_at = 0;  // Unix seconds
  std::string source;      // "external" or "internal"
};

// The selection of an apply: resource type words and resource identifiers.
struct ApplyFilter {
  std::vector<std::string> IncludeTypes;
  std::vector<std::string> ResourceIDs;
};

struct RenameEntry {
  std::string type;
  std::string original;
  std::string applied;
};

struct ImportResult {
  bool success = false;
  std::map<std::string, int64_t> applied;  // resource type -> number applied
  std::vector<RenameEntry> renamed;
  std::vector<std::string> errors;
};

// The current configuration as four lists of JSON texts (one per resource), written in this key order:
// dashboards, rules, data_collectors, transforms.
struct RawResourcesExport {
  std::vector<std::string> dashboards;
  std::vector<std::string> rules;
  std::vector<std::string> data_collectors;
  std::vector<std::string> transforms;
};

// The verdict of a detailed package validation.
struct ProfileValidation {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct UserSlots {
  // The sign-in identifiers of the in-memory user list, in list order.
  std::function<std::vector<std::string>()> UserIDs;
  // Deletes every user ("Invalid user provided", "User deletion failed").
  std::function<Status()> DeleteAllUser;
  // Replaces a user's password ("Invalid user provided", "Internal server error").
  std::function<Status(const std::string& id, const std::string& password)> ResetPassword;
};

struct DebugSlots {
  std::function<Status(int level)> EnableDebugging;
  std::function<Status()> DisableDebugging;
};

struct SimulatorSlots {
  // Starts (or restarts) the simulator with this period; prints its own lines when `print`.
  std::function<Status(Duration period, bool print)> StartSimulator;
  std::function<void(bool print)> StopSimulator;
  std::function<Status(bool enabled)> SetEnabled;
  std::function<std::vector<MetricInfo>()> GetMetricsInfo;
};

struct ProfileSlots {
  std::function<Result<std::vector<TRXProfileSummary>>()> ListTRXProfiles;
  std::function<Result<TRXProfile>(const std::string& name)> GetTRXProfile;
  std::function<Status(const std::string& name)> DeleteTRXProfile;
  std::function<std::string()> GetProfilesDir;
  std::function<Result<RawResourcesExport>(const std::vector<std::string>& types)> ExportRawResources;
  std::function<Result<ImportResult>(const std::string& path, const std::optional<ApplyFilter>& filter)>
      ApplyTRXProfile;
  std::function<Result<ImportResult>(const std::string& name, const std::optional<ApplyFilter>& filter)>
      ApplyTRXProfileByName;
  std::function<Result<TRXProfile>(const std::string& path)> LoadTRXProfile;
  std::function<ProfileValidation(const TRXProfile& profile)> ValidateTRXProfileDetailed;
};

struct CLISlots {
  UserSlots users;
  DebugSlots debug;
  SimulatorSlots simulator;
  ProfileSlots profiles;
  // Ends the program with this status and never returns: flushes the output, puts the terminal back and
  // asks for the end (utils::RequestExit: main returns the status), then the calling thread waits for
  // the process to end. The entry puts its own in.
  std::function<void(int status)> Exit;
};

// The process-wide slots.
CLISlots& CLIServices();

}  // namespace vaxo::start
