/*
 * Calls the plug-in handlers directly, without a router, and lets them run real shell scripts from
 * the test's plugins folder. Validation tests flatten the JSON answer into one line of text, so a
 * whole outcome is compared at once. The stop test needs two threads, because a validation blocks
 * its caller until the run ends. The browse test compares the listed paths with a prepared folder
 * tree.
 */
#include <cstdlib>
#include <string_view>
#include <nlohmann/json.hpp>

#include "datacollectors/custom/test_support.h"

namespace vaxo::datacollectors::custom {
namespace {

using platform::base::Duration;
namespace fs = std::filesystem;

using testing::Eventually;

class Handlers : public testing::PluginTest {
 protected:
  std::pair<int, nlohmann::json> Call(platform::http::Response (*h)(platform::http::Request&), const std::string& body,
                                      const std::string& type = "application/json") {
    // An empty type leaves the header out altogether. The response body must be JSON, even when it
    // is a bare string, or the parse throws.
    platform::http::Request req;
    req.method = "POST";
    req.body = body;
    if (!type.empty()) req.headers.Set("Content-Type", type);
    platform::http::Response res = h(req);
    return {res.status, nlohmann::json::parse(res.body)};
  }
  // "status msg | err | data" of a validation.
  std::string Validate(const std::string& body, const std::string& type = "application/json") {
    auto [status, j] = Call(HandleValidateCmd, body, type);
    std::string data = j["data"].is_null() ? "null" : j["data"].dump();
    // The command text comes last. The handler joins executable and options with a space, so
    // without options the result ends in a space.
    return std::to_string(status) + " " + j["msg"].get<std::string>() + " | " + j["err"].get<std::string>() + " | " +
           data + " | " + j["cmd"].get<std::string>();
  }
};

// For a plain command, reaching the timeout is a success with a note; for a daemon it is the
// expected end, and exiting earlier is the failure. So sleeper.sh passes both ways with a timeout
// of 1, while ok.sh as a daemon ends long before its 10 seconds and gives 500. The bodies write
// checkData where the handler binds CheckData, so the NO DATA case also relies on the binder
// ignoring case.
TEST_F(Handlers, ValidationOutcomes) {
  Script("ok.sh", "echo metric:n=t,vd=1,id=d,u=C");
  Script("hello.sh", "echo hello");
  Script("sleeper.sh", "sleep 3132");
  Script("fails.sh", "printf 'bad input' >&2; exit 2");
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"cmd":{"executable":"ok.sh","options":"a"},"timeout":10,"checkData":true})",
       R"(200 Executing plugin successful |  | ["metric:n=t,vd=1,id=d,u=C"] | ok.sh a)"},
      {R"({"cmd":{"executable":"hello.sh"},"timeout":10,"checkData":true})",
       R"(500 Error while executing daemon, *NO DATA* | Data not found from the plugin | ["hello"] | hello.sh )"},
      {R"({"cmd":{"executable":"hello.sh"},"timeout":10})", R"(200 Executing plugin successful |  | ["hello"] | hello.sh )"},
      {R"({"cmd":{"executable":"sleeper.sh"},"timeout":1})",
       "200 Executing plugin successful, command not terminated after 1 seconds |  | null | sleeper.sh "},
      {R"({"cmd":{"executable":"sleeper.sh","isDaemon":true},"timeout":1})",
       "200 Executing plugin successful |  | null | sleeper.sh "},
      {R"({"cmd":{"executable":"ok.sh","isDaemon":true},"timeout":10})",
       R"(500 Error while executing daemon, plugin exited | Invalid plugin used for background process | ["metric:n=t,vd=1,id=d,u=C"] | ok.sh )"},
      {R"({"cmd":{"executable":"missing.sh"},"timeout":10})",
       "500 Error while executing plugin | exec ./missing.sh: No such file or directory | null | missing.sh "},
      {R"({"cmd":{"executable":"../../../bin/true"},"timeout":10})",
       "500 Error while executing plugin | exec ../../../bin/true: the executable is outside the plugins folder | null | "
       "../../../bin/true "},
      {R"({"cmd":{"executable":"fails.sh"},"timeout":10})",
       "500 Error while executing plugin | exit status 2: bad input | null | fails.sh "},
      {R"({"cmd":{"options":"a"},"timeout":10})",
       "500 Error in request body | Executable is not provided in the request body | null | "},
      {R"({"cmd":null})", "500 Error in request body | Executable is not provided in the request body | null | "},
  };
  // Under user-mode emulation the emulator runs every exec and reports a missing program its own way.
  const bool emulated = std::getenv("VAXO_EMULATED") != nullptr;
  for (const auto& c : cases) {
    if (emulated && std::string_view(c.body).find("missing.sh") != std::string_view::npos) continue;
    EXPECT_EQ(Validate(c.body), c.want) << c.body;
  }
  // The content type is compared as a whole, so a charset parameter is enough to refuse the
  // request. The body itself did bind, which is why the error text is empty.
  EXPECT_EQ(Validate(R"({"cmd":{"executable":"ok.sh"}})", "application/json; charset=utf-8"),
            "500 Error in request body |  | null | ");
  std::string bad = Validate("{nope");
  EXPECT_TRUE(bad.starts_with("500 Error in request body | code=400, message=Syntax error")) << bad;
}

// The command's own time limit is the run's error, and it kills everything the plug-in started.
TEST_F(Handlers, CommandTimeLimitDuringValidation) {
  // The background subshell stays alive beside the script, and its pid goes to a file so that the
  // test can look for it after the kill. The command's limit of 1 second ends the run well before
  // the validation's 10.
  Script("bg.sh", "(sleep 3132; true) &\necho $! > " + dir_ + "/bg.pid\nsleep 3132");
  std::string got = Validate(R"({"cmd":{"executable":"bg.sh","timeout":1},"timeout":10})");
  EXPECT_TRUE(got.starts_with("500 Error while executing plugin | Error in executing command ")) << got;
  EXPECT_NE(got.find("bg.sh , timeout | null | bg.sh "), std::string::npos) << got;
  std::ifstream pidf(dir_ + "/bg.pid");
  int pid = 0;
  pidf >> pid;
  ASSERT_GT(pid, 0);
  // The process counts as ended when its stat entry is gone or shows state Z, which follows the
  // bracketed command name: a killed process stays a zombie until its parent reaps it.
  EXPECT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    return !std::getline(stat, s) || s.find(") Z") != std::string::npos;
  }));
}

TEST_F(Handlers, InputRowsBecomeStandardInput) {
  Script("echo.sh", "cat");
  // The second node1 row replaces the first, so 22 wins over 21, and the row whose source is a
  // number is skipped. Four rows thus become two paths, and cat returns the document as a single
  // line of data.
  auto [status, j] = Call(HandleValidateCmd, R"({"cmd":{"executable":"echo.sh"},"timeout":10,"in":[
      {"source":"node1","property":"temp","value":21},{"source":"node1","property":"temp","value":22},
      {"source":1,"property":"x","value":0},{"source":"n2","property":"on","value":true}]})");
  ASSERT_EQ(status, 200) << j.dump();
  ASSERT_EQ(j["data"].size(), 1u);
  auto doc = nlohmann::json::parse(j["data"][0].get<std::string>());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["/node1/temp"][0]["value"], 22);
  EXPECT_EQ(doc["/n2/on"][0]["value"], true);
  EXPECT_TRUE(doc["/node1/temp"][0]["time"].is_string());
}

TEST_F(Handlers, StopEndsTheLatestValidation) {
  // With nothing running, stop still answers 200, so its status does not tell whether anything was
  // killed.
  auto [status, j] = Call(HandleStopValidateCmd, "", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(j, "Stopping validation successful");

  Script("sleeper.sh", "touch " + dir_ + "/ready\nsleep 3132");
  std::string result;
  std::atomic<bool> done{false};
  // The thread writes result before it sets done, and the test reads result only after the join.
  std::thread v([&] {
    result = Validate(R"({"cmd":{"executable":"sleeper.sh"},"timeout":60})");
    done = true;
  });
  // This must not be an ASSERT: returning early would destroy a joinable thread, which terminates
  // the whole test program.
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir_ + "/ready"); }));
  // The stop acts once the validation counts the plug-in as running.
  EXPECT_TRUE(Eventually([&] {
    auto [status, body] = Call(HandleStopValidateCmd, "", "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "Stopping validation successful");
    return done.load();
  }));
  v.join();
  // A kill by the stop route sets neither an error nor the time-up note, so the default message
  // remains. The 60-second timeout keeps the validation's own timer out of the way.
  EXPECT_EQ(result, "200 Executing plugin successful |  | null | sleeper.sh ");
}

TEST_F(Handlers, BrowseListsExecutables) {
  Script("a.sh", "true");
  Write("notes.txt", "x", 0644);
  Write("lib/node_modules/x", "x", 0755);
  Write("sub/b.sh", "x", 0700);
  Write("sub/info.json", R"({"name":"B"})", 0644);
  // This folder lies beside the plugins folder and is reachable only through the link. The walk
  // uses lstat, so linked is listed as an entry of its own and c.sh is never found.
  fs::create_directories(dir_ + "/outside");
  Write("../outside/c.sh", "x", 0755);
  ::symlink((dir_ + "/outside").c_str(), (plugins_ + "/linked").c_str());
  auto [status, j] = Call(HandleBrowsePlugins, "", "");
  ASSERT_EQ(status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Left out are notes.txt and info.json, which lack an execute bit, and the file under
  // node_modules. The parsed object iterates in key order, so this does not check the order of the
  // response.
  EXPECT_EQ(keys, (std::vector<std::string>{"a.sh", "linked", "sub/b.sh"}));
  EXPECT_EQ(j["sub/b.sh"]["info"]["name"], "B");
  EXPECT_EQ(j["a.sh"]["status"], "OK");

  // An empty plugins folder gives an empty object; a missing one is an error.
  fs::remove_all(plugins_);
  fs::create_directories(plugins_);
  EXPECT_EQ(Call(HandleBrowsePlugins, "", "").second, nlohmann::json::object());
  fs::remove_all(plugins_);
  auto [s2, j2] = Call(HandleBrowsePlugins, "", "");
  EXPECT_EQ(s2, 500);
  EXPECT_EQ(j2, "Failed to read plugin directory");
}

}  // namespace
}  // namespace vaxo::datacollectors::custom
