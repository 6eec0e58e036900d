// Exporting the configuration: the current dashboards, rules, data collectors and transforms as one
// record whose JSON form is the input from which packages are made. The export only reads.
//
// Type words (exact): "rule"/"rules", "dashboard"/"dashboards", "transform"/"transforms",
// "data_collector"/"datacollectors"/"data_collectors"; other words are ignored. Each list is always
// written, empty when not asked for or when its source is missing or unreadable.
//
// Safe from any thread; each store guards its own listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboards/dashboard.h"
#include "profiles/format.h"
#include "profiles/server.h"
#include "rulesengine/records.h"

namespace vaxo::profiles {

// Each list holds one JSON text per row:
//   dashboards       {"id","name","data": the whole dashboard record} (types grid, then table)
//   rules            RuleExport {"trigger","actions"}
//   data_collectors  {"id","name","type": number,"config": the collector's record}
//   transforms       {"id","transformType","config"}
struct RawResourcesExport {
  std::vector<std::string> dashboards;
  std::vector<std::string> rules;
  std::vector<std::string> data_collectors;
  std::vector<std::string> transforms;
};

// The JSON object with the four lists, in the order above (indent "" for compact text).
std::string RawResourcesJSON(const RawResourcesExport& e, std::string indent = "");

struct CollectorRow {
  std::string id;
  std::string name;
  int type = 0;
  Result<std::string> config;  // the collector's record as JSON, or why it cannot be had
};

struct TransformRow {
  std::string id;
  std::string type;
  std::string config;  // stored JSON text
};

// What the export reads; an empty function means the source does not exist.
struct ExportSources {
  std::function<std::vector<dashboards::Dashboard>(std::string_view type)> ListFullDashboards;
  std::function<Result<std::vector<rulesengine::TriggerRecT>>()> ListTriggers;
  std::function<Result<std::vector<rulesengine::ActionRecT>>()> ListActions;
  std::function<Result<std::vector<rulesengine::TriggerActionRecT>>()> ListTriggerActions;
  std::function<Result<std::vector<CollectorRow>>()> ListCollectors;
  std::function<Result<std::vector<TransformRow>>()> ListTransforms;
};

// The running server's sources: the process-wide ones and the server's own objects in `objects`.
ExportSources ServerExportSources(const ServerObjects& objects = {});
// The sources the export reads (nullopt: the process-wide ones only); start-up sets the running server's
// while it runs, tests their own.
void SetExportSources(std::optional<ExportSources> sources);

// Never fails.
Result<RawResourcesExport> ExportRawResources(const std::vector<std::string>& types);

// {"id","transformType","config"}: config is the stored text parsed as JSON, null when empty or not JSON.
std::string TransformToExport(const std::string& id, const std::string& type, const std::string& config);

}  // namespace vaxo::profiles
