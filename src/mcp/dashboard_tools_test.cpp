// The dashboard tools over a real dashboard store, the guide's placeholders and the prompt.
#include "mcp/dashboard_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "configs/configs.h"
#include "dashboards/dashboards.h"
#include "db/db.h"
#include "mcp/test_support.h"
#include "mcp/tools.h"
#include "platform/testing/tempdir.h"

namespace vaxo::mcp {
namespace {

namespace fs = std::filesystem;
using testing_util::CallTool;

// Runs the tools through a real server object and a real database in a temporary folder, so
// argument checks, handlers and storage are tested together.
class DashboardToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ + "/webapps";
    fs::create_directories(root_);
    // A failed ASSERT here ends SetUp, and gtest then skips the test body but still runs TearDown.
    // The port 8088 passed to the tools is the one the guide test later looks for.
    ASSERT_TRUE(db::Open(dir_ + "/trvaxo.dat"));
    ASSERT_TRUE(configs::Initialize(true));
    ASSERT_TRUE(dashboards::Initialize(true));
    ASSERT_TRUE(RegisterDashboardTools(server_, root_, "8088"));
    RegisterDashboardPrompt(server_, root_, "8088");
  }
  // Runs before the fixture's members are destroyed, so the database is closed while the temporary
  // folder object still exists.
  void TearDown() override { db::Close(); }
  void App(const std::string& folder, bool index = true) {
    fs::create_directories(root_ + "/" + folder);
    // The stream is a temporary and closes at the end of the statement, so the page is fully
    // written before a tool looks at it.
    if (index) std::ofstream(root_ + "/" + folder + "/index.html") << "<html></html>";
  }

  platform::testing::TempDir tmp_{"mcp-dash"};
  std::string dir_ = fs::canonical(tmp_.Path()).string();
  std::string root_;
  platform::mcp::Server server_{"t", "1"};
};

TEST_F(DashboardToolsTest, RegisterAndList) {
  // Has to come before the first registration, as it expects the answer for an empty store.
  EXPECT_EQ(CallTool(server_, "list_vaxo_dashboards", "{}").text,
            "No custom dashboards found.\n\nUse the register_create_dashboard tool to create your first dashboard!");
  App("demo");
  App("noindex", false);
  App("dirindex", false);
  // A directory named index.html passes a mere check for existence, so it needs this case of its
  // own.
  fs::create_directories(root_ + "/dirindex/index.html");
  fs::create_directory_symlink(dir_, root_ + "/up");
  const std::string name24 = "Température de l'usine12";  // 24 characters, more than 24 bytes
  // Makes sure that "é" is stored as two bytes. Otherwise the name would no longer show that the
  // limit counts characters.
  ASSERT_EQ(name24.size(), 25u);
  // A nonzero code means the call was rejected as a protocol error, and only the code is compared.
  // With code 0 the tool itself ran. That is why a missing directoryName and an empty one differ:
  // the first is an invalid parameter, the second reaches the handler's own check.
  struct Case {
    std::string args;
    int code;           // JSON-RPC error code
    std::string error;  // isError text; empty: success
  } cases[] = {
      {R"({"name":"ab","directoryName":"demo"})", platform::mcp::kInvalidParams, ""},
      {R"({"name":"abcdefghijklmnopqrstuvwxy","directoryName":"demo"})", platform::mcp::kInvalidParams, ""},
      {R"({"name":"Demo"})", platform::mcp::kInvalidParams, ""},
      {R"({"name":"Demo","directoryName":""})", 0,
       "directoryName is required - specify the exact directory name in webapps where you created the dashboard files"},
      {R"({"name":"Demo","directoryName":"gone"})", 0,
       "failed to register dashboard: dashboard directory does not exist: gone (expected at webapps/gone)"},
      {R"({"name":"Demo","directoryName":"noindex"})", 0,
       "failed to register dashboard: invalid dashboard structure: index.html not found in dashboard root"},
      {R"({"name":"Demo","directoryName":"dirindex"})", 0,
       "failed to register dashboard: invalid dashboard structure: index.html is a directory, not a file"},
      {R"({"name":"Demo","directoryName":"../outside"})", 0,
       "failed to register dashboard: path \"../outside\" escapes the webapps directory"},
      {R"({"name":"Demo","directoryName":"/etc"})", 0,
       "failed to register dashboard: path must be relative to the webapps directory, got absolute path \"/etc\""},
      {R"({"name":"Demo","directoryName":"up"})", 0,
       "failed to register dashboard: path \"up\" traverses a symlink that escapes the webapps directory"},
      {R"({"name":")" + name24 + R"(","directoryName":"demo","description":"Plant"})", 0, ""},
  };
  for (const Case& c : cases) {
    auto r = CallTool(server_, "register_create_dashboard", c.args);
    EXPECT_EQ(r.error_code, c.code) << c.args << r.raw;
    if (c.code != 0) continue;
    EXPECT_EQ(r.is_error, !c.error.empty()) << c.args << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.text, c.error);
      continue;
    }
    EXPECT_EQ(r.text.rfind("Dashboard registered successfully!\n\n**Dashboard Details:**\n- ID: ", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("- Name: " + name24 + "\n- Directory: demo\n- Description: Plant\n\n**Access URL:** /webapps-dashboard?id="),
              std::string::npos)
        << r.text;
  }
  // The same name and folder again adds nothing and answers the dashboard there is; another name adds one.
  auto again = CallTool(server_, "register_create_dashboard",
                        R"({"name":")" + name24 + R"(","directoryName":"demo","description":"Plant"})");
  ASSERT_FALSE(again.is_error) << again.raw;
  EXPECT_EQ(again.text.rfind("Dashboard already registered.\n\n**Dashboard Details:**\n- ID: ", 0), 0u) << again.text;
  auto webapps = dashboards::ListFullDashboards("webapp");
  // One dashboard after all these calls proves two things: the refused cases stored nothing, and
  // the repeated call added no second entry.
  ASSERT_EQ(webapps.size(), 1u);
  EXPECT_NE(again.text.find("- ID: " + webapps[0].ID + "\n"), std::string::npos) << again.text;
  // Compares the stored text exactly, with its keys in alphabetical order. The search for
  // duplicates depends on "webAppPath" being in here.
  EXPECT_EQ(webapps[0].Settings.text,
            R"({"customViewType":"localWebApp","sendAuthentication":true,"tokenKey":"authToken","webAppPath":"demo/index.html"})");
  auto list = CallTool(server_, "list_vaxo_dashboards", "{}").text;
  EXPECT_EQ(list, "Found 1 custom dashboard(s):\n\n**1. " + name24 + "**\n   - ID: " + webapps[0].ID +
                      "\n   - Description: Plant\n   - Access URL: /webapps-dashboard?id=" + webapps[0].ID + "\n\n");
}

// Gathers seven texts a client can receive: the five sections, the tool list with its
// descriptions, and the prompt. The loop at the end searches them all for leftover placeholders
// and for the server's full path.
TEST_F(DashboardToolsTest, GuideAndPromptHaveNoPlaceholdersLeft) {
  std::vector<std::string> texts;
  for (std::string_view section : kGuideSections) {
    auto r = CallTool(server_, "get_dashboard_guide", std::string(R"({"section":")") + std::string(section) + "\"}");
    ASSERT_FALSE(r.is_error) << section;
    texts.push_back(r.text);
  }
  // The indexes follow the order of kGuideSections: 2 is "api" and 0 is "workflow".
  EXPECT_NE(texts[2].find(":8088/api/v2"), std::string::npos);
  // The folder is named as the application folder knows it, never by the server's full path.
  EXPECT_NE(texts[0].find("(webapps)"), std::string::npos);
  // Section names are case-sensitive, so the capital letter alone makes this an invalid parameter.
  EXPECT_EQ(CallTool(server_, "get_dashboard_guide", R"({"section":"Testing"})").error_code,
            platform::mcp::kInvalidParams);
  auto listed = server_.HandleMessage(*platform::json::Decode(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(listed.has_value());
  // Kept as raw JSON. The placeholders contain no character that JSON has to escape, so a plain
  // search still finds them.
  texts.push_back(*listed);
  // Sends an empty purpose and leaves out chartTypes: the first must become "general monitoring",
  // the second must produce no line at all.
  auto prompt = server_.HandleMessage(*platform::json::Decode(
      R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"create_webapp_dashboard","arguments":{"dashboardPurpose":"","metrics":"/a/b"}}})"));
  ASSERT_TRUE(prompt.has_value());
  auto decoded = platform::json::Decode(*prompt);
  const auto& result = *decoded->IfMap()->at("result").IfMap();
  EXPECT_EQ(result.at("description"), base::Value("Create custom dashboard for general monitoring"));
  std::string text = result.at("messages").IfList()->at(0).IfMap()->at("content").IfMap()->at("text").AsString();
  EXPECT_EQ(text.rfind("USER REQUEST: Build a VAXO webapp dashboard for: **general monitoring**\nRequested metrics: /a/b\n\n"
                       "Follow the instructions below exactly.",
                       0),
            0u);
  // The complete instructions must be in the prompt, rendered with the short name "webapps"
  // although the prompt was registered with the full path.
  EXPECT_NE(text.find(renderCreateDashboardInstructions("webapps", "8088")), std::string::npos);
  texts.push_back(text);
  for (const std::string& t : texts) {
    for (const char* ph : {"[BT]", "[WEBAPPS_DIR]", "[DAPI_PORT]"}) EXPECT_EQ(t.find(ph), std::string::npos) << ph;
    EXPECT_EQ(t.find(dir_), std::string::npos) << "the full path shows in " << t.substr(0, 80);
  }
}

}  // namespace
}  // namespace vaxo::mcp
