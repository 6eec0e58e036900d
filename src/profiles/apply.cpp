/*
 * Applies a profile package to the running server by creating its dashboards, data collectors,
 * transforms and rules through a table of callbacks, ApplyTargets. The load functions end in
 * ApplyTRXProfileFromMemory, which takes existing dashboards away, sends each resource that passes
 * the filter to the helper for its type, then puts the removed dashboards back. Helpers report
 * through one shared ImportResult: a failed resource adds an error text and the import goes on.
 * Names already in use get a numeric suffix before creation. One mutex lets a single import run at
 * a time, and another guards the replaceable callback table.
 */
#include "profiles/apply.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "dashboards/dashboards.h"
#include "datacollectors/manager.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "platform/text/duration.h"
#include "platform/text/value.h"
#include "profiles/store.h"
#include "profiles/validate.h"
#include "rulesengine/export.h"
#include "rulesengine/rulesengine.h"
#include "sensorsim/sensorsim.h"
#include "transforms/transforms.h"

namespace vaxo::profiles {

namespace json = platform::json;
using base::Error;
using base::Fail;
using base::Ok;
using base::Value;

namespace {

// Held for the whole of ApplyTRXProfileFromMemory, so two imports cannot interleave their steps of
// deleting, creating and restoring dashboards.
std::mutex g_apply_mu;  // one application at a time

// Guards g_targets only. Readers copy the table under a shared lock, and SetApplyTargets replaces
// it under an exclusive one.
std::shared_mutex g_targets_mu;
std::optional<ApplyTargets> g_targets;

// Returns a copy, so the caller keeps one consistent set of callbacks even if SetApplyTargets runs
// in the meantime. The inner block releases the lock before ServerTargets builds the default
// table.
ApplyTargets targets() {
  {
    std::shared_lock lock(g_targets_mu);
    if (g_targets) return *g_targets;
  }
  return ServerTargets();
}

// Letter case is ignored, so "CPU" counts as taken when "cpu" exists. The scan is linear.
bool containsFold(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (platform::text::EqualFold(n, name)) return true;
  }
  return false;
}

// Renames `name` when it clashes with one of `existing`, recording the change.
std::string freeName(const std::string& name, const std::vector<std::string>& existing, std::string_view type,
                     ImportResult* result) {
  // A name that is free comes back unchanged and leaves no entry in `renamed`.
  if (!containsFold(existing, name)) return name;
  std::string fresh = generateUniqueName(name, existing);
  result->renamed.push_back(RenameEntry{std::string(type), name, fresh});
  return fresh;
}

// A kind seen for the first time starts from zero, because operator[] creates its entry.
void count(ImportResult* result, const char* kind) { ++result->applied[kind]; }

// Names are read afresh for each dashboard, so one created earlier in the same import also counts
// as taken. Dashboards that ApplyTRXProfileFromMemory has already deleted do not.
void applyDashboard(const ApplyTargets& t, const Resource& r, ImportResult* result) {
  auto decoded = dashboards::DecodeDashboard(r.resource.data);
  if (!decoded) {
    result->errors.push_back(fmt::format("Failed to parse dashboard {}: {}", r.name, decoded.error().Text()));
    return;
  }
  dashboards::Dashboard d = std::move(decoded->record);
  std::vector<std::string> names;
  for (std::string_view type : {"grid", "table"}) {
    for (const dashboards::Dashboard& existing : t.ListFullDashboards(type)) names.push_back(existing.Name);
  }
  d.Name = freeName(d.Name, names, "dashboard", result);
  d.ID.clear();
  // Kept for the error text below, since `d` is moved into the call.
  std::string name = d.Name;
  if (auto id = t.AddDashboard(std::move(d)); !id) {
    result->errors.push_back(fmt::format("Failed to create dashboard {}: {}", name, id.error().Text()));
    return;
  }
  count(result, "dashboards");
}

void applyDataCollector(const ApplyTargets& t, const Resource& r, ImportResult* result) {
  std::string id, name, config;
  Value type;
  // `type` is bound as a plain Value because a profile may give it as a number or as text;
  // resolveDataCollectorType sorts that out. `config` is taken raw, so its JSON text goes on to
  // the collector without being decoded here.
  auto st = json::Bind(r.resource.data, [&](json::Binder& b) {
    b.Field("id", &id).Field("name", &name).Field("type", &type).Raw("config", &config);
  });
  if (!st) {
    result->errors.push_back(fmt::format("Failed to parse data collector {}: {}", r.name, st.error().Text()));
    return;
  }
  // Resolved before the name is chosen, so a collector with an unknown type leaves no entry in
  // `renamed`.
  auto type_number = resolveDataCollectorType(type, t.CollectorTypeNumber);
  if (!type_number) {
    result->errors.push_back(fmt::format("Failed to parse data collector {}: {}", r.name, type_number.error().Text()));
    return;
  }
  std::vector<std::string> names;
  // A missing or failing name list is treated as empty: the collector keeps its name and creation
  // is still tried.
  if (t.CollectorNames) {
    if (auto listed = t.CollectorNames()) names = std::move(*listed);
  }
  name = freeName(name, names, "data_collector", result);
  if (!t.AddDataCollector) {
    result->errors.push_back("Data collectors not initialized");
    return;
  }
  if (auto added = t.AddDataCollector(name, *type_number, true, config); !added) {
    result->errors.push_back(fmt::format("Failed to create data collector {}: {}", name, added.error().Text()));
    return;
  }
  count(result, "data_collectors");
}

void applyTransform(const ApplyTargets& t, const Resource& r, ImportResult* result) {
  std::string id, type, config;
  auto st = json::Bind(r.resource.data, [&](json::Binder& b) {
    b.Field("id", &id).Field("transformType", &type).Raw("config", &config);
  });
  if (!st) {
    result->errors.push_back(fmt::format("Failed to parse transform {}: {}", r.name, st.error().Text()));
    return;
  }
  // With no config the transform receives the JSON text null rather than an empty string, which is
  // not valid JSON.
  if (config.empty()) config = "null";
  // A missing callback is turned into a failed Result, so both causes of failure share the error
  // path below.
  auto added = t.AddTransform ? t.AddTransform(type, config) : Result<std::string>(Fail("transforms not initialized"));
  if (!added) {
    result->errors.push_back(fmt::format("Failed to create transform {}: {}", r.name, added.error().Text()));
    return;
  }
  count(result, "transforms");
}

// The export's scheduler value read as scheduler settings; empty settings when it does not read.
scheduler::SchedulerConfig schedulerSettings(const Value& v) {
  scheduler::SchedulerConfig cfg;
  if (v.IsNull()) return cfg;
  std::string text;
  // The Value is written out as JSON text and bound again from it, which lets the Binder check the
  // field types.
  json::Writer w(&text);
  w.Any(v);
  if (!w.Finish()) return cfg;
  // Bound into a separate object, so a failure halfway returns the untouched defaults and not a
  // partly filled config.
  scheduler::SchedulerConfig read;
  auto st = json::Bind(text, [&](json::Binder& b) {
    b.Field("frequencyType", &read.FrequencyType).Field("at", &read.At).Field("unit", &read.Unit);
    b.Field("duration", &read.Duration);
  });
  return st ? read : cfg;
}

// The trigger is created first, because linking each action needs the id AddTrigger returns. When
// the trigger fails, no action is created.
void applyRule(const ApplyTargets& t, const Resource& r, ImportResult* result) {
  auto rule = rulesengine::DecodeRuleJSON(r.resource.data);
  if (!rule) {
    result->errors.push_back(fmt::format("Failed to parse rule {}: {}", r.name, rule.error().Text()));
    return;
  }
  std::vector<std::string> trigger_names;
  if (t.ListTriggers) {
    if (auto listed = t.ListTriggers()) {
      for (const rulesengine::TriggerRecT& tr : *listed) trigger_names.push_back(tr.Name);
    }
  }
  std::string trigger_name = freeName(rule->Trigger.Name, trigger_names, "rule", result);
  if (!t.AddTrigger) {
    result->errors.push_back("Rules store not initialized");
    return;
  }
  rulesengine::TriggerRecT trigger = rulesengine::ToTriggerRecT(rule->Trigger);
  // The trigger goes in without its id from the profile; the id returned by AddTrigger is the one
  // used for the links.
  trigger.ID.clear();
  trigger.Name = trigger_name;
  trigger.SchedulerConfig = schedulerSettings(rule->Trigger.SchedulerConfig);
  auto trigger_id = t.AddTrigger(trigger);
  if (!trigger_id) {
    result->errors.push_back(fmt::format("Failed to create trigger {}: {}", trigger_name, trigger_id.error().Text()));
    return;
  }
  // The action list is read again on every pass, so actions added by earlier passes count too.
  // With two actions named "notify" and none stored before, the second becomes "notify-2".
  for (const rulesengine::ActionExport& a : rule->Actions) {
    std::vector<std::string> action_names;
    if (t.ListActions) {
      if (auto listed = t.ListActions()) {
        for (const rulesengine::ActionRecT& existing : *listed) action_names.push_back(existing.Name);
      }
    }
    std::string action_name = freeName(a.Name, action_names, "action", result);
    auto action_id = t.AddAction(action_name, a.Kind, a.Options, a.IsNext, a.NextID);
    if (!action_id) {
      result->errors.push_back(fmt::format("Failed to create action {}: {}", action_name, action_id.error().Text()));
      // Without an id there is nothing to link, but the remaining actions are still tried.
      continue;
    }
    if (auto link = t.AddActionToTrigger(*action_id, *trigger_id); !link) {
      result->errors.push_back(fmt::format("Failed to link action {} to trigger: {}", action_name, link.error().Text()));
    }
  }
  // Reached once the trigger exists. Actions that failed show up in `errors` and do not lower this
  // count.
  count(result, "rules");
}

}  // namespace

// Both lists must let the resource through, and an empty list sets no limit. Types compare without
// regard to case, ids exactly: with IncludeTypes {"Rule"} and ResourceIDs {"r1"}, a "rule" with id
// "r1" passes and one with id "R1" does not.
bool shouldApplyResource(const Resource& r, const std::optional<ApplyFilter>& filter) {
  if (!filter) return true;
  if (!filter->IncludeTypes.empty() && !containsFold(filter->IncludeTypes, r.type)) return false;
  if (!filter->ResourceIDs.empty()) {
    bool found = false;
    for (const std::string& id : filter->ResourceIDs) found = found || id == r.id;
    if (!found) return false;
  }
  return true;
}

// Tries the suffixes -2 to -1000 in order and takes the first that is free. For "cpu" with "CPU"
// and "cpu-2" present the result is "cpu-3". The -1001 fallback bounds the search.
std::string generateUniqueName(const std::string& name, const std::vector<std::string>& existing) {
  for (int n = 2; n <= 1000; ++n) {
    std::string candidate = fmt::format("{}-{}", name, n);
    if (!containsFold(existing, candidate)) return candidate;
  }
  return name + "-1001";
}

// Accepts a number, a type name known to `number_of`, or text that starts with an integer. Other
// kinds of value fail with the name of the type that was found.
Result<int> resolveDataCollectorType(const Value& type,
                                     const std::function<std::optional<int>(std::string_view)>& number_of) {
  double number = 0;
  if (type.IsNumber() && type.ToDouble(&number)) {
    // The fraction is dropped, so 3.9 becomes 3. The range check has to come before the cast,
    // since converting a double outside int's range is undefined behaviour.
    double whole = std::trunc(number);
    if (!std::isfinite(whole) || whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) {
      return Fail(fmt::format("unknown data collector type: {}", platform::text::FormatValue(type)));
    }
    return static_cast<int>(whole);
  }
  if (const std::string* text = type.IfString()) {
    // Names go first, so a type whose name begins with digits is still found by name. `number_of`
    // may be empty, which leaves only the integer form.
    if (number_of) {
      if (auto n = number_of(*text)) return *n;
    }
    size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    bool negative = false;
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) negative = (*text)[i++] == '-';
    size_t digits = i;
    int64_t n = 0;
    // The loop stops as soon as n exceeds the int maximum, so the int64_t cannot overflow however
    // long the digits run. Text after the digits is ignored: " -12ab" gives -12.
    while (i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])) && n <= std::numeric_limits<int>::max()) {
      n = n * 10 + ((*text)[i++] - '0');
    }
    // At least one digit is needed, so "" and "-" fail, and so does "2147483648", which is one
    // above the limit.
    if (i > digits && n <= std::numeric_limits<int>::max()) return static_cast<int>(negative ? -n : n);
    return Fail(fmt::format("unknown data collector type: {}", *text));
  }
  return Fail(fmt::format("invalid type field: expected int or string, got {}", platform::text::TypeName(type)));
}

// Without a `status` key the simulator is left as it is. A false status stops it, and a true one
// starts it unless it already runs.
Status applySimulatorSettings(const base::ValueMap& settings) {
  auto status = settings.find("status");
  if (status == settings.end()) return Ok();
  const bool* on = status->second.IfBool();
  if (on == nullptr) return Fail("invalid status type: expected bool");
  ApplyTargets t = targets();
  if (!*on) {
    if (t.StopSimulator) t.StopSimulator();
    return Ok();
  }
  // A running simulator keeps its current period; `frequency` is not read in that case.
  if (t.SimulatorRunning && t.SimulatorRunning()) return Ok();
  base::Duration period = base::Duration::Seconds(1);
  if (auto f = settings.find("frequency"); f != settings.end()) {
    double ms = 0;
    // A number means milliseconds, with any fraction dropped: 250.7 gives 250. The bounds keep the
    // cast to int64_t defined. Numbers outside them, and text that does not parse as a duration,
    // leave the one-second default in place.
    if (f->second.IsNumber() && f->second.ToDouble(&ms) && std::isfinite(ms) && std::abs(ms) < 9e12) {
      period = base::Duration::Milliseconds(static_cast<int64_t>(ms));
    } else if (const std::string* text = f->second.IfString()) {
      if (auto parsed = platform::text::ParseDuration(*text)) period = *parsed;
    }
  }
  if (!t.StartSimulator) return Fail("simulator not available");
  return t.StartSimulator(period);
}

// Failures of single resources do not stop the import; they collect in `errors`, and `success` is
// true only when that list stays empty. The caller must not hold g_apply_mu, as std::mutex cannot
// be locked twice by one thread.
ImportResult ApplyTRXProfileFromMemory(const TRXProfile& p, const std::optional<ApplyFilter>& filter) {
  std::lock_guard lock(g_apply_mu);
  ApplyTargets t = targets();
  ImportResult result;

  // `deleted` holds pointers into `snapshot`, so the vector must not grow or be reassigned until
  // the restore loop is done. The filter plays no part here: dashboards are removed and restored
  // even when it admits only rules.
  std::vector<dashboards::Dashboard> snapshot = t.ListFullDashboards("");
  std::vector<const dashboards::Dashboard*> deleted;
  for (const dashboards::Dashboard& d : snapshot) {
    if (auto st = t.DeleteDashboard(d.ID); !st) {
      result.errors.push_back(fmt::format("Failed to delete existing dashboard {}: {}", d.Name, st.error().Text()));
      continue;
    }
    deleted.push_back(&d);
  }

  // Resources are applied in the order the profile gives them. A type that matches none of the
  // branches is passed over without an error.
  for (const Resource& r : p.Resources()) {
    if (!shouldApplyResource(r, filter)) continue;
    if (r.type == "dashboard") {
      applyDashboard(t, r, &result);
    } else if (r.type == "data_collector") {
      applyDataCollector(t, r, &result);
    } else if (r.type == "transform") {
      applyTransform(t, r, &result);
    } else if (r.type == "rule") {
      applyRule(t, r, &result);
    }
  }

  // Only the dashboards whose deletion succeeded come back: one that stayed would otherwise be doubled.
  for (const dashboards::Dashboard* d : deleted) {
    // A copy is changed, because the snapshot entry is const here and its name is still needed for
    // the error text. The dashboard comes back through AddDashboard, without its former id.
    dashboards::Dashboard restored = *d;
    restored.ID.clear();
    restored.HasGroups = true;
    if (auto id = t.AddDashboard(std::move(restored)); !id) {
      result.errors.push_back(fmt::format("Failed to restore existing dashboard {}: {}", d->Name, id.error().Text()));
    }
  }
  result.success = result.errors.empty();
  return result;
}

// A failed Result means that nothing was applied. Once applying begins, problems are reported
// inside the ImportResult instead, so callers need to look at both.
Result<ImportResult> ApplyTRXProfile(const std::string& path, const std::optional<ApplyFilter>& filter) {
  auto p = LoadTRXProfile(path);
  if (!p) return Fail(Error(fmt::format("failed to load profile: {}", p.error().Text()), p.error()));
  // Checked before the first change, so a profile that does not validate leaves the existing
  // dashboards alone.
  if (auto st = ValidateTRXProfile(*p); !st) {
    return Fail(Error(fmt::format("profile validation failed: {}", st.error().Text()), st.error()));
  }
  return ApplyTRXProfileFromMemory(*p, filter);
}

// A profile that cannot be loaded gives a failed Result; problems met while applying it are in the
// returned ImportResult.
Result<ImportResult> ApplyTRXProfileByName(const std::string& name, const std::optional<ApplyFilter>& filter) {
  auto p = GetTRXProfile(name);
  if (!p) return Fail(Error(fmt::format("failed to load profile {}: {}", name, p.error().Text()), p.error()));
  return ApplyTRXProfileFromMemory(*p, filter);
}

// Writes one complete object and leaves Finish to the caller, so the result can sit inside a
// larger document. `renamed` and `errors` are written even when empty.
void WriteImportResultJSON(json::Writer& w, const ImportResult& r) {
  w.BeginObject();
  w.Member("success", r.success);
  w.Key("applied").BeginObject();
  for (const auto& [kind, n] : r.applied) {
    // Kinds with no created resource are left out: two rules and nothing else give an `applied`
    // object with the single member "rules" set to 2.
    if (n >= 1) w.Member(kind, n);
  }
  w.EndObject();
  w.Key("renamed").BeginArray();
  for (const RenameEntry& e : r.renamed) {
    w.BeginObject().Member("type", e.type).Member("original", e.original).Member("applied", e.applied).EndObject();
  }
  w.EndArray();
  w.Key("errors").BeginArray();
  for (const std::string& e : r.errors) w.String(e);
  w.EndArray();
  w.EndObject();
}

// Passing nullopt brings back the table from ServerTargets. An import already under way works on
// its own copy and does not see the change.
void SetApplyTargets(std::optional<ApplyTargets> t) {
  std::unique_lock lock(g_targets_mu);
  g_targets = std::move(t);
}

// Callbacks for parts the server lacks stay empty, and the apply helpers test for that. The
// lambdas capture the collector manager and transform engine by value, so they do not refer to
// `objects` after this returns.
ApplyTargets ServerTargets(const ServerObjects& objects) {
  ApplyTargets t;
  t.ListFullDashboards = [](std::string_view type) { return dashboards::ListFullDashboards(type); };
  t.DeleteDashboard = [](const std::string& id) -> Status {
    // Looked up on each call, so a missing manager becomes an error for that one dashboard.
    auto m = dashboards::Manager();
    if (!m) return Fail("Dashboard manager not initialized");
    return m->DeleteDashboard(id);
  };
  t.AddDashboard = [](dashboards::Dashboard d) { return dashboards::AddDashboard2(std::move(d), false); };
  if (auto manager = objects.collectors) {
    t.CollectorNames = [manager]() -> Result<std::vector<std::string>> {
      auto list = manager->ListDataCollectors();
      if (!list) return Fail(list.error());
      std::vector<std::string> names;
      for (const auto& c : *list) names.push_back(c->GetName());
      return names;
    };
    // A type offered on one product only (a preview) is not named by profile packages.
    t.CollectorTypeNumber = [manager](std::string_view name) -> std::optional<int> {
      const datacollectors::TypeList& types = manager->Types();
      auto n = types.Number(name);
      // For nullopt, resolveDataCollectorType goes on to read the text as an integer, so a plain
      // name ends as an unknown type.
      if (!n || !types.Find(*n)->listed_for_product.empty()) return std::nullopt;
      return n;
    };
    t.AddDataCollector = [manager](const std::string& name, int type, bool enabled, const std::string& config) {
      return manager->AddDataCollector(name, type, enabled, config);
    };
  }
  if (objects.transforms) {
    t.AddTransform = [engine = objects.transforms](const std::string& type, const std::string& config) {
      return engine->AddTransform("", type, config);
    };
  }
  // Tested here to decide whether the rule callbacks exist at all, and again inside each one,
  // because the store is fetched per call and not captured.
  if (rulesengine::Store()) {
    t.ListTriggers = [] {
      auto s = rulesengine::Store();
      return s ? s->ListTriggers() : Result<std::vector<rulesengine::TriggerRecT>>(Fail("Rules store not initialized"));
    };
    t.AddTrigger = [](rulesengine::TriggerRecT tr) {
      auto s = rulesengine::Store();
      return s ? s->AddTrigger(std::move(tr)) : Result<std::string>(Fail("Rules store not initialized"));
    };
    t.ListActions = [] {
      auto s = rulesengine::Store();
      return s ? s->ListActions() : Result<std::vector<rulesengine::ActionRecT>>(Fail("Rules store not initialized"));
    };
    t.AddAction = [](const std::string& name, int64_t kind, const std::string& options, bool is_next,
                     const std::string& next_id) {
      auto s = rulesengine::Store();
      return s ? s->AddAction(name, kind, options, is_next, next_id)
               : Result<std::string>(Fail("Rules store not initialized"));
    };
    t.AddActionToTrigger = [](const std::string& action_id, const std::string& trigger_id) {
      auto s = rulesengine::Store();
      return s ? s->AddActionToTrigger(action_id, trigger_id) : Result<std::string>(Fail("Rules store not initialized"));
    };
  }
  t.SimulatorRunning = [] { return sensorsim::IsRunning(); };
  t.StartSimulator = [](base::Duration period) { return sensorsim::StartSimulator(period, false); };
  t.StopSimulator = [] { sensorsim::StopSimulator(false); };
  return t;
}

}  // namespace vaxo::profiles
