/*
 * Tests opening, closing and reopening the process-wide database handle on files in a temporary
 * folder, and what a failed open prints and returns.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testing/tempdir.h"

namespace vaxo::db {
namespace {

namespace fs = std::filesystem;

class DbTest : public testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the file is closed while its folder still
  // exists and no handle passes to the next test.
  void TearDown() override { Close(); }
  platform::testing::TempDir tmp_{"db"};
  // Must stay below `tmp_`: members are initialized in the order of declaration, and this one
  // reads it.
  std::string dir_ = tmp_.Path();
};

TEST_F(DbTest, NewFileFlagAndHandleAcrossARestart) {
  const std::string path = dir_ + "/trvaxo.dat";
  auto created = Initialize(path);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(*created);
  ASSERT_NE(Handle(), nullptr);
  ASSERT_TRUE(Handle()->From("AppConfig")->SetEntry("webm", "Port", std::string(":9123")));
  auto kept = Handle();
  Close();
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_TRUE(kept->From("AppConfig")->GetEntry<std::string>("webm", "Port").error().Is(platform::kvdb::ErrClosed));
  Close();  // closing twice does nothing

  created = Initialize(path);
  ASSERT_TRUE(created) << created.error().Text();
  // The file exists by now, so the flag is false, and the entry set before Close is read back.
  EXPECT_FALSE(*created);
  EXPECT_EQ(*Handle()->From("AppConfig")->GetEntry<std::string>("webm", "Port"), ":9123");
}

TEST_F(DbTest, FailureIsPrintedWithTheReasonAndReturned) {
  // The parent folder does not exist, which makes the open fail.
  const std::string path = dir_ + "/missing/trvaxo.dat";
  EXPECT_FALSE(Open(path));
  EXPECT_EQ(Handle(), nullptr);
  testing::internal::CaptureStdout();
  auto created = Initialize(path);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Text().find("no such file or directory"), std::string::npos) << created.error().Text();
  EXPECT_EQ(Handle(), nullptr);
  // The pattern must match the whole output, so any further line would fail the test.
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Database initialization failed - "
                                         "open .*/missing/trvaxo.dat: no such file or directory\n"));
}

}  // namespace
}  // namespace vaxo::db
