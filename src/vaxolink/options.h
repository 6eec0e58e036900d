// The bridge's command line: the options, their defaults, and duration texts such as 1m30s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vaxolink/sync.h"

namespace vaxolink {

// Build values written into the start-up log line.
inline constexpr std::string_view kVersion = "4.0.1";
inline constexpr std::string_view kAppName = "Vaxolink";
// The build identifier: the commit the program was configured from (a generated source).
extern const std::string_view kBuildNum;

// The connection manager's configuration. `MaxQueueSize` and `ReconnectTimeout` are accepted and kept;
// nothing reads them.
struct Config {
  std::string ServerURL;
  Duration InitialRetryDelay{};
  Duration MaxRetryDelay{};
  int64_t MaxQueueSize = 0;
  Duration ReconnectTimeout{};
};

struct Options {
  Config config;
  std::string logFile;
  std::string logLevel = "info";
  int64_t logMaxSize = 10;
  int64_t logMaxBackups = 3;
  int64_t logMaxAge = 1;
};

// What parsing decided: run with `options`, or end at once with `exitCode` after printing `message`
// (the error, if any, and the usage text) to standard error.
struct ParseOutcome {
  bool run = false;
  Options options;
  int exitCode = 0;
  std::string message;
};

// Parses the arguments after the program name. `defaultLogFile` is the log file when -log-file is not
// given. Parsing stops at the first argument that is not an option ("--" ends the options too).
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& defaultLogFile);

// vaxolink.log in the folder of the running executable, or in the current folder when that is unknown.
std::string DefaultLogFile();

// Reads a duration text ("1h30m", "1.5s", "500ms", "-2s", "0"); false when it is not one.
bool ParseDuration(std::string_view text, Duration& out);
// Writes a duration the standard way: "1h0m0s", "1.5s", "100ms", "500µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace vaxolink
