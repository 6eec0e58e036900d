/*
 * Reads the stores through a replaceable set of functions and turns each record into one JSON
 * text. ExportRawResources copies the current set once, then lets each known type word fill its
 * list; a missing function or a failed listing leaves a list empty instead of raising an error.
 * RawResourcesJSON puts the finished rows unchanged into one object, so each row must already be
 * valid JSON. The only shared state is the installed set, whose lock is released before any store
 * is read.
 */
#include "profiles/export.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "dashboards/dashboards.h"
#include "datacollectors/manager.h"
#include "platform/json/writer.h"
#include "rulesengine/export.h"
#include "rulesengine/rulesengine.h"
#include "transforms/transforms.h"

namespace vaxo::profiles {

namespace json = platform::json;
using base::Fail;

namespace {

std::shared_mutex g_sources_mu;
// While this is empty, each export builds the process-wide sources anew.
std::optional<ExportSources> g_sources;

// Returns a copy, so a running export keeps its functions even if SetExportSources replaces the
// set meanwhile.
ExportSources sources() {
  {
    std::shared_lock lock(g_sources_mu);
    if (g_sources) return *g_sources;
  }
  return ServerExportSources();
}

// A stored JSON text as a value: itself when it parses, else null.
void writeParsed(json::Writer& w, const std::string& text) {
  // Raw text goes into the row unchanged, so it is checked first: one broken stored text would
  // otherwise spoil the whole document.
  if (!text.empty() && nlohmann::json::accept(text)) {
    w.Raw(text);
  } else {
    w.Null();
  }
}

std::vector<std::string> exportDashboards(const ExportSources& s) {
  std::vector<std::string> rows;
  if (!s.ListFullDashboards) return rows;
  // Dashboards of other types are not exported. Asking once per type puts all grids before all
  // tables.
  for (std::string_view type : {"grid", "table"}) {
    for (const dashboards::Dashboard& d : s.ListFullDashboards(type)) {
      std::string out;
      json::Writer w(&out);
      w.BeginObject().Member("id", d.ID).Member("name", d.Name).MemberRaw("data", dashboards::DashboardJSON(d));
      w.EndObject();
      // A row the writer could not finish is dropped, and the others are kept.
      if (w.Finish()) rows.push_back(std::move(out));
    }
  }
  return rows;
}

std::vector<std::string> exportRules(const ExportSources& s) {
  std::vector<std::string> rows;
  // All three functions must exist, but their failures differ: without triggers there are no rows,
  // while a failed listing of actions or links still gives rules, with no actions.
  if (!s.ListTriggers || !s.ListActions || !s.ListTriggerActions) return rows;
  auto triggers = s.ListTriggers();
  if (!triggers) return rows;
  std::map<std::string, rulesengine::ActionRecT> actions;
  if (auto listed = s.ListActions()) {
    // The identifier is copied into the key before the record is moved, as a pair builds its first
    // member first. For a repeated identifier the first record stays.
    for (rulesengine::ActionRecT& a : *listed) actions.emplace(a.ID, std::move(a));
  }
  std::map<std::string, std::vector<std::string>> linked;
  if (auto links = s.ListTriggerActions()) {
    for (const rulesengine::TriggerActionRecT& l : *links) linked[l.TrigID].push_back(l.ActionID);
  }
  for (const rulesengine::TriggerRecT& t : *triggers) {
    rulesengine::RuleExport r;
    r.Trigger = rulesengine::ToExport(t);
    for (const std::string& id : linked[t.ID]) {
      // Actions follow the order of the links, and a link to an unlisted action is skipped. Links
      // to a1, a9 and a2, with a9 not listed, give a1 and a2.
      auto it = actions.find(id);
      if (it != actions.end()) r.Actions.push_back(rulesengine::ToExport(it->second));
    }
    if (auto text = rulesengine::EncodeRuleJSON(r)) rows.push_back(std::move(*text));
  }
  return rows;
}

std::vector<std::string> exportCollectors(const ExportSources& s) {
  std::vector<std::string> rows;
  if (!s.ListCollectors) return rows;
  auto list = s.ListCollectors();
  if (!list) return rows;
  for (const CollectorRow& c : *list) {
    // A collector whose record cannot be had is left out, without stopping the rest.
    if (!c.config) continue;
    std::string out;
    json::Writer w(&out);
    w.BeginObject().Member("id", c.id).Member("name", c.name).Member("type", static_cast<int64_t>(c.type));
    w.Key("config");
    writeParsed(w, *c.config);
    w.EndObject();
    if (w.Finish()) rows.push_back(std::move(out));
  }
  return rows;
}

std::vector<std::string> exportTransforms(const ExportSources& s) {
  std::vector<std::string> rows;
  if (!s.ListTransforms) return rows;
  auto list = s.ListTransforms();
  if (!list) return rows;
  for (const TransformRow& t : *list) rows.push_back(TransformToExport(t.id, t.type, t.config));
  return rows;
}

}  // namespace

std::string TransformToExport(const std::string& id, const std::string& type, const std::string& config) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("id", id).Member("transformType", type).Key("config");
  writeParsed(w, config);
  w.EndObject();
  (void)w.Finish();
  return out;
}

// Each word assigns its list anew, so giving both "rule" and "rules" reads the store twice but
// does not double the rows.
Result<RawResourcesExport> ExportRawResources(const std::vector<std::string>& types) {
  ExportSources s = sources();
  RawResourcesExport e;
  for (const std::string& word : types) {
    if (word == "rule" || word == "rules") {
      e.rules = exportRules(s);
    } else if (word == "dashboard" || word == "dashboards") {
      e.dashboards = exportDashboards(s);
    } else if (word == "transform" || word == "transforms") {
      e.transforms = exportTransforms(s);
    } else if (word == "data_collector" || word == "datacollectors" || word == "data_collectors") {
      e.data_collectors = exportCollectors(s);
    }
  }
  return e;
}

std::string RawResourcesJSON(const RawResourcesExport& e, std::string indent) {
  std::string out;
  json::Writer w(&out, indent.empty() ? json::WriteOptions{} : json::WriteOptions::Indented(indent));
  w.BeginObject();
  // Holds pointers, so the lists are not copied. The order here is the order of the keys in the
  // output.
  for (const auto& [key, list] : {std::pair{"dashboards", &e.dashboards}, std::pair{"rules", &e.rules},
                                  std::pair{"data_collectors", &e.data_collectors},
                                  std::pair{"transforms", &e.transforms}}) {
    w.Key(key).BeginArray();
    for (const std::string& item : *list) w.Raw(item);
    w.EndArray();
  }
  w.EndObject();
  (void)w.Finish();
  return out;
}

void SetExportSources(std::optional<ExportSources> s) {
  // Exclusive, so no reader copies a half-replaced set.
  std::unique_lock lock(g_sources_mu);
  g_sources = std::move(s);
}

// The rules functions ask for the store at each call, not here, so a set built before the store
// exists works once it does.
ExportSources ServerExportSources(const ServerObjects& objects) {
  ExportSources s;
  s.ListFullDashboards = [](std::string_view type) { return dashboards::ListFullDashboards(type); };
  s.ListTriggers = []() -> Result<std::vector<rulesengine::TriggerRecT>> {
    auto store = rulesengine::Store();
    if (!store) return Fail("Rules store not initialized");
    return store->ListTriggers();
  };
  s.ListActions = []() -> Result<std::vector<rulesengine::ActionRecT>> {
    auto store = rulesengine::Store();
    if (!store) return Fail("Rules store not initialized");
    return store->ListActions();
  };
  s.ListTriggerActions = []() -> Result<std::vector<rulesengine::TriggerActionRecT>> {
    auto store = rulesengine::Store();
    if (!store) return Fail("Rules store not initialized");
    return store->ListTriggerActions();
  };
  // Without a manager the function stays empty, which the export takes as no collectors.
  if (auto manager = objects.collectors) s.ListCollectors = [manager]() -> Result<std::vector<CollectorRow>> {
    auto list = manager->ListDataCollectors();
    if (!list) return Fail(list.error());
    std::vector<CollectorRow> rows;
    for (const auto& c : *list) {
      // The configuration is stored as a result, so one collector's failure stays in its row and
      // does not fail the listing.
      rows.push_back(CollectorRow{.id = c->GetID(), .name = c->GetName(), .type = c->GetType(), .config = c->GetConfig()});
    }
    return rows;
  };
  if (objects.transforms) s.ListTransforms = [engine = objects.transforms]() -> Result<std::vector<TransformRow>> {
    std::vector<transforms::TransformConfig> configs;
    if (auto st = engine->Store().List(&configs); !st) return Fail(st.error());
    std::vector<TransformRow> rows;
    for (auto& c : configs) rows.push_back(TransformRow{c.ID, c.TransformType, c.Config});
    return rows;
  };
  return s;
}

}  // namespace vaxo::profiles
