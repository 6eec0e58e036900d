/*
 * Tests the service wrapper without systemd: the fixture builds a temporary unit folder and a
 * shell script that plays systemctl. Files steer the script: "state" holds its is-active answer,
 * and the presence of "fail" makes other commands fail. Each call is appended to "calls", which
 * lets a test check what was run and in which order. RunCommand is also tested directly with real
 * commands.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vaxo::platform::service {
namespace {

namespace fs = std::filesystem;

// A temporary unit folder and a stand-in systemctl that logs its arguments and answers is-active with
// the content of a file.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; leftovers under the same name are removed
    // first.
    dir_ = fs::temp_directory_path() / ("vaxo-service-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    // is-active exits with 3 whatever the state, so GetStatus passes only if it goes by the text.
    // That branch comes before the check for "fail", which therefore does not affect it.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n"
                                         "echo \"$@\" >> \"" << (dir_ / "calls").string() << "\"\n"
                                         "if [ \"$1\" = is-active ]; then cat \"" << (dir_ / "state").string()
                                      << "\" 2>/dev/null || echo unknown; exit 3; fi\n"
                                         "if [ -f \"" << (dir_ / "fail").string() << "\" ]; then echo boom; exit 1; fi\n";
    fs::permissions(dir_ / "systemctl", fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The last field, the working directory, is empty, so the constructor has to derive it from the
  // executable.
  Service Make() {
    Description d{"TRVAXO", "Trellivox VAXO", "IoT Data Manager",
                  {{"Restart", "on-success"}, {"SuccessExitStatus", "1 2 8 SIGKILL"}},
                  "/opt/vaxo/vaxo", {"-noshell"}, ""};
    return Service(d, Settings{(dir_ / "units").string(), (dir_ / "systemctl").string()});
  }
  std::string Calls() {
    std::ifstream f(dir_ / "calls");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(ServiceTest, InstallWritesUnitAndEnablesIt) {
  Service s = Make();
  ASSERT_TRUE(s.Install());
  std::ifstream f(dir_ / "units" / "TRVAXO.service");
  std::stringstream unit;
  unit << f.rdbuf();
  EXPECT_NE(unit.str().find("Description=IoT Data Manager\n"), std::string::npos);
  EXPECT_NE(unit.str().find("ExecStart=/opt/vaxo/vaxo -noshell\n"), std::string::npos);
  EXPECT_NE(unit.str().find("Restart=on-success\n"), std::string::npos);
  EXPECT_NE(unit.str().find("SuccessExitStatus=1 2 8 SIGKILL\n"), std::string::npos);
  EXPECT_NE(unit.str().find("WorkingDirectory=/opt/vaxo\n"), std::string::npos);
  // Compares the whole log, so an extra call or another order fails the test.
  EXPECT_EQ(Calls(), "enable TRVAXO.service\ndaemon-reload\n");

  // The unit file from the first Install is still there, and that alone makes the second one fail.
  auto again = s.Install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Init already exists: " + (dir_ / "units" / "TRVAXO.service").string());
}

TEST_F(ServiceTest, StatusAndUninstall) {
  Service s = Make();
  EXPECT_FALSE(s.GetStatus().has_value());  // not installed
  ASSERT_TRUE(s.Install());
  std::ofstream(dir_ / "state") << "active\n";
  EXPECT_EQ(s.GetStatus().value(), State::Running);
  // Opening the stream truncates the file, so the new word replaces "active".
  std::ofstream(dir_ / "state") << "inactive\n";
  EXPECT_EQ(s.GetStatus().value(), State::Stopped);
  ASSERT_TRUE(s.Uninstall());
  EXPECT_FALSE(fs::exists(dir_ / "units" / "TRVAXO.service"));
  // The file is gone by now, so this is refused before the script is called.
  EXPECT_FALSE(s.Uninstall());
}

TEST_F(ServiceTest, FailingManagerIsReported) {
  Service s = Make();
  // An empty file is enough, as the script only tests that it exists.
  std::ofstream(dir_ / "fail") << "";
  auto st = s.Start();
  ASSERT_FALSE(st);
  // The script prints "boom" with a newline; finding the text after the status shows that output
  // reaches the error message.
  EXPECT_NE(st.error().Text().find("exit status 1, boom"), std::string::npos) << st.error().Text();

  Service missing(Description{"TRVAXO", "Trellivox VAXO", "x", {}, "/opt/vaxo/vaxo", {}, ""},
                  Settings{(dir_ / "units").string(), (dir_ / "no-such-systemctl").string()});
  // Here the command cannot be started at all, which is a different path from a non-zero exit.
  EXPECT_FALSE(missing.Stop());
}

TEST(RunCommandTest, CapturesOutputAndStatusWithoutAShell) {
  std::string out;
  auto rc = RunCommand({"sh", "-c", "echo hi; exit 3"}, &out);
  ASSERT_TRUE(rc.has_value());
  // A non-zero exit is a value and not an error at this level; Systemctl is what turns it into
  // one.
  EXPECT_EQ(*rc, 3);
  EXPECT_EQ(out, "hi\n");
  // An argument with shell syntax is passed through as one plain argument.
  rc = RunCommand({"echo", "$(id); rm -rf /nonexistent"}, &out);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(out, "$(id); rm -rf /nonexistent\n");
}

}  // namespace
}  // namespace vaxo::platform::service
