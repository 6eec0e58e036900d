// Applying packages against in-memory stores that behave as the server's do where application looks.
#include "profiles/apply.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "profiles/test_util.h"

namespace vaxo::profiles {
namespace {

using testing::MsgPack;
using testing::ojson;

// The stores, with switches that make their operations fail.
struct FakeServer {
  // The order of this vector is the stored order: additions go to the end, so the tests read the
  // order of restoring straight from it.
  std::vector<dashboards::Dashboard> dashboards;
  std::vector<std::pair<std::string, int>> collectors;  // name, type
  std::vector<std::pair<std::string, std::string>> transforms;
  std::vector<rulesengine::TriggerRecT> triggers;
  std::vector<rulesengine::ActionRecT> actions;
  std::vector<std::pair<std::string, std::string>> links;  // action, trigger
  std::set<std::string> undeletable;                      // dashboard names
  // Makes AddAction fail before it records anything, so a refused name does not appear in later
  // listings and stays free.
  bool failActions = false;
  bool failTriggers = false;
  bool running = false;
  std::vector<base::Duration> starts;
  int stops = 0;
  // Counts up through a whole test and is not reset, so no identifier is given twice and a
  // dashboard added again must differ from its old one.
  int next = 0;

  std::string newID() { return "id" + std::to_string(++next); }

  // The functions capture this object by pointer, so it must stay in place and outlive every copy
  // of the returned targets.
  ApplyTargets Targets() {
    ApplyTargets t;
    // Gives copies of the records, so the caller may delete dashboards while it still walks the
    // list it got.
    t.ListFullDashboards = [this](std::string_view type) {
      std::vector<dashboards::Dashboard> out;
      for (const auto& d : dashboards) {
        if (type.empty() || d.Type == type) out.push_back(d);
      }
      return out;
    };
    t.DeleteDashboard = [this](const std::string& id) -> Status {
      for (auto it = dashboards.begin(); it != dashboards.end(); ++it) {
        if (it->ID != id) continue;
        // The refusal comes before the erase, so an undeletable dashboard keeps both its place and
        // its identifier.
        if (undeletable.contains(it->Name)) return base::Fail("Deleting dashboard failed");
        dashboards.erase(it);
        return base::Ok();
      }
      return base::Fail("Dashboard not found");
    };
    t.AddDashboard = [this](dashboards::Dashboard d) -> Result<std::string> {
      // Overwrites whatever identifier the record brings, be it one from a package payload or the
      // old one of a restored dashboard.
      d.ID = newID();
      dashboards.push_back(d);
      return d.ID;
    };
    t.CollectorNames = [this]() -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& [n, type] : collectors) out.push_back(n);
      return out;
    };
    // Compares names exactly, which is why "MQTTBroker" is unknown in the CollectorTypes cases.
    // "modbus" gives 3, a type that AddDataCollector below refuses.
    t.CollectorTypeNumber = [](std::string_view name) -> std::optional<int> {
      if (name == "mqttBroker") return 8;
      if (name == "modbus") return 3;
      return std::nullopt;
    };
    t.AddDataCollector = [this](const std::string& name, int type, bool enabled, const std::string&) -> Result<std::string> {
      EXPECT_TRUE(enabled);
      // Type 3 resolves without trouble and fails here, which lets a test tell a creation failure
      // from a parsing failure.
      if (type == 3) return base::Fail("Invalid collector type");
      collectors.emplace_back(name, type);
      return newID();
    };
    t.AddTransform = [this](const std::string& type, const std::string& config) -> Result<std::string> {
      transforms.emplace_back(type, config);
      return newID();
    };
    t.ListTriggers = [this]() -> Result<std::vector<rulesengine::TriggerRecT>> { return triggers; };
    t.AddTrigger = [this](rulesengine::TriggerRecT tr) -> Result<std::string> {
      if (failTriggers) return base::Fail("Error adding trigger");
      tr.ID = newID();
      triggers.push_back(tr);
      return tr.ID;
    };
    t.ListActions = [this]() -> Result<std::vector<rulesengine::ActionRecT>> { return actions; };
    t.AddAction = [this](const std::string& name, int64_t kind, const std::string& options, bool is_next,
                         const std::string& next_id) -> Result<std::string> {
      if (failActions) return base::Fail("Error invalid kind of action");
      actions.push_back({newID(), name, kind, options, is_next, next_id});
      return actions.back().ID;
    };
    t.AddActionToTrigger = [this](const std::string& a, const std::string& tr) -> Result<std::string> {
      links.emplace_back(a, tr);
      return newID();
    };
    t.SimulatorRunning = [this] { return running; };
    t.StartSimulator = [this](base::Duration d) -> Status {
      // Checks the lower bound alone, and before anything is recorded, so a refused period leaves
      // `starts` empty and `running` false. The message is fixed text that fits the 1 ms case.
      if (d < base::Duration::Milliseconds(100)) return base::Fail("frequency must be between 100ms and 60s, got: 1ms");
      starts.push_back(d);
      running = true;
      return base::Ok();
    };
    t.StopSimulator = [this] {
      // Counts calls even when nothing runs. The "stop" case begins with `running` false and still
      // expects 1.
      ++stops;
      running = false;
    };
    return t;
  }
};

// Installs a fresh FakeServer's functions as the process-wide targets around each test. Because
// those targets are shared by the whole process, tests using this fixture must not run at the same
// time within one process.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplyTargets(server_.Targets()); }
  // Must come before `server_` is destroyed, as the installed functions point into it. GoogleTest
  // calls TearDown ahead of the fixture's destructor, which gives that order.
  void TearDown() override { SetApplyTargets(std::nullopt); }

  void addDashboard(std::string name, std::string type = "grid") {
    dashboards::Dashboard d;
    d.ID = server_.newID();
    d.Name = std::move(name);
    d.Type = std::move(type);
    // A field besides name and type, so that a test can see whether restoring keeps the full
    // record.
    d.Groups = {"Group1"};
    server_.dashboards.push_back(d);
  }
  std::vector<std::string> dashboardNames() {
    std::vector<std::string> out;
    for (const auto& d : server_.dashboards) out.push_back(d.Name);
    return out;
  }

  // A package of the given resources: {id, type, name, payload}.
  static TRXProfile Package(const std::vector<std::array<std::string, 4>>& resources) {
    ojson pkg = testing::SamplePackage();
    // Both lists of the sample are emptied and then filled in step, so each directory entry has a
    // resource with the same id, type, version and name.
    pkg["directory"] = ojson::array();
    pkg["resources"] = ojson::array();
    for (const auto& [id, type, name, data] : resources) {
      pkg["directory"].push_back({{"id", id}, {"type", type}, {"version", 1}, {"name", name}});
      pkg["resources"].push_back({{"id", id}, {"type", type}, {"version", 1}, {"name", name},
                                  {"resource", {{"data", data}}}});
    }
    // Encodes the package and reads it back with the real loader, so the tests apply what loading
    // yields and not a hand-built TRXProfile.
    auto p = LoadTRXProfileFromBytes(MsgPack(pkg));
    EXPECT_TRUE(p);
    return *p;
  }
  static std::string JSON(const ImportResult& r) {
    std::string out;
    platform::json::Writer w(&out);
    WriteImportResultJSON(w, r);
    (void)w.Finish();
    return out;
  }

  FakeServer server_;
};

// The filter asks for rules and the package holds one dashboard, so nothing is created. The
// snapshot, deletion and restoring still take place, which the changed identifier shows.
TEST_F(ApplyTest, NothingSelectedStillRestoresDashboardsInOrder) {
  addDashboard("Grid Dashboard");
  addDashboard("Mine", "webapp");
  // Taken before applying, because afterwards the vector holds new records at the same positions.
  std::vector<std::string> before = {server_.dashboards[0].ID, server_.dashboards[1].ID};
  TRXProfile p = Package({{"d1", "dashboard", "Line", R"({"name":"Line","type":"grid"})"}});
  ImportResult r = ApplyTRXProfileFromMemory(p, ApplyFilter{{"rule"}, {}});
  EXPECT_EQ(JSON(r), R"({"success":true,"applied":{},"renamed":[],"errors":[]})");
  EXPECT_EQ(dashboardNames(), (std::vector<std::string>{"Grid Dashboard", "Mine"}));
  EXPECT_NE(server_.dashboards[0].ID, before[0]);
  EXPECT_EQ(server_.dashboards[0].Groups, (std::vector<std::string>{"Group1"}));
  // "webapp" is neither grid nor table, so this shows that the snapshot covers dashboards of other
  // types too.
  EXPECT_EQ(server_.dashboards[1].Type, "webapp");
}

// The stored "line" is already deleted when the package's "Line" is created, so "Line" keeps its
// name. The package's own "line" then meets "Line" and becomes "line-2". Restoring adds the old
// "line" under its own name without a rename, although both others are there by then.
TEST_F(ApplyTest, DashboardsComeFirstAndClashesAreRenamed) {
  addDashboard("Grid Dashboard");
  addDashboard("line", "table");
  TRXProfile p = Package({{"d1", "dashboard", "Line", R"({"id":"x","name":"Line","type":"grid"})"},
                          {"d2", "dashboard", "line", R"({"name":"line","type":"table"})"},
                          {"d3", "dashboard", "bad", R"({"name":7})"},
                          {"d4", "Dashboard", "capital", R"({"name":"capital"})"}});
  // "Dashboard" selects the dashboards; the one whose type is written "Dashboard" is skipped.
  ImportResult r = ApplyTRXProfileFromMemory(p, ApplyFilter{{"Dashboard"}, {}});
  EXPECT_EQ(dashboardNames(), (std::vector<std::string>{"Line", "line-2", "Grid Dashboard", "line"}));
  EXPECT_EQ(r.applied, (std::map<std::string, int64_t>{{"dashboards", 2}}));
  ASSERT_EQ(r.renamed.size(), 1u);
  // Sets `renamed` alone and leaves the other members at their defaults, so the text compared
  // covers the form of one rename entry.
  EXPECT_EQ(JSON(ImportResult{.renamed = r.renamed}),
            R"({"success":true,"applied":{},"renamed":[{"type":"dashboard","original":"line","applied":"line-2"}],"errors":[]})");
  ASSERT_EQ(r.errors.size(), 1u);
  // Compares the beginning only, since the rest is the parser's own message. The error uses the
  // resource's name, as the payload's name is the number 7.
  EXPECT_TRUE(r.errors[0].starts_with("Failed to parse dashboard bad: ")) << r.errors[0];
  // One failed resource clears `success`, even though two dashboards were created.
  EXPECT_FALSE(r.success);
}

// "Stuck" stays in the store and so must be left out when the snapshot is added back, or it would
// appear twice. "Loose" is deleted and added again behind it.
TEST_F(ApplyTest, FailedDeletionIsReportedAndNotDuplicated) {
  addDashboard("Stuck");
  addDashboard("Loose");
  server_.undeletable = {"Stuck"};
  ImportResult r = ApplyTRXProfileFromMemory(Package({}), std::nullopt);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to delete existing dashboard Stuck: Deleting dashboard failed"}));
  EXPECT_EQ(dashboardNames(), (std::vector<std::string>{"Stuck", "Loose"}));
}

TEST_F(ApplyTest, UniqueNames) {
  EXPECT_EQ(generateUniqueName("ALARM", {"Alarm"}), "ALARM-2");
  // "Alarm" takes the bare name, and "Alarm-2" and "alarm-3" take the next two whatever their
  // case, so 4 is the first free number. The result keeps the spelling that was asked for.
  EXPECT_EQ(generateUniqueName("alarm", {"Alarm", "Alarm-2", "alarm-3"}), "alarm-4");
  std::vector<std::string> all = {"B"};
  // Takes every suffix from 2 to 1000, so the search runs out and the unchecked "-1001" is
  // returned.
  for (int n = 2; n <= 1000; ++n) all.push_back("b-" + std::to_string(n));
  EXPECT_EQ(generateUniqueName("B", all), "B-1001");
}

TEST_F(ApplyTest, CollectorTypes) {
  struct Case {
    const char* type;  // JSON
    std::string result;
  };
  // The number 8.9 loses its fraction, "8x" gives its leading 8, and " 13 clients" shows that
  // leading space is skipped. The type name is tried with its exact case, so "MQTTBroker" ends as
  // an error.
  const Case cases[] = {
      {"8", "8"},
      {"8.9", "8"},
      {R"("mqttBroker")", "8"},
      {R"("8x")", "8"},
      {R"(" 13 clients")", "13"},
      {R"("MQTTBroker")", "unknown data collector type: MQTTBroker"},
      {"true", "invalid type field: expected int or string, got bool"},
      {"null", "invalid type field: expected int or string, got nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    base::Value v;
    // Reads the value through the JSON binder, so its kind is the one a payload would give: null
    // arrives as nil.
    ASSERT_TRUE(platform::json::Bind(std::string(R"({"t":)") + c.type + "}",
                                     [&](platform::json::Binder& b) { b.Field("t", &v); }));
    auto n = resolveDataCollectorType(v, server_.Targets().CollectorTypeNumber);
    // Puts the number and the error text into one string, so a single comparison covers both
    // outcomes.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Text(), c.result);
  }
  // Through application: a missing type fails as parsing; a name clash renames.
  server_.collectors = {{"Broker", 8}};
  TRXProfile p = Package({{"c1", "data_collector", "first", R"({"name":"broker","type":"mqttBroker","config":{"port":1883}})"},
                          {"c2", "data_collector", "second", R"({"name":"x"})"},
                          {"c3", "data_collector", "third", R"({"name":"y","type":3})"}});
  ImportResult r = ApplyTRXProfileFromMemory(p, std::nullopt);
  EXPECT_EQ(r.applied, (std::map<std::string, int64_t>{{"data_collectors", 1}}));
  ASSERT_EQ(r.renamed.size(), 1u);
  EXPECT_EQ(r.renamed[0].applied, "broker-2");
  // A parsing failure names the resource ("second"), while a creation failure names the collector
  // from the payload ("y", not "third").
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "Failed to parse data collector second: invalid type field: expected int or string, got nil",
                          "Failed to create data collector y: Invalid collector type"}));
}

// Applies the same rule three times against a store that keeps filling up, so the expected
// suffixes depend on what the earlier steps left behind. Reordering the steps changes the names.
TEST_F(ApplyTest, RulesAndTransforms) {
  server_.triggers.push_back({.ID = "t0", .Name = "Alarm"});
  server_.actions.push_back({.ID = "a0", .Name = "mail"});
  const std::string rule =
      R"({"trigger":{"name":"ALARM","condition":"[/a/b] > 1","is_en":true,"isSchedule":true,
          "schedulerConfig":{"frequencyType":1,"unit":2,"duration":5}},
          "actions":[{"name":"Mail","kind":1,"options":"{}"},{"name":"sms","kind":2}]})";
  TRXProfile p = Package({{"r1", "rule", "alarm rule", rule},
                          {"t1", "transform", "double", R"({"transformType":"compute","config":{"a":1}})"},
                          {"t2", "transform", "empty", R"({"transformType":"translate"})"}});
  ImportResult r = ApplyTRXProfileFromMemory(p, std::nullopt);
  EXPECT_TRUE(r.success) << r.errors[0];
  EXPECT_EQ(r.applied, (std::map<std::string, int64_t>{{"rules", 1}, {"transforms", 2}}));
  // "ALARM" meets "Alarm" and "Mail" meets "mail", while "sms" is free and makes no entry. The
  // trigger's rename is reported before the action's.
  ASSERT_EQ(r.renamed.size(), 2u);
  EXPECT_EQ(r.renamed[0].type, "rule");
  EXPECT_EQ(r.renamed[0].applied, "ALARM-2");
  EXPECT_EQ(r.renamed[1].type, "action");
  EXPECT_EQ(r.renamed[1].applied, "Mail-2");
  ASSERT_EQ(server_.triggers.size(), 2u);
  EXPECT_EQ(server_.triggers[1].SchedulerConfig.Duration, 5);
  EXPECT_EQ(server_.triggers[1].SchedulerConfig.Unit, 2);
  EXPECT_EQ(server_.links.size(), 2u);
  EXPECT_EQ(server_.transforms[0], (std::pair<std::string, std::string>{"compute", R"({"a":1})"}));
  // A transform without "config" is still added, with the JSON text null as its configuration.
  EXPECT_EQ(server_.transforms[1], (std::pair<std::string, std::string>{"translate", "null"}));

  // Every action failing still counts the rule; a trigger that fails counts nothing.
  server_.failActions = true;
  // The trigger is created as "ALARM-3" and counted, though it gets no actions. "Mail-3" and
  // "sms-2" follow from the "Mail-2" and "sms" stored by the first application.
  r = ApplyTRXProfileFromMemory(Package({{"r1", "rule", "alarm rule", rule}}), std::nullopt);
  EXPECT_EQ(r.applied, (std::map<std::string, int64_t>{{"rules", 1}}));
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to create action Mail-3: Error invalid kind of action",
                                                "Failed to create action sms-2: Error invalid kind of action"}));
  server_.failTriggers = true;
  r = ApplyTRXProfileFromMemory(Package({{"r1", "rule", "alarm rule", rule}}), std::nullopt);
  EXPECT_TRUE(r.applied.empty());
  // `failActions` is still set, yet there is one error: after a failed trigger its actions are not
  // tried. The suffix is 4 because the previous step stored "ALARM-3".
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to create trigger ALARM-4: Error adding trigger"}));
}

TEST_F(ApplyTest, Selection) {
  Resource r{.id = "d1", .type = "dashboard"};
  EXPECT_TRUE(shouldApplyResource(r, std::nullopt));
  EXPECT_TRUE(shouldApplyResource(r, ApplyFilter{}));
  // With both lists given, a resource must match both. The type matches in any case, but the next
  // line fails because "D1" is not the identifier "d1".
  EXPECT_TRUE(shouldApplyResource(r, ApplyFilter{{"DASHBOARD"}, {"d1"}}));
  EXPECT_FALSE(shouldApplyResource(r, ApplyFilter{{"dashboard"}, {"D1"}}));
  EXPECT_FALSE(shouldApplyResource(r, ApplyFilter{{"rule"}, {}}));
}

TEST_F(ApplyTest, SimulatorSettings) {
  using base::Value;
  struct Case {
    const char* what;
    base::ValueMap settings;
    std::string error;
    std::vector<int64_t> starts_ms;
    int stops;
  };
  // A number counts as milliseconds and drops its fraction, so 250.9 gives 250. The text "1m30s"
  // gives 90000, and an unreadable text falls back to one second instead of failing.
  const Case cases[] = {
      {"number of ms", {{"status", true}, {"frequency", 100.0}}, "", {100}, 0},
      {"fraction dropped", {{"status", true}, {"frequency", 250.9}}, "", {250}, 0},
      {"duration text", {{"status", true}, {"frequency", "1m30s"}}, "", {90000}, 0},
      {"unreadable: one second", {{"status", true}, {"frequency", "fast"}}, "", {1000}, 0},
      {"none: one second", {{"status", true}}, "", {1000}, 0},
      {"out of range", {{"status", true}, {"frequency", 1.0}}, "frequency must be between 100ms and 60s, got: 1ms", {}, 0},
      {"status not a Boolean", {{"status", "on"}}, "invalid status type: expected bool", {}, 0},
      {"frequency alone", {{"frequency", 500.0}}, "", {}, 0},
      {"stop", {{"status", false}}, "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one server, so what the previous case recorded must be cleared, and
    // `running` too, or a later start would be skipped.
    server_.starts.clear();
    server_.stops = 0;
    server_.running = false;
    auto st = applySimulatorSettings(c.settings);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    std::vector<int64_t> ms;
    // Durations hold nanoseconds; dividing by 1000000 gives the milliseconds listed in the cases.
    for (base::Duration d : server_.starts) ms.push_back(d.ns / 1000000);
    EXPECT_EQ(ms, c.starts_ms);
    EXPECT_EQ(server_.stops, c.stops);
  }
  // Already running: nothing changes, whatever the frequency.
  server_.starts.clear();
  server_.running = true;
  ASSERT_TRUE(applySimulatorSettings({{"status", true}, {"frequency", 200.0}}));
  EXPECT_TRUE(server_.starts.empty());
}

}  // namespace
}  // namespace vaxo::profiles
