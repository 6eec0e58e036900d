/*
 * Runs the settings functions and handlers against a real database file in a temporary folder. The
 * module's node and copy are process-wide and outlive a test, so each fixture test calls Init
 * first, with true or false to play a new or an existing file. The last test needs no database and
 * checks only the encoded record.
 */
#include "appsettings/appsettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "db/db.h"
#include "platform/kvdb/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::appsettings {
namespace {

namespace fs = std::filesystem;

class AppSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = db::Open(dir_ + "/trvaxo.dat");
    ASSERT_TRUE(created);
    ASSERT_TRUE(*created);
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the database is closed while `tmp_`
    // still exists.
    db::Close();
  }
  // Must stay above `dir_`, which is initialised from it.
  platform::testing::TempDir tmp_{"appsettings"};
  std::string dir_ = tmp_.Path();
};

TEST_F(AppSettingsTest, NewFileStartsWithUnixMilli) {
  ASSERT_TRUE(Init(true));
  EXPECT_EQ(Current().DataloggerTimeStampFormat, "unixmilli");
  auto r = GetAppSettingsHandler();
  EXPECT_EQ(r.status, 200);
  // A GET that could not read the record would seed "iso8601", so this body also shows that Init
  // stored its seed.
  EXPECT_EQ(r.body, R"({"id":1,"saveTimeStampFormat":"unixmilli","NotificationTimeStampFormatStr":""})");
}

TEST_F(AppSettingsTest, FileWithoutTheRecordGetsIso8601) {
  // At start.
  ASSERT_TRUE(Init(false));
  EXPECT_EQ(Current().DataloggerTimeStampFormat, "iso8601");
  // And on a GET, when the record has gone missing since.
  ASSERT_TRUE(db::Handle()->From(kNode)->Delete<AppSettings>(1));
  auto r = GetAppSettingsHandler();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":1,"saveTimeStampFormat":"iso8601","NotificationTimeStampFormatStr":""})");
  // Read straight from the store, since the body alone would not show that the record was written
  // back.
  EXPECT_EQ(db::Handle()->From(kNode)->Get<AppSettings>(1)->DataloggerTimeStampFormat, "iso8601");
}

TEST_F(AppSettingsTest, ExistingRecordIsKeptAtStart) {
  ASSERT_TRUE(Init(true));
  ASSERT_TRUE(SetAppSettings({7, "iso8601", "x"}));
  ASSERT_TRUE(Init(false));
  EXPECT_EQ(Current().ID, 1);
  EXPECT_EQ(Current().DataloggerTimeStampFormat, "iso8601");
  // "iso8601" is also what a fresh seed holds; the "x" is what proves the record was kept.
  EXPECT_EQ(Current().NotificationTimeStampFormatStr, "x");
}

TEST_F(AppSettingsTest, PostStoresRecordOneAndRefusesWhatDoesNotBind) {
  ASSERT_TRUE(Init(true));
  // Keys in another letter case bind, the unknown key is ignored, and id 9 is accepted but stored
  // as 1.
  auto ok = SetAppSettingsHandler(R"({"ID":9,"SaveTimeStampFormat":"iso8601","other":true,
                                      "NotificationTimeStampFormatStr":"<b>"})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(GetAppSettingsHandler().body,
            R"({"id":1,"saveTimeStampFormat":"iso8601","NotificationTimeStampFormatStr":"\u003cb\u003e"})");

  // The id 300 is refused because the field is an int8_t, which ends at 127.
  for (const char* body : {"", "not json", "[1]", R"({"id":300})", R"({"id":"1"})", R"({"saveTimeStampFormat":5})"}) {
    auto r = SetAppSettingsHandler(body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body, R"("Invalid request data provided")") << body;
  }
  EXPECT_EQ(Current().DataloggerTimeStampFormat, "iso8601");
}

TEST_F(AppSettingsTest, StoreFailuresAnswer500) {
  ASSERT_TRUE(Init(true));
  db::Close();
  auto set = SetAppSettingsHandler(R"({"saveTimeStampFormat":"iso8601"})");
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(set.body, R"("Error while setting Application configuration")");
  auto get = GetAppSettingsHandler();
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, R"("Error while getting Application settings")");
  // After a restart the handlers work on the file opened anew.
  ASSERT_TRUE(db::Open(dir_ + "/trvaxo.dat"));
  // The GET goes first: when its read through the earlier node fails, initLocked opens one on the
  // new handle, and the POST then saves through that.
  EXPECT_EQ(GetAppSettingsHandler().status, 200);
  EXPECT_EQ(SetAppSettingsHandler(R"({"saveTimeStampFormat":"iso8601"})").status, 204);
}

// The stored record's names, order and kinds.
TEST(AppSettingsRecord, StoredForm) {
  AppSettings s{1, "unixmilli", "x"};
  // The exact text is compared, so renaming or reordering a field in the table fails here.
  EXPECT_EQ(platform::kvdb::EncodeValue(platform::kvdb::Codec::JSON, s),
            R"({"id":1,"saveTimeStampFormat":"unixmilli","NotificationTimeStampFormatStr":"x"})");
}

}  // namespace
}  // namespace vaxo::appsettings
