/*
 * Exercises the record, the copy and both handlers against a real database file in a temporary
 * directory, with no web server. Body turns a text into the binder that the handlers expect, and
 * the fixture runs Init before each of its tests and Close after it. A fresh database holds no
 * record and an update needs one, so the tests that expect a PUT to succeed call Get() first to
 * have the defaults stored.
 */
#include "notifications/config/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/json/bind.h"
#include "platform/kvdb/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::notifications::config {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
namespace json = platform::json;
using platform::base::Fail;
using platform::base::Ok;

// The text is captured by value, so the binder may outlive the argument. An empty text binds
// nothing and succeeds, like a GET without a body.
RequestBinder Body(std::string body) {
  return [body](const std::function<void(json::Binder&)>& fields) -> Status {
    if (body.empty()) return Ok();
    if (auto r = json::Bind(body, fields); !r) return Fail(r.error().Text());
    return Ok();
  };
}

class NotificationConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kvdb::DB::Open(dir_ + "/trvaxo.dat");
    ASSERT_TRUE(db);
    db_ = *db;
    Init(*db_->From("notifications"));
  }
  void TearDown() override {
    // Drops the node before the database it belongs to is closed.
    Close();
    (void)db_->Close();
  }
  // Also serves as setup: on a fresh database this call stores the default record.
  nlohmann::json Get() {
    auto r = HandleGetNotificationConfig(Body(""));
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  }
  platform::http::Response Put(const std::string& body) { return HandleUpdateNotificationConfig(Body(body)); }

  // Must stay above dir_, which is initialized from it. Members are destroyed in reverse order, so
  // the directory object also outlives db_.
  platform::testing::TempDir tmp_{"ncfg"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> db_;
};

TEST_F(NotificationConfigTest, FreshDatabaseEmptyCopyPutFailsFirstGetStoresDefaults) {
  EXPECT_TRUE(Current().EmailCfg.Protocol.empty());
  EXPECT_EQ(Current().MaxRetries, 0);
  // Has to come before the first GET, as the update finds no record 1 to merge into.
  auto put = Put(R"({"maxRetries":3})");
  EXPECT_EQ(put.status, 500);
  // The error text is answered as a JSON string, hence the quotes inside the body.
  EXPECT_EQ(put.body, "\"Updating notification config failed\"");

  auto got = HandleGetNotificationConfig(Body(""));
  EXPECT_EQ(got.status, 200);
  // Comparing the whole text pins the key order as well as the values.
  EXPECT_EQ(got.body,
            R"({"emailConfig":{"protocol":"","serverAddress":"","serverPort":0,"senderMail":"","senderPassword":"","firedStateTimeout":300},)"
            R"("smsConfig":{"provider":"","accountSID":"","authToken":"","senderPhone":"","firedStateTimeout":600},)"
            R"("id":1,"maxRetries":5,"firedStateTimeout":60,"protocol":0})");
  EXPECT_EQ(Current().MaxRetries, 5);
  // Asks the database directly, since the answer and the copy alone would not show that the
  // defaults were stored.
  EXPECT_TRUE(db_->From("notifications")->Get<NotificationConfig>(1));
}

TEST_F(NotificationConfigTest, FieldWiseUpdate) {
  Get();
  ASSERT_EQ(Put(R"({"id":7,"maxRetries":0,"emailConfig":{"protocol":"smtp","serverAddress":"mail","serverPort":587,)"
                R"("senderMail":"a@b","senderPassword":"pw"},"smsConfig":{"provider":"testtwilio","authToken":"tok"}})")
                .status,
            200);
  // SetCurrent received the record read back from the database, so these checks see the merged
  // result and not the request.
  auto c = Current();
  EXPECT_EQ(c.ID, 1);
  EXPECT_EQ(c.MaxRetries, 5);  // 0 keeps the stored value
  EXPECT_EQ(c.EmailCfg.ServerAddress, "mail");
  // The default was 300; the request's section left it out, so it drops to 0.
  EXPECT_EQ(c.EmailCfg.FiredStateTimeout, 0);  // the section is replaced whole

  // Only the protocol: the whole e-mail section is replaced; no smsConfig: SMS stays.
  ASSERT_EQ(Put(R"({"emailConfig":{"protocol":"smtp"}})").status, 200);
  c = Current();
  EXPECT_EQ(c.EmailCfg.Protocol, "smtp");
  EXPECT_EQ(c.EmailCfg.ServerAddress, "");
  EXPECT_EQ(c.EmailCfg.ServerPort, 0);
  EXPECT_EQ(c.EmailCfg.SenderPassword, "");
  EXPECT_EQ(c.SMSCfg.Provider, "testtwilio");
  EXPECT_EQ(c.SMSCfg.AuthToken, "tok");
}

TEST_F(NotificationConfigTest, SecretsAnsweredAsPlaceholderAndKeptWhenSentBack) {
  Get();
  ASSERT_EQ(Put(R"({"emailConfig":{"protocol":"smtp","senderPassword":"s3cret"},"smsConfig":{"provider":"twilio","authToken":"t0ken"}})")
                .status,
            200);
  auto got = Get();
  EXPECT_EQ(got["emailConfig"]["senderPassword"], std::string(kSecretPlaceholder));
  EXPECT_EQ(got["smsConfig"]["authToken"], std::string(kSecretPlaceholder));
  // Searches the whole answer, so the secret may not turn up under another key either.
  EXPECT_EQ(got.dump().find("s3cret"), std::string::npos);

  // The answer sent back as it is, with one change: both secrets stay.
  got["emailConfig"]["serverAddress"] = "mail.example";
  // nlohmann::json sorts keys by name, so this body arrives in another order than the answer had;
  // binding goes by key and does not mind.
  ASSERT_EQ(Put(got.dump()).status, 200);
  auto c = Current();
  EXPECT_EQ(c.EmailCfg.SenderPassword, "s3cret");
  EXPECT_EQ(c.SMSCfg.AuthToken, "t0ken");
  EXPECT_EQ(c.EmailCfg.ServerAddress, "mail.example");
  EXPECT_EQ(ToJSON(c, true).find("t0ken"), std::string::npos);
}

TEST_F(NotificationConfigTest, BindingErrors) {
  // Needs no stored record: binding fails before the update is tried.
  auto r = Put(R"({"maxRetries":"many"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("\"Invalid data provided")) << r.body;
  r = Put(R"({"maxRetries":300})");  // outside a signed 8-bit field
  EXPECT_EQ(r.status, 500);
}

// A section that is not an object is refused under its own type name.
TEST_F(NotificationConfigTest, SectionOfTheWrongKindNamesItsType) {
  auto r = Put(R"({"smsConfig":5})");
  EXPECT_EQ(r.status, 500);
  // The name comes from Describe<SMSConfig>; renaming it there breaks this check.
  EXPECT_NE(r.body.find("config.SMSConfig"), std::string::npos) << r.body;
}

// The stored record's names, order and kinds (the secrets as they are).
TEST(NotificationConfigRecord, StoredForm) {
  NotificationConfig rec = DefaultRecord();
  rec.EmailCfg.SenderPassword = "pw";
  rec.SMSCfg.AuthToken = "tok";
  // Set to a non-zero value to show that DialTimeout is stored under the top-level key "protocol",
  // apart from the text of that name in emailConfig.
  rec.DialTimeout = 9;
  EXPECT_EQ(kvdb::EncodeValue(kvdb::Codec::JSON, rec),
            R"({"emailConfig":{"protocol":"","serverAddress":"","serverPort":0,"senderMail":"","senderPassword":"pw","firedStateTimeout":300},)"
            R"("smsConfig":{"provider":"","accountSID":"","authToken":"tok","senderPhone":"","firedStateTimeout":600},)"
            R"("id":1,"maxRetries":5,"firedStateTimeout":60,"protocol":9})");
}

}  // namespace
}  // namespace vaxo::notifications::config
