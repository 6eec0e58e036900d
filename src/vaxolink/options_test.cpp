/*
 * Checks parsing by calling it with argument lists and inspecting the outcome, which holds either
 * filled options or an exit code with its message. The first two tests go through ParseOptions,
 * for accepted and for refused command lines. The last tests duration texts on their own, reading
 * and writing them from tables.
 */
#include "vaxolink/options.h"

#include <gtest/gtest.h>

namespace vaxolink {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, DefaultsAndTheWaysToWriteAnOption) {
  ParseOutcome d = ParseOptions({}, "/opt/vaxolink.log");
  ASSERT_TRUE(d.run);
  EXPECT_EQ(d.options.config.ServerURL, "http://localhost:9124/mcp");
  EXPECT_EQ(d.options.config.InitialRetryDelay, 2s);
  EXPECT_EQ(d.options.config.MaxRetryDelay, 30s);
  EXPECT_EQ(d.options.config.MaxQueueSize, 100);
  EXPECT_EQ(d.options.config.ReconnectTimeout, 30s);
  EXPECT_EQ(d.options.logFile, "/opt/vaxolink.log");
  EXPECT_EQ(d.options.logLevel, "info");
  EXPECT_EQ(d.options.logMaxSize, 10);
  EXPECT_EQ(d.options.logMaxBackups, 3);
  EXPECT_EQ(d.options.logMaxAge, 1);

  // One or two dashes work alike, and a value may follow as the next argument or after an equals
  // sign. The default log file is empty here, so the path checked below can only come from the
  // arguments.
  ParseOutcome o = ParseOptions({"-server", "http://127.0.0.1:1/mcp", "--initial-retry=200ms", "-max-retry=1m30s",
                                 "--log-file", "/tmp/x.log", "-max-queue", "5", "-log-max-size=-1", "rest",
                                 "-log-level", "debug"},
                                "");
  ASSERT_TRUE(o.run) << o.message;
  EXPECT_EQ(o.options.config.ServerURL, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(o.options.config.InitialRetryDelay, 200ms);
  EXPECT_EQ(o.options.config.MaxRetryDelay, 90s);
  EXPECT_EQ(o.options.logFile, "/tmp/x.log");
  EXPECT_EQ(o.options.config.MaxQueueSize, 5);
  EXPECT_EQ(o.options.logMaxSize, -1);
  // Parsing stopped at "rest".
  EXPECT_EQ(o.options.logLevel, "info");
}

TEST(OptionsTest, HelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string error;  // first line of the message, empty for help
  };
  // Help ends with code 0 and each bad command line with 2. The retry delay 10 is refused because
  // it has no unit.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-server"}, 2, "flag needs an argument: -server"},
      {{"-max-queue", "ten"}, 2, "invalid value \"ten\" for flag -max-queue: parse error"},
      {{"-initial-retry", "10"}, 2, "invalid value \"10\" for flag -initial-retry: parse error"},
      {{"---server=x"}, 2, "bad flag syntax: ---server=x"},
  };
  for (const auto& c : cases) {
    ParseOutcome o = ParseOptions(c.args, "v.log");
    EXPECT_FALSE(o.run) << c.args[0];
    EXPECT_EQ(o.exitCode, c.exit) << c.args[0];
    // An error is followed by one line feed and then the usage text: for -server the error has 31
    // characters, so the usage starts at index 32.
    std::string usage = o.message.substr(c.error.empty() ? 0 : c.error.size() + 1);
    if (!c.error.empty()) {
      EXPECT_EQ(o.message.substr(0, c.error.size() + 1), c.error + "\n");
    }
    EXPECT_TRUE(usage.starts_with("Usage of vaxolink:\n")) << o.message;
    EXPECT_NE(usage.find("  -initial-retry duration\n    \tInitial retry delay (default 2s)\n"), std::string::npos);
    EXPECT_NE(usage.find("  -log-file string\n    \tPath to log file (default \"v.log\")\n"), std::string::npos);
    EXPECT_NE(usage.find("  -max-queue int\n    \tMaximum queue size (default 100)\n"), std::string::npos);
  }
}

TEST(OptionsTest, DurationTexts) {
  struct Case {
    std::string text;
    bool ok;
    Duration value;
  };
  // Only zero may stand without a unit. Digits may be missing on either side of the point, as in
  // .5s and 1.s. 3000000h is about 1.08e19 ns, past the signed 64-bit limit of about 9.22e18, so
  // it is refused.
  const Case cases[] = {
      {"0", true, 0s},         {"1m30s", true, 90s},     {"1.5s", true, 1500ms},
      {"500ms", true, 500ms},  {"-2s", true, -2s},       {"1h", true, 1h},
      {"10us", true, 10us},    {"10\xC2\xB5s", true, 10us}, {"7ns", true, 7ns},
      {".5s", true, 500ms},    {"10", false, {}},        {"", false, {}},
      {"s", false, {}},        {"1x", false, {}},        {"1.s", true, 1s},
      {"3000000h", false, {}},
  };
  for (const auto& c : cases) {
    Duration d{};
    EXPECT_EQ(ParseDuration(c.text, d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.value) << c.text;
    }
  }
  // Below one second the unit shrinks to fit, so 1500us gives 1.5ms; from one minute up zero units
  // stay, so 60s gives 1m0s.
  const std::pair<Duration, std::string> written[] = {
      {0s, "0s"},          {100ms, "100ms"}, {1s, "1s"},         {1500ms, "1.5s"}, {60s, "1m0s"},
      {1h, "1h0m0s"},      {90min, "1h30m0s"}, {500us, "500\xC2\xB5s"}, {1500us, "1.5ms"}, {-5s, "-5s"},
      {7ns, "7ns"},
  };
  for (const auto& [d, text] : written) EXPECT_EQ(FormatDuration(d), text);
}

}  // namespace
}  // namespace vaxolink
