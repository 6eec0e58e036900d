// For tests only: run a test inside a network namespace of its own, so that it can bind well-known ports,
// join multicast groups and send datagrams without reaching the host's network.
//
//   TEST(Responder, AnswersAddressQueries) {
//     VAXO_IN_TEST_NETNS();  // the rest runs in a fresh namespace
//     ...
//   }
//
// The first call in a process re-runs the current test in a new user and network namespace (`unshare
// -rn` on this test binary, filtered to the one test) and reports its outcome; the calling process then
// returns from the test. Inside, the namespace holds `lo` and a veth pair v0/v1 that are up, the address
// kLanAddress/24 on v0 and a route of the multicast range through v0, so v0 is the system's default
// multicast interface.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/ip.h"

extern char** environ;

namespace vaxo::platform::net::testing {

inline constexpr IPv4 kLanAddress = IPv4::Of(192, 0, 2, 10);
inline constexpr const char* kLanInterface = "v0";
inline constexpr const char* kMarker = "VAXO_TEST_NETNS";

// Runs a program with argv (no shell) and waits for it; its exit status, or -1 when it could not run.
inline int RunProgram(const std::vector<std::string>& args, char** env = environ) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `ip` with the given arguments inside the current namespace; fails the test when it fails.
inline void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::string line;
  for (const auto& a : args) line += a + " ";
  ASSERT_EQ(RunProgram(args), 0) << "failed: " << line;
}

inline bool InTestNetns() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string(v) == "1";
}

inline void SetUpTestNetns() {
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  Ip({"link", "set", "v1", "up"});
  Ip({"addr", "add", kLanAddress.String() + "/24", "dev", kLanInterface});
  Ip({"link", "set", kLanInterface, "up"});
  Ip({"route", "add", "224.0.0.0/4", "dev", kLanInterface});
}

// True when the caller must return: the test ran in a child process and its result is reported.
inline bool RunInOwnNetns() {
  if (InTestNetns()) {
    static bool ready = false;
    if (!ready) {
      SetUpTestNetns();
      ready = !::testing::Test::HasFatalFailure();
    }
    return !ready;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return true;
  }
  exe[n] = '\0';
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kMarker) + "=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> args = {"unshare", "-rn"};
  // A cross-built test runs under an emulator (VAXO_TEST_EMULATOR, set by CTest): so does its copy.
  if (const char* emulator = std::getenv("VAXO_TEST_EMULATOR"); emulator != nullptr && *emulator != '\0') {
    std::istringstream words(emulator);
    for (std::string word; words >> word;) args.push_back(word);
  }
  args.insert(args.end(), {exe, filter});
  int rc = RunProgram(args, env.data());
  EXPECT_EQ(rc, 0) << "the test failed inside its network namespace (see its output above)";
  return true;
}

}  // namespace vaxo::platform::net::testing

#define VAXO_IN_TEST_NETNS()                                          \
  do {                                                                \
    if (::vaxo::platform::net::testing::RunInOwnNetns()) return;      \
  } while (0)
