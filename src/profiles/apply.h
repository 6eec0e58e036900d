// Applying a package: creates its dashboards, data collectors, transforms and rules in the running server
// (all of them, or a selection), and reports what was created, what had to be renamed and what failed.
//
// Every application first takes a snapshot of the stored dashboards and deletes them, creates the
// package's resources in package order, then adds the snapshot's dashboards again (new identifiers,
// same order, after the package's). Names that must be unique (dashboards of type grid and table,
// collectors, rule triggers and actions) are made free by appending "-N", compared without regard to
// case. Nothing is rolled back: once application has begun every failure is one text of `errors`.
//
// The stores are reached only through their public operations, collected in ApplyTargets (the running
// server's by default; tests give their own). Applications are serialised by one lock, so two at once
// cannot duplicate the dashboards each restores. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboards/dashboard.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "profiles/format.h"
#include "profiles/server.h"
#include "rulesengine/records.h"

namespace vaxo::profiles {

// The selection: type words (compared without regard to case) and resource identifiers (exact); an
// empty list does not restrict.
struct ApplyFilter {
  std::vector<std::string> IncludeTypes;
  std::vector<std::string> ResourceIDs;
};

struct RenameEntry {
  std::string type;  // "dashboard", "data_collector", "rule" or "action"
  std::string original;
  std::string applied;
};

struct ImportResult {
  bool success = true;
  std::map<std::string, int64_t> applied;  // "dashboards", "data_collectors", "transforms", "rules"
  std::vector<RenameEntry> renamed;
  std::vector<std::string> errors;
};

void WriteImportResultJSON(platform::json::Writer& w, const ImportResult& r);

// One collector as application sees it.
struct CollectorName {
  std::string name;
};

// The operations of the other stores that application uses. An empty function means the store does not
// exist (for collectors "Data collectors not initialized", for rules "Rules store not initialized").
struct ApplyTargets {
  // Dashboards: full records in stored order (of one type, or all for ""), delete by id, add last.
  std::function<std::vector<dashboards::Dashboard>(std::string_view type)> ListFullDashboards;
  std::function<Status(const std::string& id)> DeleteDashboard;
  std::function<Result<std::string>(dashboards::Dashboard d)> AddDashboard;
  // Collectors: the names of all collectors, the type number of a type name ("mqttBroker"; nullopt for
  // none), and add (name, type, enabled, config JSON text).
  std::function<Result<std::vector<std::string>>()> CollectorNames;
  std::function<std::optional<int>(std::string_view name)> CollectorTypeNumber;
  std::function<Result<std::string>(const std::string& name, int type, bool enabled, const std::string& config)>
      AddDataCollector;
  // Transforms: add (empty id, type, configuration JSON text).
  std::function<Result<std::string>(const std::string& type, const std::string& config)> AddTransform;
  // Rules.
  std::function<Result<std::vector<rulesengine::TriggerRecT>>()> ListTriggers;
  std::function<Result<std::string>(rulesengine::TriggerRecT t)> AddTrigger;
  std::function<Result<std::vector<rulesengine::ActionRecT>>()> ListActions;
  std::function<Result<std::string>(const std::string& name, int64_t kind, const std::string& options, bool is_next,
                                    const std::string& next_id)>
      AddAction;
  std::function<Result<std::string>(const std::string& action_id, const std::string& trigger_id)> AddActionToTrigger;
  // The simulator.
  std::function<bool()> SimulatorRunning;
  std::function<Status(base::Duration period)> StartSimulator;
  std::function<void()> StopSimulator;
};

// The running server's stores: the process-wide ones and the server's own objects in `objects` (a store
// it lacks is not initialized).
ApplyTargets ServerTargets(const ServerObjects& objects = {});
// The targets used by the operations below (nullopt: the process-wide stores only); start-up sets the
// running server's while it runs, tests their own.
void SetApplyTargets(std::optional<ApplyTargets> targets);

// Loads the file, validates it ("failed to load profile: %w", "profile validation failed: %w") and
// applies it.
Result<ImportResult> ApplyTRXProfile(const std::string& path, const std::optional<ApplyFilter>& filter);
// Finds the package as GetTRXProfile does ("failed to load profile <name>: %w") and applies it without
// validation.
Result<ImportResult> ApplyTRXProfileByName(const std::string& name, const std::optional<ApplyFilter>& filter);
// Applies a loaded package; never fails as a whole.
ImportResult ApplyTRXProfileFromMemory(const TRXProfile& p, const std::optional<ApplyFilter>& filter);

bool shouldApplyResource(const Resource& r, const std::optional<ApplyFilter>& filter);
// The name with "-2", "-3", ... "-1000" appended, the first that no existing name equals without regard
// to case; "<name>-1001" unchecked when all are taken.
std::string generateUniqueName(const std::string& name, const std::vector<std::string>& existing);
// A collector type from a payload's "type": a number's whole part, a type name (`number_of`, may be
// empty), or a text beginning with a decimal number. Errors: "unknown data collector type: <text>",
// "invalid type field: expected int or string, got <kind>".
Result<int> resolveDataCollectorType(const base::Value& type,
                                     const std::function<std::optional<int>(std::string_view)>& number_of);
// The request's simulator settings: "status" true starts a simulator that is not running (period from
// "frequency": a number of milliseconds or a duration text, else 1 s), false stops it; no "status"
// does nothing. "invalid status type: expected bool" for a status that is not a Boolean.
Status applySimulatorSettings(const base::ValueMap& settings);

}  // namespace vaxo::profiles
