#include "rlog/config/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"
#include "platform/kvdb/codec.h"

namespace vaxo::rlog::config {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
namespace json = platform::json;
using platform::base::Fail;
using platform::base::Ok;

// Binds a JSON body; a body that is not JSON fails with the decoder's text.
RequestBinder Body(std::string body) {
  return [body](const std::function<void(json::Binder&)>& fields) -> Status {
    if (body.empty()) return Ok();
    if (auto r = json::Bind(body, fields); !r) return Fail(r.error().Text());
    return Ok();
  };
}

class RlogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebug(false);
    SetDebugLevel(7);
    Open();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    SetDebug(false);
    SetDebugLevel(7);
  }
  void Open() {
    auto db = kvdb::DB::Open(dir_ + "/trvaxo.dat");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto node = db_->From("rlog");
    ASSERT_TRUE(node);
    node_ = *node;
  }
  // What the start sequence does: load, then point the record at the application directory.
  void Start() {
    ASSERT_TRUE(Init(*node_));
    RlogConfig rec = *Current();
    rec.RlogFilePath = dir_;
    ASSERT_TRUE(UpdateRlogConfig(rec));
  }

  platform::testing::TempDir tmp_{"rlogcfg"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> db_;
  std::optional<kvdb::Node> node_;
};

TEST_F(RlogConfigTest, FreshDatabaseAnswersTheDefaults) {
  Start();
  platform::http::Response r = HandleGetConfig(Body(""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":1,\"dbgStatus\":false,\"RlogFilePath\":" + json::Quote(dir_) +
                        ",\"notifyEmailOnError\":false,\"notifyEmailOnWarning\":false,\"notifySMSOnError\":false,"
                        "\"notifySMSOnWarning\":false,\"dbgLvl\":7,\"persistentLog\":true,\"maxLogFileSize\":10,"
                        "\"maxBackups\":2}");
  EXPECT_FALSE(DebugOn());
}

// A PUT stores the given level, keeps the stored numbers and path, and stores every switch it does not name
// as false; a path in the body is ignored.
TEST_F(RlogConfigTest, PutStoresLevelAndResetsAbsentSwitches) {
  Start();
  RlogConfig on = *Current();
  on.NotifyEmailOnErr = on.NotifySMSOnWarn = on.PersistentLog = true;
  ASSERT_TRUE(UpdateRlogConfig(on));

  platform::http::Response r = HandleUpdateConfig(Body(R"({"dbgLvl": 3, "RlogFilePath": "/etc", "maxBackups": 0})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"Config updated successfully\"");

  auto stored = node_->Get<RlogConfig>(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DbgLvl, 3);
  EXPECT_EQ(stored->MaxLogFileSize, 10);
  EXPECT_EQ(stored->MaxBackups, 2);
  EXPECT_EQ(stored->RlogFilePath, dir_);
  for (bool b : {stored->DbgStatus, stored->NotifyEmailOnErr, stored->NotifyEmailOnWarn, stored->NotifySMSOnErr,
                 stored->NotifySMSOnWarn, stored->PersistentLog}) {
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(Current()->DbgLvl, 3);
  EXPECT_EQ(DebugLevel(), 3);
}

TEST_F(RlogConfigTest, BindingFailuresAnswerTheBindersText) {
  Start();
  struct Case {
    const char* body;
    std::string want_prefix;
  } cases[] = {
      {"{\"dbgLvl\": \"three\"}", "\"Invalid data provided"},
      {"{\"dbgLvl\": 300}", "\"Invalid data provided"},
      {"not json", "\"Invalid data provided"},
  };
  for (const auto& c : cases) {
    platform::http::Response r = HandleUpdateConfig(Body(c.body));
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.want_prefix + "json: ")) << r.body;
  }
  EXPECT_EQ(HandleGetConfig([](auto&) -> Status { return Fail("code=400, message=bad"); }).body,
            "\"Invalid data providedcode=400, message=bad\"");
  EXPECT_EQ(node_->Get<RlogConfig>(1)->DbgLvl, 7);  // nothing stored
}

// dbgStatus is stored by a PUT and acts when the record is read again: a stored true switches debugging on,
// a stored false never switches it off.
TEST_F(RlogConfigTest, StoredDebugStatusActsOnNextRead) {
  Start();
  ASSERT_EQ(HandleUpdateConfig(Body(R"({"dbgStatus": true, "dbgLvl": 2})")).status, 200);
  EXPECT_FALSE(DebugOn());
  ASSERT_EQ(HandleGetConfig(Body("")).status, 200);
  EXPECT_TRUE(DebugOn());
  EXPECT_EQ(DebugLevel(), 2);

  ASSERT_EQ(HandleUpdateConfig(Body(R"({"dbgStatus": false})")).status, 200);
  ASSERT_EQ(HandleGetConfig(Body("")).status, 200);
  EXPECT_TRUE(DebugOn());
}

TEST_F(RlogConfigTest, InitWhileDebuggingStoresDebugStatus) {
  SetDebug(true);
  Start();
  EXPECT_TRUE(node_->Get<RlogConfig>(1)->DbgStatus);
  EXPECT_TRUE(Current()->DbgStatus);
}

// The database going away: reads and stores fail with the routes' texts, and the copy stays as it was.
TEST_F(RlogConfigTest, StoreFailuresAnswer500AndKeepTheCopy) {
  Start();
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(HandleGetConfig(Body("")).body, "\"Failed to get notification data\"");
  platform::http::Response r = HandleUpdateConfig(Body(R"({"dbgLvl": 1})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "\"Updating notification config failed\"");
  EXPECT_EQ(Current()->DbgLvl, 7);
  EXPECT_EQ(Current()->RlogFilePath, dir_);
}

// The stored record's names, order and kinds.
TEST(RlogConfigRecord, StoredForm) {
  RlogConfig rec = DefaultRecord(true);
  rec.RlogFilePath = "/app";
  rec.NotifySMSOnWarn = true;
  EXPECT_EQ(kvdb::EncodeValue(kvdb::Codec::JSON, rec),
            R"({"id":1,"dbgStatus":true,"RlogFilePath":"/app","notifyEmailOnError":false,"notifyEmailOnWarning":false,)"
            R"("notifySMSOnError":false,"notifySMSOnWarning":true,"dbgLvl":7,"persistentLog":true,"maxLogFileSize":10,)"
            R"("maxBackups":2})");
}

}  // namespace
}  // namespace vaxo::rlog::config
