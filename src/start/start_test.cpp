#include "start/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db.h"
#include "flags/flags.h"
#include "platform/testing/tempdir.h"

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

}  // namespace
}  // namespace vaxo::start
