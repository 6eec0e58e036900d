#include "start/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "datacache/datacache.h"
#include "db/db.h"
#include "flags/flags.h"
#include "notifications/notifications.h"
#include "platform/testing/port.h"
#include "platform/testing/tempdir.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "sensorsim/sensorsim.h"
#include "transforms/transforms.h"

namespace vaxo::start {
namespace {

namespace fs = std::filesystem;

// A start whose early step fails prints that step's line, returns the failure instead of ending the
// process, and leaves nothing behind: the database it had opened is closed again.
TEST(StartTest, FatalStepIsPrintedReturnedAndTakenDown) {
  struct Case {
    const char* name;
    const char* db_file;
    bool test_log_is_dir;  // the log directory probe cannot be written
    const char* line;      // the step's line on standard output
  };
  const Case cases[] = {
      {"database", "missing/trvaxo.dat", false, "Database initialization failed - open .*missing/trvaxo.dat: "},
      {"log directory", "trvaxo.dat", true, "start: log directory provided is not writable, open .*test.log: "},
  };
  flags::Values saved = flags::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir app("start");
    if (c.test_log_is_dir) fs::create_directory(app.File("test.log"));
    flags::Get().AppDir = app.Path();
    flags::Get().DBFile = c.db_file;

    testing::internal::CaptureStdout();
    platform::base::Status st = Start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st);
    EXPECT_THAT(out, testing::ContainsRegex(c.line));
    EXPECT_FALSE(Running());
    EXPECT_EQ(db::Handle(), nullptr);
  }
  flags::Get() = saved;
}

// The whole server, started and stopped twice in this process as the shell's restart does: after each
// Stop nothing that Start made is left in a process-wide accessor, and the components themselves are
// gone (nothing else holds them either); the second Start works as the first did.
TEST(StartTest, StopLetsGoOfEverythingStartMadeAndAStartAfterItWorks) {
  flags::Values saved = flags::Get();
  platform::testing::TempDir app("start");
  flags::Values& v = flags::Get();
  v.AppDir = app.Path();
  v.DataDir = app.Path();
  v.DBFile = "trvaxo.dat";
  // Every listener on loopback, LAN discovery off.
  v.MCPPort = std::to_string(platform::testing::TestPort());
  v.HTTPListener.addr = "127.0.0.1";
  v.HTTPListener.port = std::to_string(platform::testing::TestPort());
  v.MDNS.enabled = false;
  v.MDNS.udp_discovery_enabled = false;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::weak_ptr<transforms::Transforms> engine;
    std::weak_ptr<datacache::DataCache> cache;
    std::weak_ptr<rulesengine::Engine> rules;
    std::weak_ptr<rulesengine::RuleStore> store;
    testing::internal::CaptureStdout();
    flags::Get().WebAddr = "127.0.0.1:" + std::to_string(platform::testing::TestPort());
    const bool started = bool(Start());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << out;
    ASSERT_TRUE(Running());
    engine = OwnedObjects().transforms;
    cache = OwnedObjects().cache;
    rules = rulesengine::Current();
    store = rulesengine::Store();
    EXPECT_FALSE(engine.expired());
    EXPECT_FALSE(cache.expired());
    EXPECT_FALSE(rules.expired());
    EXPECT_NE(rulesengine::GetActionOutput(rulesengine::kOutputNotification).OutCh, nullptr);
    EXPECT_NE(notifications::CommandQueue(), nullptr);
    EXPECT_NE(db::Handle(), nullptr);

    Stop();
    EXPECT_FALSE(Running());
    EXPECT_EQ(db::Handle(), nullptr);
    EXPECT_TRUE(OwnedObjects().transforms.expired());
    EXPECT_TRUE(OwnedObjects().cache.expired());
    EXPECT_EQ(rulesengine::Current(), nullptr);
    EXPECT_EQ(rulesengine::GetActionOutput(rulesengine::kOutputNotification).OutCh, nullptr);
    EXPECT_EQ(rulesengine::GetActionOutput(rulesengine::kOutputReport).OutCh, nullptr);
    EXPECT_EQ(notifications::CommandQueue(), nullptr);
    EXPECT_FALSE(sensorsim::IsRunning());
    EXPECT_TRUE(engine.expired()) << "something still holds the transform engine";
    EXPECT_TRUE(cache.expired()) << "something still holds the data cache";
    EXPECT_TRUE(rules.expired()) << "something still holds the rules engine";
  }
  flags::Get() = saved;
}

// The web address is "host:port" or ":port": the lines name a host that a browser can open.
TEST(StartTest, ConnectLinesNameAReachableHost) {
  struct Case {
    const char* addr;
    const char* host;
    const char* same;   // the line under "From same computer"
    const char* other;  // the lines under "From another computer"
  };
  const Case cases[] = {
      {":9123", "", "http://localhost:9123", "      http://ip-addr-of-computer-running-vaxo:9123\n"},
      {":9123", "vaxo.local", "http://localhost:9123",
       "      http://vaxo.local:9123 or\n      http://ip-addr-of-computer-running-vaxo:9123\n"},
      {"0.0.0.0:80", "", "http://localhost:80", "      http://ip-addr-of-computer-running-vaxo:80\n"},
      {"127.0.0.1:9123", "", "http://127.0.0.1:9123", "      http://127.0.0.1:9123\n"},
      {"[::1]:9123", "", "http://[::1]:9123", "      http://[::1]:9123\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ConnectLines(c.addr, c.host),
              std::string("\nConnect to VAXO using a web browser\nFrom same computer running VAXO:\n      ") + c.same +
                  "\nFrom another computer on local network:\n" + c.other);
  }
}

// Whether discovery runs is said after the connection lines, with the ports, whatever started it.
TEST(StartTest, DiscoveryLinesSayWhatRunsAndOnWhichPorts) {
  const std::string head = "LAN discovery (set under [MDNS] in trvaxo.toml):\n";
  struct Case {
    mdns::Announcement a;
    const char* lines;
  };
  const Case cases[] = {
      {{.mdns_on = true, .mdns_running = true, .instance = "trvaxo", .web_port = 9123, .discovery_on = true,
        .discovery_running = true, .discovery_port = 9125},
       "      mDNS: on, advertising trvaxo._http._tcp.local. on port 9123\n"
       "      UDP discovery: on, answering on port 9125\n"},
      {{}, "      mDNS: off\n      UDP discovery: off\n"},
      {{.mdns_on = true, .instance = "trvaxo", .web_port = 9123, .discovery_on = true, .discovery_port = 9125},
       "      mDNS: on, but it failed to start (see the log)\n"
       "      UDP discovery: on, but port 9125 could not be used (see the log)\n"},
      {{.mdns_on = true, .mdns_running = true, .instance = "Plant7", .web_port = 80},
       "      mDNS: on, advertising Plant7._http._tcp.local. on port 80\n      UDP discovery: off\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DiscoveryLines(c.a), head + c.lines);
}

}  // namespace
}  // namespace vaxo::start
