#include "db/db.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testing/tempdir.h"

namespace vaxo::db {
namespace {

namespace fs = std::filesystem;

class DbTest : public testing::Test {
 protected:
  void TearDown() override { Close(); }
  platform::testing::TempDir tmp_{"db"};
  std::string dir_ = tmp_.Path();
};

TEST_F(DbTest, NewFileFlagAndHandleAcrossARestart) {
  const std::string path = dir_ + "/trvaxo.dat";
  EXPECT_TRUE(Initialize(path));
  ASSERT_NE(Handle(), nullptr);
  ASSERT_TRUE(Handle()->From("AppConfig")->SetEntry("webm", "Port", std::string(":9123")));
  auto kept = Handle();
  Close();
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_TRUE(kept->From("AppConfig")->GetEntry<std::string>("webm", "Port").error().Is(platform::kvdb::ErrClosed));
  Close();  // closing twice does nothing

  EXPECT_FALSE(Initialize(path));
  EXPECT_EQ(*Handle()->From("AppConfig")->GetEntry<std::string>("webm", "Port"), ":9123");
}

TEST_F(DbTest, FailureEndsTheProcessWithTheReason) {
  const std::string path = dir_ + "/missing/trvaxo.dat";
  EXPECT_FALSE(Open(path));
  EXPECT_EQ(Handle(), nullptr);
  // The line goes to standard output; the child sends it to standard error, where the check reads it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Initialize(path);
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Database initialization failed - open .*/missing/trvaxo.dat: "
      "no such file or directory\n$");
}

}  // namespace
}  // namespace vaxo::db
