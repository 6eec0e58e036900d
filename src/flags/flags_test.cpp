/*
 * Takes TOML texts through decoding and validation, compares the messages, and checks how a Config
 * changes the process-wide values. ValidationError joins decoding and validation into one string,
 * so a table row can state its whole expectation as text; tests that look at decoded fields call
 * DecodeConfig directly. The directory test writes below the system's temporary directory and the
 * Apply test changes the values behind Get(), so each cleans up after itself.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vaxo::flags {
namespace {

// Folds three outcomes into one string: a decoder failure gets the prefix "decode: ", a validation
// failure is its bare message, and success is empty. The prefix keeps a row with broken TOML from
// passing as a validation error.
std::string ValidationError(const std::string& toml) {
  auto cfg = DecodeConfig(toml);
  if (!cfg) return "decode: " + cfg.error().Text();
  auto st = ValidateConfig(*cfg);
  return st ? "" : st.error().Text();
}

// A row sets only the keys it is about; the others keep their defaults, which therefore have to
// pass validation too. Ranges are probed at their edges: wtimeout 3600 passes and 3601 fails. A
// channel_size of 0 or -5 passes while 99 fails, whereas a limit of -1 is refused.
TEST(ConfigTest, ValidationTable) {
  struct Case {
    std::string toml;
    std::string want;  // empty: passes
  } cases[] = {
      {"[AppConfig]\nmanagement_port = \"8080\"", "invalid management_port: address 8080: missing port in address"},
      {"[AppConfig]\nmanagement_port = \":8080\"", ""},
      {"[AppConfig]\nmanagement_port = \"0.0.0.0:8080\"", ""},
      {"[AppConfig]\nmanagement_port = \"[::1]:8080\"", ""},
      // A leading colon means "port only", so an unbracketed IPv6 address fails the port check.
      {"[AppConfig]\nmanagement_port = \"::1:8080\"", "invalid management_port: port must be a number"},
      {"[AppConfig]\nmanagement_port = \"fe80::1:8080\"", "invalid management_port: address fe80::1:8080: too many colons in address"},
      {"[AppConfig]\nmcp_port = \":9124\"", ""},
      {"[AppConfig]\nmcp_port = \"::9124\"", "invalid mcp_port: port must be a number"},
      {"[AppConfig]\nmcp_port = \"70000\"", "invalid mcp_port: port out of range (1-65535)"},
      {"[HTTPListener]\nport = \"0\"", "invalid HTTP listener port: port out of range (1-65535)"},
      {"[HTTPListener]\nrtimeout = -1", "invalid HTTP rtimeout: -1 (valid range: 0-3600)"},
      {"[HTTPListener]\nwtimeout = 3601", "invalid HTTP wtimeout: 3601 (valid range: 0-3600)"},
      {"[HTTPListener]\nwtimeout = 3600", ""},
      {"[Storage]\nchannel_size = 0", ""},
      {"[Storage]\nchannel_size = -5", ""},
      {"[Storage]\nchannel_size = 99", "invalid channel_size: 99 (valid range: 100-1,000,000)"},
      {"[Storage]\nchannel_size = 1000000", ""},
      {"[Storage]\njitter_window = \"0s\"", ""},
      {"[Storage]\njitter_window = \"61s\"", "invalid jitter_window: 1m1s (valid range: 0s-1m)"},
      {"[Storage]\nflush_interval = \"1h\"", ""},
      {"[Storage]\nflush_interval = \"1h0m1s\"", "invalid flush_interval: 1h0m1s (valid range: 100ms-1h)"},
      {"[Storage]\nflush_interval = \"50ms\"", "invalid flush_interval: 50ms (valid range: 100ms-1h)"},
      {"[Storage]\nsync_interval = \"30s\"", "invalid sync_interval: 30s (valid range: 1m-24h)"},
      {"[Storage]\ncompression_age = \"8761h\"", "invalid compression_age: 8761h0m0s (valid range: 1h-365d)"},
      {"[MDNS]\nhostname = \"-board\"", "invalid MDNS hostname: -board (only alphanumeric and hyphens allowed)"},
      {"[MDNS]\nhostname = \"board-\"", "invalid MDNS hostname: board- (only alphanumeric and hyphens allowed)"},
      {"[MDNS]\nhostname = \"" + std::string(64, 'a') + "\"",
       "invalid MDNS hostname: " + std::string(64, 'a') + " (only alphanumeric and hyphens allowed)"},
      {"[MDNS]\nhostname = \"my-board2\"", ""},
      {"[MDNS]\nudp_discovery_port = 65536", "invalid udp_discovery_port: 65536 (valid range: 1-65535)"},
      {"[Limits]\nmqtt_connections_per_address = 1000\nmqtt_awaiting_connect = 1\ntcpcsv_connections_per_address = 1000000", ""},
      {"[Limits]\nmqtt_awaiting_connect = -1", "invalid mqtt_awaiting_connect: -1 (valid range: 1-1,000,000)"},
      {"[Limits]\ntcpcsv_connections_per_address = 1000001",
       "invalid tcpcsv_connections_per_address: 1000001 (valid range: 1-1,000,000)"},
      // Key and section names match without regard to case; unknown keys are ignored.
      {"[appconfig]\nMCP_PORT = \"x\"\nunknown = 1", "invalid mcp_port: port must be a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidationError(c.toml), c.want) << c.toml;
  }
}

TEST(ConfigTest, DecodeFailuresCarryTheDecoderMessage) {
  auto bad = DecodeConfig("[AppConfig\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("toml: line 1"), std::string::npos) << bad.error().Text();

  // 8100 would do as a port number, but the field is a text, so an integer is the wrong kind. The
  // message has to name both section and key.
  auto wrong = DecodeConfig("[HTTPListener]\nport = 8100\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find("HTTPListener.port"), std::string::npos) << wrong.error().Text();

  // A duration needs a unit, so "10" already fails in the decoder, before any range check.
  auto dur = DecodeConfig("[Storage]\nflush_interval = \"10\"\n");
  ASSERT_FALSE(dur.has_value());
}

TEST(ConfigTest, AbsentBooleansDifferFromFalse) {
  auto cfg = DecodeConfig("[MDNS]\nenabled = false\n");
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->MDNS.enabled.has_value());
  EXPECT_FALSE(*cfg->MDNS.enabled);
  // The key that was not written has to stay without a value; if the decoder filled in false,
  // absent and disabled would look alike.
  EXPECT_FALSE(cfg->MDNS.udp_discovery_enabled.has_value());
}

TEST(ConfigTest, MissingDataDirIsCreated) {
  // The process id keeps parallel runs apart, and the missing levels a and b show that parents are
  // created as well. Taking parent_path() twice gives the per-process root, which is removed
  // before and after.
  auto dir = std::filesystem::temp_directory_path() / ("vaxo-flags-" + std::to_string(::getpid())) / "a" / "b";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  EXPECT_EQ(ValidationError("[AppConfig]\ndata_dir = '" + dir.string() + "'"), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir.parent_path().parent_path());

  // On Linux the kernel refuses new directories in /proc even to root, so this failure does not
  // depend on the account running the test.
  std::string err = ValidationError("[AppConfig]\napplication_dir = '/proc/vaxo-cannot-exist'");
  EXPECT_EQ(err.rfind("invalid application_dir: path is not accessible or creatable: ", 0), 0u) << err;
}

TEST(ConfigTest, SampleRoundTripsThroughTheDecoder) {
  std::string sample = SampleConfig("/opt/vaxo");
  EXPECT_EQ(sample.rfind("#Sample configuration - must be saved to trvaxo.toml", 0), 0u);
  auto cfg = DecodeConfig(sample);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->AppConfig.data_dir, "/opt/vaxo");
  EXPECT_EQ(cfg->AppConfig.management_port, ":9124");
  EXPECT_EQ(cfg->HTTPListener.addr, "127.0.0.1");  // written as Addr
  EXPECT_EQ(cfg->Storage.flush_interval, Duration::Milliseconds(100));
  EXPECT_EQ(cfg->Storage.compression_enabled, std::optional<bool>(true));
}

TEST(ConfigTest, ApplyFillsDefaultsAndConsoleDebug) {
  Config cfg;
  cfg.AppConfig.mcp_port = "3000";
  cfg.AppConfig.dbg_console = true;
  // Get() refers to values shared by the whole process, so they are copied here and assigned back
  // at the end. The checks in between are EXPECTs, which do not return early and so cannot skip
  // the restore.
  Values saved = Get();
  Apply(cfg, "/opt/vaxo", "0");
  EXPECT_EQ(Get().MCPPort, "3000");
  EXPECT_EQ(Get().WebAddr, ":9123");
  EXPECT_EQ(Get().AppDir, "/opt/vaxo");
  EXPECT_EQ(Get().DataDir, "/opt/vaxo");
  // The build value passed in is "0", so this "1" can only come from dbg_console.
  EXPECT_EQ(Get().ConsoleDebug, "1");
  Get() = saved;
}

}  // namespace
}  // namespace vaxo::flags
