/*
 * Runs the command line parser over a table of argument lists and compares the usage text with
 * fixed excerpts. The table covers both dash forms, values given after "=" or as the next
 * argument, the "--" end mark and the exact error messages. The usage test pins the layout, tabs
 * included, so a change of wording or indentation in those entries has to be made here too.
 */
#include "main/cmdline.h"

#include <gtest/gtest.h>

namespace vaxo::mainentry {
namespace {

TEST(CommandLineTest, FormsOfOptions) {
  // The service, noshell and positional fields count only in rows whose outcome is Ok; the message
  // is compared in each row and stays empty for Ok and Help.
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string service;
    bool noshell;
    size_t positional;
    std::string message;
  } cases[] = {
      {{}, ParseOutcome::Ok, "", false, 0, ""},
      {{"-noshell"}, ParseOutcome::Ok, "", true, 0, ""},
      {{"--noshell"}, ParseOutcome::Ok, "", true, 0, ""},
      {{"-noshell=false"}, ParseOutcome::Ok, "", false, 0, ""},
      {{"-service", "install"}, ParseOutcome::Ok, "install", false, 0, ""},
      {{"--service=status", "-noshell"}, ParseOutcome::Ok, "status", true, 0, ""},
      {{"-noshell", "extra"}, ParseOutcome::Ok, "", true, 1, ""},
      {{"--", "-noshell"}, ParseOutcome::Ok, "", false, 1, ""},
      {{"-bogus"}, ParseOutcome::Error, "", false, 0, "flag provided but not defined: -bogus"},
      {{"-service"}, ParseOutcome::Error, "", false, 0, "flag needs an argument: -service"},
      {{"-noshell=yes"}, ParseOutcome::Error, "", false, 0, "invalid boolean value \"yes\" for -noshell: parse error"},
      {{"---x"}, ParseOutcome::Error, "", false, 0, "bad flag syntax: ---x"},
      {{"-h"}, ParseOutcome::Help, "", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.args);
    std::string joined;
    // The joined arguments go into the failure output, since the loop gives no other hint of which
    // row failed.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.outcome, c.outcome) << joined;
    EXPECT_EQ(r.message, c.message) << joined;
    if (c.outcome != ParseOutcome::Ok) continue;
    EXPECT_EQ(r.options.service, c.service) << joined;
    EXPECT_EQ(r.options.noshell, c.noshell) << joined;
    EXPECT_EQ(r.options.positional.size(), c.positional) << joined;
  }
}

TEST(CommandLineTest, UsageLayout) {
  std::string u = UsageText("./vaxo");
  // rfind with position 0 can match only at the very start, so this is a prefix test: -noshell has
  // to be the first entry.
  EXPECT_EQ(u.rfind("Usage of ./vaxo:\n  -noshell\n    \tRun Trellivox VAXO without CLI.\n", 0), 0u) << u;
  EXPECT_NE(u.find("  -service string\n    \t-service install\n    \t\tInstall Trellivox VAXO as a service\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("  -version\n    \tDisplays vaxo version.\n"), std::string::npos);
}

}  // namespace
}  // namespace vaxo::mainentry
