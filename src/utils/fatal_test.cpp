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

// Within CatchFatal a fatal error unwinds to the catcher with its status after its lines are out, and the
// stop sequence is left to the catcher; outside it UnwindFatal returns.
TEST(CatchFatalTest, FatalErrorsUnwindToTheCatcher) {
  rlog::Initialize(rlog::Options{});
  bool hook_ran = false;
  SetStopHook([&] { hook_ran = true; });
  bool went_on = false;
  testing::internal::CaptureStdout();
  std::optional<int> fatal = CatchFatal([&] {
    Error err("permission denied");
    FatalIfErr(&err, "start", "Initializing configuration failed");
    went_on = true;
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fatal, 1);
  EXPECT_FALSE(went_on);
  EXPECT_FALSE(hook_ran);
  EXPECT_NE(out.find("Initializing configuration failed\n"), std::string::npos) << out;
  EXPECT_TRUE(FatalStopUnderWay());

  EXPECT_EQ(CatchFatal([] {}), std::nullopt);
  EXPECT_EQ(CatchFatal([] { CatchFatal([] { UnwindFatal(3); }); }), std::nullopt) << "the inner one caught it";
  EXPECT_EQ(CatchFatal([] {
              CatchFatal([] {});
              UnwindFatal(2);  // still within the outer one
            }),
            2);
  UnwindFatal(4);  // outside: returns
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
