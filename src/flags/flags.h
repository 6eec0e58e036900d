// The optional configuration file trvaxo.toml and the process-wide values the entry derives from it.
//
// The file is read once by the entry, before the command line is parsed, validated, and applied to the
// process-wide values below. Nothing writes the file; `-sample-config` prints an example of it.
//
// The process-wide values are written by the entry before any other thread starts and only read
// afterwards, so they need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::flags {

using platform::base::Duration;
using platform::base::Result;
using platform::base::Status;

inline constexpr std::string_view kConfigFileName = "trvaxo.toml";

// Section AppConfig. Empty texts keep the defaults.
struct AppConfigSection {
  std::string data_dir;
  std::string application_dir;
  bool debug = false;
  std::string db_file;
  std::string management_port;
  std::string mcp_port;
  bool dbg_console = false;
  std::string dbg_profile;
};

// Section HTTPListener: the default listener of the HTTP data API.
struct HTTPListenerSection {
  std::string name;
  std::string port;
  std::string addr;
  int64_t rtimeout = 0;  // seconds
  int64_t wtimeout = 0;  // seconds
};

// Section MDNS. An absent Boolean differs from false: only a present key takes effect.
struct MDNSSection {
  std::optional<bool> enabled;
  std::string hostname;
  std::string domain;
  std::optional<bool> udp_discovery_enabled;
  int64_t udp_discovery_port = 0;
};

// Section Storage: options of the time-series store, applied there only when set and positive.
struct StorageSection {
  std::optional<bool> cache_enabled;
  int64_t channel_size = 0;
  Duration write_timeout;
  Duration flush_interval;
  Duration sync_interval;
  Duration jitter_window;
  std::optional<bool> compression_enabled;
  Duration compression_age;
};

// Section Notifications: the SMS service's and the Telegram Bot API's base addresses, the name the mail client gives in its greeting,
// and the mail footer's texts. Empty keys keep the built-in values.
struct NotificationsSection {
  std::string sms_api_url;
  std::string smtp_hello_name;
  std::string telegram_api_url;  // the Telegram Bot API's base address
  std::string footer_years;
  std::string owner_name;
  std::string owner_address;
};

// Section Reports: the base address report pages load their stylesheet and chart library from.
struct ReportsSection {
  std::string cdn_url;
};

// Section Limits: bounds on what clients may hold open at once. 0 (or absent) keeps the built-in value.
struct LimitsSection {
  int64_t mqtt_connections_per_address = 0;    // MQTT broker: connections from one address (256)
  int64_t mqtt_awaiting_connect = 0;           // MQTT broker: connections not yet past CONNECT (1024)
  int64_t tcpcsv_connections_per_address = 0;  // each TCP CSV collector: connections from one address (64)
};

struct Config {
  AppConfigSection AppConfig;
  HTTPListenerSection HTTPListener;
  MDNSSection MDNS;
  StorageSection Storage;
  NotificationsSection Notifications;
  ReportsSection Reports;
  LimitsSection Limits;
};

// Decodes a TOML document into a Config. Section and key names match without regard to letter case;
// unknown sections and keys are ignored; absent keys keep their defaults. Fails with the decoder's
// message on a syntax error or a value of the wrong kind.
Result<Config> DecodeConfig(std::string_view toml_text);

// The first failure of the configuration checks, in their fixed order, or success. Creates a missing
// data or application directory as a side effect (that is how it checks them).
Status ValidateConfig(const Config& cfg);

// The sample configuration printed by -sample-config, with `exe_dir` as data and application directory.
std::string SampleConfig(std::string_view exe_dir);

// Process-wide values derived from the build values, the configuration file and the command line.
struct Values {
  std::string AppDir;             // application directory
  std::string DataDir;            // data directory
  std::string DBFile = "trvaxo.dat";
  std::string WebAddr = ":9123";  // listening address of the web server
  std::string MCPPort = "9124";
  bool Debug = false;
  std::string ConsoleDebug = "0";  // "1" when console debugging is on
  bool NoShell = false;
  HTTPListenerSection HTTPListener;
  std::string DbgProfile;
  MDNSSection MDNS;
  StorageSection Storage;
  NotificationsSection Notifications;
  ReportsSection Reports;
  LimitsSection Limits;
};

// The process-wide values. Written by the entry (and by tests) before other threads start.
Values& Get();

// Applies a validated configuration to the process-wide values: non-empty texts replace the defaults,
// debug sets the flag, the console-debug value becomes "1" when `build_console_debug` is "1" or
// dbg_console is true. Afterwards an empty application or data directory becomes `exe_dir`.
void Apply(const Config& cfg, std::string_view exe_dir, std::string_view build_console_debug);

// Port check: one leading colon dropped; the rest a decimal integer from 1 to 65535.
Status CheckPort(std::string_view port);
// Address check: ":port" gets the port check; anything else must split into host and port at its last
// colon (brackets around an IPv6 host).
Status CheckAddress(std::string_view addr);
// Splits "host:port" ("[::1]:80" for IPv6), with the usual errors ("missing port in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace vaxo::flags
