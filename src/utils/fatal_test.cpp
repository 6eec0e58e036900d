#include "utils/fatal.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "rlog/rlog.h"
#include "utils/api_response.h"

namespace vaxo::utils {
namespace {

using platform::base::Error;

// Runs FatalIfErr in a child process and checks its exit status and standard output.
TEST(FatalIfErrTest, NotFoundEndsAtOnceOtherErrorsLogAndRunTheHook) {
  EXPECT_EXIT(
      {
        SetStopHook([] { std::printf("hook ran\n"); });
        Error err("record not found");
        FatalIfErr(&err, "start", "should not be printed");
      },
      ::testing::ExitedWithCode(1), "");

  testing::internal::CaptureStdout();
  EXPECT_EXIT(
      {
        rlog::Initialize(rlog::Options{});
        SetStopHook([] { std::fprintf(stderr, "hook ran\n"); });
        Error err("permission denied");
        FatalIfErr(&err, "start", "Initializing configuration failed");
      },
      ::testing::ExitedWithCode(1), "hook ran");
  testing::internal::GetCapturedStdout();

  // A null error returns.
  FatalIfErr(static_cast<const Error*>(nullptr), "start", "x");
  FatalIfErr(platform::base::Ok(), "start", "x");
}

// ReportFatal hands the error back after its lines are out, leaves the stop sequence to its caller and
// follows FatalIfErr's silence rules: "not found" errors and any error after the first fatal one say
// nothing, and only a reported one marks the fatal stop as under way.
TEST(ReportFatalTest, ReportsOnceAndHandsTheErrorBack) {
  rlog::Initialize(rlog::Options{});
  bool hook_ran = false;
  SetStopHook([&] { hook_ran = true; });
  struct Case {
    const char* error;
    const char* message;
    bool printed;
    bool under_way_after;
  };
  const Case cases[] = {
      {"open trvaxo.dat: no such file or directory", "Initializing configuration failed", false, false},
      {"permission denied", "Initializing configuration failed", true, true},
      {"disk I/O error", "Initializing optimized device manager failed", false, true},  // a second one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Error err(c.error);
    testing::internal::CaptureStdout();
    platform::base::Status st = ReportFatal(&err, "start", c.message);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(out, c.printed ? std::string(c.message) + "\n" : "");
    EXPECT_EQ(FatalStopUnderWay(), c.under_way_after);
  }
  EXPECT_TRUE(ReportFatal(platform::base::Ok(), "start", "x"));
  EXPECT_TRUE(ReportFatal(static_cast<const Error*>(nullptr), "start", "x"));
  EXPECT_FALSE(hook_ran);
  SetStopHook(nullptr);
}

TEST(LogIfErrTest, SkipsNotFoundErrors) {
  std::string lines;
  rlog::Initialize(rlog::Options{.console = true});
  rlog::SetConsoleWriter([&lines](std::string_view line) {
    lines += line;
    return platform::base::Ok();
  });
  Error missing("open x: no such file or directory");
  LogIfErr(&missing, "configs.Get", "read failed");
  EXPECT_EQ(lines, "");
  Error real("disk I/O error");
  LogIfErr(&real, "configs.Get", "read failed");
  EXPECT_NE(lines.find("disk I/O error"), std::string::npos) << lines;
  rlog::SetConsoleWriter(nullptr);
}

TEST(APIResponseTest, LeavesEmptyMembersOut) {
  APIResponse ok{"success", "", nullptr, std::nullopt};
  EXPECT_EQ(ok.ToJSON().value(), R"({"status":"success"})");
  APIResponse full{"error", "bad <input>", platform::base::ValueList{1, 2},
                   APIError{"E1", "it failed", platform::base::ValueMap{{"field", "name"}}}};
  EXPECT_EQ(full.ToJSON().value(),
            R"({"status":"error","message":"bad \u003cinput\u003e","data":[1,2],)"
            R"("error":{"code":"E1","message":"it failed","details":{"field":"name"}}})");
  APIResponse nan{"x", "", std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  EXPECT_FALSE(nan.ToJSON().has_value());
}

}  // namespace
}  // namespace vaxo::utils
