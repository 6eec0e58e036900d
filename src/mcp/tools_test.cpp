// The metric tools through the MCP server, over a metric store in memory: listing, search, latest values
// and writes, the tool result shape and the argument checks.
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include "mcp/test_support.h"
#include "platform/mcp/server.h"

namespace vaxo::mcp {
namespace {

using testing_util::CallTool;
using testing_util::FakeMetrics;

// Each test gets its own fixture, so a failure switched on in one test does not reach the next.
class MetricToolsTest : public testing::Test {
 protected:
  // The handlers hold a pointer to fake_, not a copy, so a test can change rows, values or
  // failures between calls without registering again. A failed registration ends the test before
  // its body runs.
  void SetUp() override { ASSERT_TRUE(RegisterMetricTools(server_, std::make_shared<ToolHandlers>(&fake_))); }

  // Appends a/m10 to a/m15 and b/m16 to b/m21. Counting from 10 keeps the names two digits long,
  // so text order and number order agree and the expected listings hold either way.
  void Twelve() {
    for (int i = 0; i < 12; ++i) {
      fake_.rows.push_back({i < 6 ? "a" : "b", "m" + std::to_string(10 + i), "number", false});
    }
  }

  // Declared before server_ and so destroyed after it: the handlers registered there point here.
  FakeMetrics fake_;
  platform::mcp::Server server_{"t", "1"};
};

// The whole text is compared, blank lines included. In the limit case "/b/" fits the paths of six
// rows, m16 to m21; the limit of 2 keeps the first two, and the heading counts what is shown, not
// what matched.
TEST_F(MetricToolsTest, ListingAndSearch) {
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    bool twelve;
    std::string want;
  } cases[] = {
      {"empty registry", "list_metrics", "{}", false,
       "No metrics found.\n=== JSON Data ===\n{\n  \"metrics\": null,\n  \"total\": 0\n}"},
      {"search without match", "search_metrics", R"({"pattern":"zzz"})", true,
       "Found 0 metrics matching 'zzz':\n\nNo metrics found."},
      {"search any case", "search_metrics", R"({"pattern":"TEMP"})", false,
       "Found 1 metrics matching 'TEMP':\n\nFound 1 metrics:\n\nNode: vSensor\n  - /vSensor/bme680_temp_c (number)\n\n"},
      {"search limit", "search_metrics", R"({"pattern":"/b/","limit":2})", true,
       "Found 2 metrics matching '/b/':\n\nFound 2 metrics:\n\nNode: b\n  - /b/m16 (number)\n  - /b/m17 (number)\n\n"},
  };
  // The cases share one fixture, so the rows are built anew for each.
  for (const Case& c : cases) {
    fake_.rows.clear();
    // The case name takes part in the set-up: "empty registry" gets no rows, while another case
    // without the twelve gets the one sensor row. Renaming that case changes its data.
    if (c.twelve) Twelve();
    else if (c.name != "empty registry") fake_.rows.push_back({"vSensor", "bme680_temp_c", "number", false});
    auto r = CallTool(server_, c.tool, c.args);
    EXPECT_EQ(r.error_code, 0) << c.name;
    EXPECT_FALSE(r.is_error) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
}

// Twelve enabled rows and a limit of 5 must give m10 to m14, in the text part as well as in the
// JSON.
TEST_F(MetricToolsTest, ListMetricsCutsToTheLimitAndLeavesDisabledDevicesOut) {
  Twelve();
  // Placed in front, so that it would head the list if it were kept. Were it dropped after the cut
  // instead of before, the answer would hold four metrics, not five.
  fake_.rows.insert(fake_.rows.begin(), {"0off", "x", "number", true});
  auto r = CallTool(server_, "list_metrics", R"({"limit":5})");
  ASSERT_EQ(r.error_code, 0);
  const std::string want_head =
      "Found 5 metrics:\n\nNode: a\n  - /a/m10 (number)\n  - /a/m11 (number)\n  - /a/m12 (number)\n  - /a/m13 "
      "(number)\n  - /a/m14 (number)\n\n\n=== JSON Data ===\n{\n  \"metrics\": [\n    {\n      \"device\": \"a\",\n"
      "      \"node\": \"a\",\n      \"metric\": \"m10\",\n      \"path\": \"/a/m10\",\n      \"type\": \"number\"\n    },";
  // Covers the text part and the first JSON entry; the next two checks cover the end and the
  // absence of the disabled device. A reply shorter than want_head simply compares unequal.
  EXPECT_EQ(r.text.substr(0, want_head.size()), want_head);
  // The total is the number after the cut, 5, and not the 12 that could be listed.
  EXPECT_NE(r.text.find("\"total\": 5\n}"), std::string::npos);
  EXPECT_EQ(r.text.find("0off"), std::string::npos);
  // search_metrics leaves them out too.
  EXPECT_EQ(CallTool(server_, "search_metrics", R"({"pattern":"off"})").text.find("/0off/x"), std::string::npos);
}

// Two kinds of failure are kept apart: arguments of the wrong shape give a protocol error code,
// while a store that fails gives an ordinary result marked as an error, with the reason as its
// text.
TEST_F(MetricToolsTest, ArgumentsThatDoNotFitAreInvalidParams) {
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"list_metrics", R"({"limit":2.5})"},           // a fraction for a whole number
      {"list_metrics", R"({"limit":"5"})"},           // wrong type
      {"search_metrics", R"({})"},                    // required missing
      {"get_metric_latest_values", R"({"metrics":"/a/b"})"},
      {"write_metric_data", R"({"data":[{"metric":"/a/b","timestamp":1}]})"},  // value missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallTool(server_, c.tool, c.args).error_code, platform::mcp::kInvalidParams) << c.tool << c.args;
  }
  // Set after the table, and the call has valid arguments, so the failure can come from the store
  // alone.
  fake_.fail_list = true;
  auto r = CallTool(server_, "list_metrics", "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "failed to list metrics: registry closed");
}

// A path with too many parts, /a/b/c, is passed over and not counted: three points sent, two
// written. A path without its slash refuses the whole request, so even the good /ok/a before it is
// not written. The fraction in 1714564800000.9 is cut off, not rounded up.
TEST_F(MetricToolsTest, WritesAndLatestValues) {
  struct Case {
    std::string name;
    std::string tool;
    std::string args;
    std::string want;  // exact text, or a prefix when it ends in "*"
    // What the store must have received, in order, as node/metric@milliseconds=value; empty for
    // reads and refused writes.
    std::vector<std::string> writes;
  } cases[] = {
      {"empty data", "write_metric_data", R"({"data":[]})", "Successfully wrote 0 data points to VAXO", {}},
      {"fraction of a millisecond and a bad path", "write_metric_data",
       R"({"data":[{"metric":"/boiler/temp","timestamp":1714564800000.9,"value":21.5},)"
       R"({"metric":"/a/b/c","timestamp":1,"value":1},{"metric":"/boiler/on","timestamp":5,"value":true}]})",
       "Successfully wrote 2 data points to VAXO",
       {"boiler/temp@1714564800000=21.5", "boiler/on@5=true"}},
      // "a/b/c" would otherwise be written as /b/c, and "pyclient/noslash" reported as written.
      {"no leading slash refuses the whole write", "write_metric_data",
       R"({"data":[{"metric":"/ok/a","timestamp":1,"value":1},{"metric":"a/b/c","timestamp":1,"value":2},)"
       R"({"metric":"pyclient/noslash","timestamp":1,"value":3}]})",
       "metric path \"a/b/c\" does not begin with a slash; write it as /node/metric", {}},
      {"latest: no leading slash and no value", "get_metric_latest_values",
       R"({"metrics":["boiler/temp","/boiler/none"]})", "No data available.", {}},
      {"latest with times", "get_metric_latest_values", R"({"metrics":["/boiler/temp","/x/y","/boiler/on"]})",
       "Latest values (2 metrics):\n\n/boiler/temp: 21.5 (at 2024-05-01 *", {}},
      {"failed write stops", "write_metric_data",
       R"({"data":[{"metric":"/ok/a","timestamp":1,"value":"on"},{"metric":"/fail/b","timestamp":1,"value":2},)"
       R"({"metric":"/ok/c","timestamp":1,"value":3}]})",
       "failed to write metric /fail/b: disk full", {"ok/a@1=on"}},
  };
  // Writes to this node fail. In the last case /ok/a goes through first and stays written, /fail/b
  // ends the run, and /ok/c is never tried.
  fake_.fail_node = "fail";
  for (const Case& c : cases) {
    // Only the record of writes is cleared; the rest of the fake's state carries over from case to
    // case, so their order can matter.
    fake_.writes.clear();
    auto r = CallTool(server_, c.tool, c.args);
    // Refused and failed writes also come back without a protocol error; the text tells them
    // apart.
    EXPECT_EQ(r.error_code, 0) << c.name;
    // The star case leaves the time of day open and checks the second metric on its own. back()
    // needs a text that is not empty, so every case must give one.
    if (c.want.back() == '*') {
      EXPECT_EQ(r.text.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name;
      // A value whose time is not after 1970 has no time suffix.
      EXPECT_NE(r.text.find("/boiler/on: true (at "), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(r.text, c.want) << c.name;
    }
    EXPECT_EQ(fake_.writes, c.writes) << c.name;
  }
  // The fake's keys have no leading slash, unlike the paths in the request. Time 0 is the border
  // case for leaving out the time, and 4.0 is shown as 4.
  fake_.values["z/zero"] = metric::Metric().SetVal(4.0).SetTime(base::Time::UnixMilli(0));
  EXPECT_EQ(CallTool(server_, "get_metric_latest_values", R"({"metrics":["/z/zero"]})").text,
            "Latest values (1 metrics):\n\n/z/zero: 4\n");
  // A position is shown in its text form, a whole number as itself.
  fake_.values["z/pos"] = metric::Metric().SetValLatLonPair(52.52, 13.405).SetTime(base::Time::UnixMilli(0));
  fake_.values["z/count"] = metric::Metric().SetVal(base::Value(int64_t{7})).SetTime(base::Time::UnixMilli(0));
  EXPECT_EQ(CallTool(server_, "get_metric_latest_values", R"({"metrics":["/z/pos","/z/count"]})").text,
            "Latest values (2 metrics):\n\n/z/pos: [52.520000,13.405000]\n/z/count: 7\n");
}

// The keys go in as b, a and must come out as a, b. NaN has no JSON form, so the result is an
// error text instead of a document.
TEST(FormatTest, ToJSONEscapesAndSortsKeys) {
  base::ValueMap m{{"b", 1}, {"a", "<&>"}};
  EXPECT_EQ(ToJSON(base::Value(m)), "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"b\": 1\n}");
  EXPECT_EQ(ToJSON(base::Value(std::nan(""))).rfind("Error formatting JSON: ", 0), 0u);
}

}  // namespace
}  // namespace vaxo::mcp
