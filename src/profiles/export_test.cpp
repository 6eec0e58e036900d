// The configuration export over in-memory sources.
#include "profiles/export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vaxo::profiles {
namespace {

using nlohmann::json;

// Installs fixed in-memory sources before each test and removes them afterwards. The sources are
// set through a global function rather than passed to the export, so a test that skipped the
// cleanup would leak its rows into the next one.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExportSources s;
    // Captures the fixture by pointer and reads dashboards_ when called, so filling that list
    // after SetExportSources still takes effect. An empty type selects every dashboard.
    s.ListFullDashboards = [this](std::string_view type) {
      std::vector<dashboards::Dashboard> out;
      for (const auto& d : dashboards_) {
        if (type.empty() || d.Type == type) out.push_back(d);
      }
      return out;
    };
    s.ListTriggers = []() -> Result<std::vector<rulesengine::TriggerRecT>> {
      return std::vector<rulesengine::TriggerRecT>{{.ID = "t1", .Name = "Hot", .Condition = "[/a/b] > 1"},
                                                   {.ID = "t2", .Name = "Idle"}};
    };
    s.ListActions = []() -> Result<std::vector<rulesengine::ActionRecT>> {
      return std::vector<rulesengine::ActionRecT>{{.ID = "a1", .Name = "mail", .Kind = 1}};
    };
    // t1 is linked to a1 and to a9, which was deleted.
    s.ListTriggerActions = []() -> Result<std::vector<rulesengine::TriggerActionRecT>> {
      // The dangling link comes first, so a passing test also shows that the export goes on to the
      // next link instead of stopping at the first failure.
      return std::vector<rulesengine::TriggerActionRecT>{{"l1", "t1", "a9"}, {"l2", "t1", "a1"}};
    };
    s.ListCollectors = []() -> Result<std::vector<CollectorRow>> {
      // The error sits in the row's configuration, not in the outer Result: listing succeeds and
      // just c2 is unusable.
      return std::vector<CollectorRow>{{"c1", "Broker", 8, std::string(R"({"id":"c1","port":1883})")},
                                       {"c2", "Broken", 4, base::Fail("Getting collector configuration failed")}};
    };
    s.ListTransforms = []() -> Result<std::vector<TransformRow>> {
      return std::vector<TransformRow>{{"x1", "compute", R"({"expression":"1"})"}, {"x2", "translate", ""}};
    };
    SetExportSources(s);
    // Deliberately in neither the exported order nor free of excluded types: stored as w, t, g,
    // exported as g, t.
    dashboards_ = {{.ID = "w", .Name = "App", .Type = "webapp"},
                   {.ID = "t", .Name = "Logs", .Type = "table"},
                   {.ID = "g", .Name = "Main", .Type = "grid"}};
  }
  void TearDown() override { SetExportSources(std::nullopt); }

  // Parsing the text makes comparisons independent of key order and spacing.
  json Export(const std::vector<std::string>& words) {
    auto e = ExportRawResources(words);
    EXPECT_TRUE(e);
    return json::parse(RawResourcesJSON(*e));
  }

  std::vector<dashboards::Dashboard> dashboards_;
};

TEST_F(ExportTest, Words) {
  const json empty = json::parse(R"({"dashboards":[],"rules":[],"data_collectors":[],"transforms":[]})");
  EXPECT_EQ(Export({}), empty);
  // Words match by exact case, and unknown ones are ignored without an error.
  EXPECT_EQ(Export({"Rules", "bogus"}), empty);
  // Compared as text, which fixes the key order as well.
  EXPECT_EQ(RawResourcesJSON({}), R"({"dashboards":[],"rules":[],"data_collectors":[],"transforms":[]})");
  json both = Export({"rules", "rule"});
  // Two rules, not four: giving both words doesn't export the list twice.
  EXPECT_EQ(both["rules"].size(), 2u);
  EXPECT_EQ(both["dashboards"].size(), 0u);
}

TEST_F(ExportTest, Rows) {
  json all = Export({"dashboards", "rules", "datacollectors", "transforms"});
  // Grid before table; the web app is left out.
  ASSERT_EQ(all["dashboards"].size(), 2u);
  EXPECT_EQ(all["dashboards"][0]["id"], "g");
  EXPECT_EQ(all["dashboards"][0]["data"]["name"], "Main");
  EXPECT_EQ(all["dashboards"][1]["name"], "Logs");
  // The dangling link is skipped; a rule without actions has [].
  EXPECT_EQ(all["rules"][0]["trigger"]["name"], "Hot");
  ASSERT_EQ(all["rules"][0]["actions"].size(), 1u);
  EXPECT_EQ(all["rules"][0]["actions"][0]["name"], "mail");
  // An empty array is distinct from null here, so a rule without links must still write its list.
  EXPECT_EQ(all["rules"][1]["actions"], json::array());
  // A collector without a configuration is left out.
  EXPECT_EQ(all["data_collectors"], json::parse(R"([{"id":"c1","name":"Broker","type":8,"config":{"id":"c1","port":1883}}])"));
  EXPECT_EQ(all["transforms"], json::parse(R"([{"id":"x1","transformType":"compute","config":{"expression":"1"}},
                                              {"id":"x2","transformType":"translate","config":null}])"));
}

TEST_F(ExportTest, MissingSourcesGiveEmptyLists) {
  // Replaces the sources from SetUp with a default-constructed set; a missing source counts as an
  // empty list, not as a failure.
  SetExportSources(ExportSources{});
  EXPECT_EQ(Export({"dashboards", "rules", "data_collectors", "transforms"}),
            json::parse(R"({"dashboards":[],"rules":[],"data_collectors":[],"transforms":[]})"));
}

}  // namespace
}  // namespace vaxo::profiles
