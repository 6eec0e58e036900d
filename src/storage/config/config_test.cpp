/*
 * Checks the storage configuration routes from request to stored record, using a router and a
 * database file in a temporary directory. The fixture opens the database and mounts the routes, Do
 * sends a request through the router, and Stored looks at the record directly, so an answer and
 * its effect are compared separately. The main test walks through a table of requests against one
 * database. Two smaller tests cover a closed database and the encoded form of the record.
 */
#include "storage/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "platform/http/router.h"
#include "platform/kvdb/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::storage::config {
namespace {

namespace fs = std::filesystem;

class StorageConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handlers find the database through db::Handle(), not through the router, so it has to be
    // open before a request is served.
    ASSERT_TRUE(db::Open(dir_ + "/trvaxo.dat"));
    auto v1 = router_.Group("/v1");
    RegisterRoutes(router_, v1);
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the database is closed before tmp_ goes
    // away. DatabaseFailure has closed it already, so there Close runs a second time.
    db::Close();
  }

  http::Response Do(std::string method, std::string target, std::string body = "",
                    std::string content_type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    // "/v1/config/storage?ID=300" splits into the path "/v1/config/storage" and the query
    // "ID=300". Without a "?", q is npos and substr takes the whole target as the path.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    // Moved last, because the path and query above are cut from it.
    req.target = std::move(target);
    // A request without a body carries no Content-Type, even though the steps below name one.
    if (!body.empty()) req.headers.Add("Content-Type", std::move(content_type));
    req.body = std::move(body);
    return router_.Serve(req);
  }

  // The stored record, read without creating it.
  std::string Stored() {
    auto n = db::Handle()->From(kNode);
    // Reading through GetContainerConfig would create the record, and the steps that expect "none"
    // would then fail.
    auto c = n->Get<ContainerConfig>(int8_t{1});
    return c ? ContainerConfigJSON(*c) : "none";
  }

  // Must stay declared before dir_, whose initialiser calls tmp_.Path(); members are initialised
  // in declaration order.
  platform::testing::TempDir tmp_{"storageconfig"};
  std::string dir_ = tmp_.Path();
  http::Router router_;
};

// The steps share one database and build on each other: the record left by one is the starting
// point of the next, so moving or removing a step changes what later ones must expect.
TEST_F(StorageConfigTest, RoutesInSequence) {
  const std::string fresh = R"({"ID":1,"status":false,"schedule":"","at":""})";
  const std::string daily = R"({"ID":1,"status":true,"schedule":"daily","at":""})";
  const std::string at10 = R"({"ID":1,"status":true,"schedule":"daily","at":"10:00"})";
  struct Step {
    const char* method;
    const char* target;
    std::string body;
    std::string content_type;
    int status;
    std::string answer;  // a trailing "*" compares the beginning only
    // Compared after failures too, which shows that a refused request left the record as it was.
    std::string stored;  // the record afterwards
  };
  const std::string json = "application/json";
  const Step steps[] = {
      // No record yet: an update fails, a read makes it.
      {"PUT", "/v1/config/storage/7", R"({"status":true})", json, 500,
       R"("Failed to update storage configuration")", "none"},
      {"DELETE", "/v1/config/storage/1", "", json, 500, R"("Failed to update storage configuration")", "none"},
      {"GET", "/v1/config/storage", "", json, 200, fresh, fresh},
      {"PUT", "/v1/config/storage/7", R"({"status":true,"schedule":"daily"})", json, 200,
       R"("Updated Successful")", daily},
      {"GET", "/v1/config/storage/3", "", json, 200, daily, daily},
      // Empty values keep what is stored.
      {"PUT", "/v1/config/storage/7", R"({"status":false,"at":"10:00","ID":5})", json, 200,
       R"("Updated Successful")", at10},
      {"DELETE", "/v1/config/storage/1", "{}", json, 200, R"("Delete Successful")", at10},
      {"DELETE", "/v1/config/storage/1", "", json, 200, R"("Delete Successful")", at10},
      {"PUT", "/v1/config/storage/1", "schedule=weekly", "application/x-www-form-urlencoded", 200,
       R"("Updated Successful")", R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      {"POST", "/v1/config/storage", R"({"schedule":"ignored"})", json, 200,
       R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})", R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      // Binding failures change nothing.
      {"POST", "/v1/config/storage", "", json, 500,
       R"("Invalid data providedcode=400, message=Request body can't be empty")", R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      {"PUT", "/v1/config/storage/1", R"({"status":"yes","schedule":"x"})", json, 500,
       R"("Invalid data providedcode=400, message=Unmarshal type error: expected=bool, got=string, field=status*)",
       R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      {"PUT", "/v1/config/storage/1", R"({"ID":300,"schedule":"x"})", json, 500,
       R"("Invalid data providedcode=400, message=Unmarshal type error: expected=int8*)",
       R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      {"GET", "/v1/config/storage?ID=300", "", json, 500,
       R"("Invalid data providedcode=400, message=strconv.ParseInt: parsing \"300\": value out of range")",
       R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
      {"PUT", "/v1/config/storage/1", "schedule: x", "text/plain", 500,
       R"("Invalid data providedcode=415, message=Unsupported Media Type")",
       R"({"ID":1,"status":true,"schedule":"weekly","at":"10:00"})"},
  };
  for (const auto& s : steps) {
    auto r = Do(s.method, s.target, s.body, s.content_type);
    // Names the request in a failure message, as the loop alone would not tell which step went
    // wrong.
    const std::string where = std::string(s.method) + " " + s.target + " " + s.body;
    EXPECT_EQ(r.status, s.status) << where;
    if (s.answer.ends_with('*')) {
      // Drops the "*" before comparing. It marks answers whose remaining text the test leaves
      // open, such as the end of an unmarshal error.
      EXPECT_TRUE(r.body.starts_with(s.answer.substr(0, s.answer.size() - 1))) << where << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, s.answer) << where;
    }
    EXPECT_EQ(Stored(), s.stored) << where;
  }
}

TEST_F(StorageConfigTest, DatabaseFailure) {
  // With the handle gone, node() fails before any read, so the request binds correctly and the 500
  // comes from GetContainerConfig.
  db::Close();
  auto r = Do("GET", "/v1/config/storage");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"("Failed to get storage configuration")");
}

// The stored record's names, order and kinds.
TEST(StorageConfigRecord, StoredForm) {
  ContainerConfig c{.ID = 1, .Status = true, .Schedule = "daily", .At = "02:00"};
  // Pins the keys and their order as written by the database codec, independent of the HTTP
  // answer; a renamed key would no longer match records already stored.
  EXPECT_EQ(platform::kvdb::EncodeValue(platform::kvdb::Codec::JSON, c),
            R"({"ID":1,"status":true,"schedule":"daily","at":"02:00"})");
}

}  // namespace
}  // namespace vaxo::storage::config
