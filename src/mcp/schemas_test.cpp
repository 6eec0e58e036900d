// The schemas the tools announce are files built into the program: each compiles with the validator the
// server checks arguments with, every tool of the server has its own, and a missing one stops the tool
// from registering instead of announcing an empty schema.
#include "mcp/schemas.h"

#include <gtest/gtest.h>

#include <set>

#include "mcp/dashboard_files.h"
#include "mcp/dashboard_tools.h"
#include "mcp/test_support.h"
#include "mcp/tools.h"
#include "platform/jsonschema/jsonschema.h"
#include "platform/mcp/server.h"
#include "platform/testing/tempdir.h"

namespace vaxo::mcp {
namespace {

TEST(SchemasTest, EveryEmbeddedSchemaCompilesAndEveryToolHasItsOwn) {
  // Every tool of the server; a new tool needs its schemas/<name>.input.schema.json and a line here.
  const std::set<std::string> tools = {
      "list_metrics",          "search_metrics",          "get_metric_latest_values", "get_metric_history",
      "write_metric_data",     "get_metric_aggregations", "compare_metric_periods",   "register_create_dashboard",
      "get_dashboard_guide",   "list_vaxo_dashboards",    "write_dashboard_file",     "read_dashboard_file",
      "list_dashboard_files",
  };
  std::set<std::string> want = {"/text.output.schema.json"};
  for (const std::string& t : tools) want.insert("/" + t + ".input.schema.json");

  std::set<std::string> embedded;
  for (const SchemaFile& f : SchemaFiles()) {
    embedded.insert(std::string(f.path));
    auto compiled = platform::jsonschema::Schema::Compile(f.data);
    EXPECT_TRUE(compiled) << f.path << ": " << (compiled ? "" : compiled.error().Text());
  }
  EXPECT_EQ(embedded, want) << "a schema file is missing, or one is left that no tool uses";

  // Every tool registers with its schemas, and the server has no other tool.
  testing_util::FakeMetrics fake;
  platform::testing::TempDir dir;
  platform::mcp::Server server{"t", "1"};
  ASSERT_TRUE(RegisterMetricTools(server, std::make_shared<ToolHandlers>(&fake)));
  ASSERT_TRUE(RegisterDashboardTools(server, dir.Path(), ""));
  ASSERT_TRUE(RegisterDashboardFilesTools(server, dir.Path()));
  const std::vector<std::string> names = server.ToolNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), tools);

  // The files are indented; the list answer carries each schema on one line.
  auto reply = server.HandleMessage(base::ValueMap{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->find('\n'), std::string::npos);
  EXPECT_NE(
      reply->find(R"("outputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"),
      std::string::npos);
}

TEST(SchemasTest, AMissingSchemaStopsTheToolNamingTheFile) {
  platform::mcp::Server server{"t", "1"};
  auto st = AddTextTool(server, "no_such_tool", "none", [](const base::Value&) -> base::Result<std::string> {
    return std::string("never");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "MCP tool no_such_tool: no schema file schemas/no_such_tool.input.schema.json is built in");
  EXPECT_TRUE(server.ToolNames().empty());
}

}  // namespace
}  // namespace vaxo::mcp
