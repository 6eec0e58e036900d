/*
 * Calls the REST handlers as plain functions on a collector manager and pins down their replies,
 * status and body together. A fixture builds each request in memory, so neither the router nor the
 * token check takes part. Many tests then look past the reply, reading the same manager or the
 * files on disk to see what a call really changed. GoogleTest builds the fixture anew for each
 * test, but the steps inside one test build on each other: collectors added, enabled or deleted
 * early decide what later calls answer.
 */
#include "datacollectors/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "datacollectors/test_support.h"
#include "platform/json/codec.h"

namespace vaxo::datacollectors::testing {
namespace {

namespace fs = std::filesystem;

// Adds request building and reply formatting to the manager fixture. Handlers run on handled_,
// while checks of the stored state read mgr_; both are the same manager until a test points
// handled_ elsewhere.
class HandlersTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // The base SetUp must run first, since this shares the manager it leaves in mgr_.
    handled_ = mgr_;
  }

  // The manager the routes work on.
  std::shared_ptr<DataCollectors> handled_;

  // Fills a request and runs the handler on handled_. Path parameters are passed by hand under the
  // names the handlers look up ("id" for a collector, "collid" and "tgtid" below it), because no
  // route pattern is matched here. An empty content_type leaves the header out altogether instead
  // of sending an empty one.
  http::Response Call(http::Response (*h)(DataCollectors&, http::Request&), std::string body = "",
                             std::string content_type = "application/json", http::Params params = {},
                             std::string query = "") {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    if (!content_type.empty()) req.headers.Set("Content-Type", std::move(content_type));
    req.params = std::move(params);
    req.raw_query = std::move(query);
    return h(*handled_, req);
  }
  // Joins status and body, as in 200 "Valid configuration", so that one comparison covers both.
  // The quotes belong to the expected text, since a text reply is a JSON string.
  static std::string Reply(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }

  // Adds a collector through the route; returns its id.
  std::string Add(const std::string& name, int type, const std::string& config = "{}") {
    // Name and config are pasted in unescaped: the name must need no JSON escaping and config must
    // itself be valid JSON. The collector is added disabled.
    auto r = Call(HandleAddDataCollector,
                  R"({"name":")" + name + R"(","type":)" + std::to_string(type) + R"(,"isEnable":false,"config":)" +
                      config + "}");
    // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value. A failed add therefore goes on and can return an empty id.
    EXPECT_EQ(r.status, 200) << r.body;
    // The reply is the id as a JSON string, so it is decoded to drop the quotes before it can
    // serve as a path parameter.
    auto id = platform::json::Decode(r.body);
    return id && id->IsString() ? id->AsString() : "";
  }
};

// The bodies sent with the charset suffix are otherwise well formed, so the header alone explains
// each refusal.
TEST_F(HandlersTest, ContentTypeIsExactlyJSON) {
  const std::string id = Add("s", 12);
  const std::string charset = "application/json; charset=utf-8";
  EXPECT_EQ(Reply(Call(HandleAddDataCollector, R"({"name":"x","type":12,"config":{}})", charset)),
            R"(500 "Invalid request body provided")");
  EXPECT_EQ(Reply(Call(HandleUpdateDataCollector, R"({"name":"s","config":{}})", charset, {{"id", id}})),
            R"(500 "Invalid request body provided")");
  EXPECT_EQ(Reply(Call(HandleValidateConfigDataCollector, R"({"type":12,"config":"{}"})", charset)),
            R"(500 "Invalid request body provided")");
  // Adding a target refuses with its own wording, "request data" where the collector routes say
  // "request body".
  EXPECT_EQ(Reply(Call(HandleAddTarget, R"({"isEn":true,"name":"t","options":"{}"})", charset, {{"collid", id}})),
            R"(500 "Invalid request data provided")");
  // Updating a target does not look at the Content-Type: the header that the calls above are
  // refused for passes here.
  EXPECT_EQ(Reply(Call(HandleUpdateTarget, R"({"isEn":true,"name":"t","options":"{}"})", charset,
                       {{"collid", id}, {"tgtid", "t1"}})),
            R"(200 "Updating target successful")");
  // The right header does not help a body of the wrong shape: options is an object here, while the
  // accepted calls send it as a string holding JSON.
  EXPECT_EQ(Reply(Call(HandleUpdateTarget, R"({"options":{}})", "application/json", {{"collid", id}, {"tgtid", "t"}})),
            R"(500 "Invalid request body provided")");
  // A successful add answers with an empty JSON string, so the body is two quote characters and
  // not zero bytes.
  EXPECT_EQ(Reply(Call(HandleAddTarget, R"({"isEn":true,"name":"t","options":"{}"})", "application/json",
                       {{"collid", id}})),
            R"(200 "")");
}

// An object sent as config is decoded and encoded again before it is stored, while a string is
// stored as its own text. Other kinds of value are refused on adding.
TEST_F(HandlersTest, ConfigForms) {
  struct Case {
    const char* name;
    std::string config;   // the JSON value sent as "config"
    std::string stored;   // what the store holds afterwards; empty when the add is refused
  };
  const Case cases[] = {
      {"object, re-encoded sorted", R"({"z":1,"controller":{"options":{"y":2,"b":[3,"<"]}}})",
       R"({"controller":{"options":{"b":[3,"\u003c"],"y":2}},"z":1})"},
      {"object, big integer through a double", R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {"string, unchanged", R"("{ \"z\" : 1 }")", R"({ "z" : 1 })"},
      {"number", "5", ""},
      {"null", "null", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "c" + std::to_string(n++);
    // The spellings "Name" and "TYPE" are deliberate: member names are matched without regard to
    // case. Each case gets its own name, c0, c1 and so on, because a name can be used once.
    auto r = Call(HandleAddDataCollector, R"({"Name":")" + name + R"(","TYPE":12,"config":)" + c.config + "}");
    if (c.stored.empty()) {
      EXPECT_EQ(Reply(r), R"(500 "Invalid request body provided")") << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto rec = mgr_->GetDataCollectorRecByName(name);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->Config, c.stored) << c.name;
  }
  // A missing config, a type sent as a string and an empty body all end in the same refusal as a
  // config of the wrong kind.
  EXPECT_EQ(Reply(Call(HandleAddDataCollector, R"({"name":"none","type":12})")), R"(500 "Invalid request body provided")");
  EXPECT_EQ(Reply(Call(HandleAddDataCollector, R"({"name":"t","type":"12","config":{}})")),
            R"(500 "Invalid request body provided")");
  EXPECT_EQ(Reply(Call(HandleAddDataCollector, "")), R"(500 "Invalid request body provided")");

  // Updating with a configuration that is neither object nor string hands the manager empty text.
  const std::string id = mgr_->GetDataCollectorRecByName("c0")->ID;
  // The wording shows how far the call got: the body was accepted and the configuration was
  // refused, where adding with the same 5 fails on the request body.
  EXPECT_EQ(Reply(Call(HandleUpdateDataCollector, R"({"name":"c0","config":5})", "application/json", {{"id", id}})),
            R"(500 "Invalid configuration provided")");
  EXPECT_EQ(Reply(Call(HandleUpdateDataCollector, R"({"name":"c0","config":{"controller":{}}})", "application/json",
                       {{"id", id}})),
            R"(200 "Update data collector successful")");
}

// Checking a configuration and adding it give one verdict on the ports, addresses and numbers of the
// type's form: what the check refuses, naming the field, is not added either (and nothing is stored).
TEST_F(HandlersTest, CheckAndAddRefuseFieldsOutOfRangeAlike) {
  struct Case {
    int type;
    const char* options;
    const char* refusal;  // empty: accepted
  };
  // A refusal quotes a value that was sent as a string and leaves a number bare, so "99999" keeps
  // its quotes and 70000 has none. List entries are counted from 1, which makes the first
  // subscription entry 1.
  const Case cases[] = {
      {8, R"({"isHost":true,"port":"99999"})", "TCP port must be a port from 1 to 65535, not \"99999\""},
      {8, R"({"port":"1883","isWS":true,"wsPort":"0"})", "WebSocket port must be a port from 1 to 65535, not \"0\""},
      {8, R"({"port":"1883","tlsPort":""})", ""},  // a listener left without a port keeps its default
      {4, R"({"addr":"Any","port":"80a"})", "Port must be a port from 1 to 65535, not \"80a\""},
      {4, R"({"addr":"http://x","port":"8100"})",
       "Address must be an address or a host name (no blanks, no scheme), not \"http://x\""},
      {4, R"({"addr":"127.0.0.1","port":"8100","readTimeout":-1})", "Read time-out (s) must be at least 0, not -1"},
      {13, R"({"serverAddress":"broker.local","serverPort":70000})", "Broker port must be a port from 1 to 65535, not 70000"},
      {13, R"({"serverPort":1883,"subscriptions":[{"topic":"a","deviceIDLocation":"topic","deviceIDTopicIndex":0}]})",
       "Topic level of the device ID must be at least 1, not 0 (entry 1)"},
      {13, R"({"subscriptions":[{"deviceIDLocation":"payload","deviceIDTopicIndex":0}]})", ""},  // not shown, not used
      {8, R"({"isHost":false,"port":"99999"})", ""},  // the TCP listener is off
      {12, R"({"port":"/dev/ttyUSB0"})", ""},  // a serial port is a device name
      {6, R"({"addr":"","port":"8200"})", ""},
  };
  for (const auto& c : cases) {
    const std::string config = std::string(R"({"controller":{"options":)") + c.options + "}}";
    // Left open after "config": so that the check and the add can each append the configuration in
    // the form they take.
    const std::string body = R"({"name":"c","type":)" + std::to_string(c.type) + R"(,"isEnable":false,"config":)";
    // The check takes the configuration as a JSON string, adding as an object.
    const std::string checked = Reply(Call(HandleValidateConfigDataCollector, body + *platform::json::Encode(platform::base::Value(config)) + "}"));
    const std::string added = Reply(Call(HandleAddDataCollector, body + config + "}"));
    if (*c.refusal == 0) {
      EXPECT_EQ(checked, R"(200 "Valid configuration")") << c.options;
      EXPECT_TRUE(added.starts_with("200 ")) << c.options << " " << added;
      auto list = mgr_->ListDataCollectors();
      // Every case uses the name c, so an accepted collector has to go before the next case, or
      // that add would be refused as a duplicate name.
      for (const auto& col : *list) ASSERT_TRUE(mgr_->DelDataCollector(col->GetID()));
      continue;
    }
    // The refusal is run through the JSON encoder because it may contain quotes, which the reply
    // carries escaped.
    const std::string want =
        "500 " + *platform::json::Encode(platform::base::Value(std::string("Invalid configuration provided: ") + c.refusal));
    EXPECT_EQ(checked, want) << c.options;
    EXPECT_EQ(added, want) << c.options;
    EXPECT_TRUE(mgr_->ListDataCollectors()->empty()) << c.options;
  }
}

TEST_F(HandlersTest, CollectorRoutes) {
  // With no collectors the list is the JSON value null, not an empty array; the command list
  // further down answers [] instead.
  EXPECT_EQ(Reply(Call(HandleListDataCollectors)), "200 null");
  const std::string id = Add("s", 12);
  EXPECT_EQ(Reply(Call(HandleAddDataCollector, R"({"name":"s","type":12,"config":{}})")),
            R"(500 "Name already exists")");
  auto got = Call(HandleGetDataCollector, "", "", {{"id", id}});
  EXPECT_EQ(got.status, 200);
  // A collector is sent as its own JSON document, not wrapped in a JSON string. The match is exact
  // because this configuration holds no secret to mask.
  EXPECT_EQ(got.body, *(*mgr_->GetDataCollector(id))->GetConfig());

  EXPECT_EQ(Reply(Call(HandleEnableDataCollector, "", "", {{"id", id}})), R"(200 "Enabled data collector successfully")");
  EXPECT_EQ(Reply(Call(HandleDisableDataCollector, "", "", {{"id", id}})),
            R"(200 "Disabled data collector successfully")");
  EXPECT_EQ(Reply(Call(HandleEnableDataCollector, "", "", {{"id", "x"}})), R"(500 "collector not found")");
  EXPECT_EQ(Reply(Call(HandleValidateConfigDataCollector, R"({"type":12,"config":"{}"})")), R"(200 "Valid configuration")");
  // The body itself is valid JSON; the text inside config is not, so the refusal is about the
  // configuration.
  EXPECT_EQ(Reply(Call(HandleValidateConfigDataCollector, R"({"type":12,"config":"{"})")),
            R"(500 "Invalid configuration provided")");
  EXPECT_EQ(Call(HandleValidateConfigDataCollector, R"({"type":3,"config":"{}"})").status, 500);
  // Clearing targets reports success even for an unknown collector, unlike enabling above, which
  // answers 500.
  EXPECT_EQ(Reply(Call(HandleClearTargets, "", "", {{"collid", "nope"}})), R"(200 "Refresh targets successful")");
  EXPECT_EQ(Reply(Call(HandleListCommands, "", "", {{"collid", id}})), "200 []");
  // An unknown target is not an error either: the reply is 200 with an empty string.
  EXPECT_EQ(Reply(Call(HandleGetTarget, "", "", {{"collid", id}, {"tgtid", "t"}})), R"(200 "")");
  // The body is no JSON and has no Content-Type, yet the reply names the missing collector.
  EXPECT_EQ(Reply(Call(HandleAddCommand, "not json at all", "", {{"collid", "nope"}})), R"(500 "Datacollector not found")");
  // The ports depend on the machine running the test, so just the shape is checked: a list,
  // possibly empty.
  auto ports = Call(HandleListSerialPorts);
  EXPECT_EQ(ports.status, 200);
  EXPECT_TRUE(platform::json::Decode(ports.body)->IfList() != nullptr) << ports.body;

  EXPECT_EQ(Reply(Call(HandleDelDataCollector, "", "", {{"id", id}})), R"(200 "Delete data collector successful")");
  EXPECT_EQ(Reply(Call(HandleGetDataCollector, "", "", {{"id", id}})), R"(500 "Datacollector not found")");
}

// The listener's key and the MQTT passwords: masked in every answer, kept when the mask comes back.
TEST_F(HandlersTest, SecretsAreShownMaskedAndKeptWhenSentBackMasked) {
  struct Case {
    int type;
    const char* member;
  } cases[] = {{4, "key"}, {8, "password"}, {13, "password"}};
  for (const auto& c : cases) {
    const std::string name = "c" + std::to_string(c.type);
    const std::string member = c.member;
    const std::string id = Add(name, c.type, R"({"controller":{"options":{"a":1,")" + member + R"(":"s3cret"}}})");
    // Reads the configuration straight from the manager, unmasked, and afresh on each call, so it
    // shows the state after the latest update.
    const auto stored = [&] { return *(*mgr_->GetDataCollector(id))->GetConfig(); };
    const std::string masked = R"({"a":1,")" + member + R"(":"********"})";
    EXPECT_NE(Call(HandleGetDataCollector, "", "", {{"id", id}}).body.find(masked), std::string::npos) << name;
    // Collectors from earlier rounds are still there, so the list is narrowed to this type.
    const std::string listed = Call(HandleListDataCollectors, "", "", {}, "types=" + std::to_string(c.type)).body;
    EXPECT_NE(listed.find(masked), std::string::npos) << listed;
    EXPECT_EQ(listed.find("s3cret"), std::string::npos) << listed;

    // Sent back as shown: the stored secret stays; a new one replaces it.
    const std::string update = R"({"name":")" + name + R"(","config":{"controller":{"options":{"a":2,")" + member + R"(":")";
    // The value of a moves from 1 to 2 along with the mask, which proves that the update was
    // stored and not skipped while the old secret stayed.
    EXPECT_EQ(Call(HandleUpdateDataCollector, update + R"(********"}}}})", "application/json", {{"id", id}}).status, 200);
    EXPECT_NE(stored().find(R"({"a":2,")" + member + R"(":"s3cret"})"), std::string::npos) << stored();
    EXPECT_EQ(Call(HandleUpdateDataCollector, update + R"(n3w"}}}})", "application/json", {{"id", id}}).status, 200);
    EXPECT_NE(stored().find(R"(":"n3w"})"), std::string::npos) << stored();
  }
}

TEST_F(HandlersTest, TypeFilterAndTypeList) {
  const std::string broker = Add("broker", 8);
  const std::string client = Add("client", 13);
  Add("serial", 12);
  // Returns the listed names sorted and joined, so the order of the reply does not matter. The
  // multiset keeps duplicates, which the repeated filter below relies on. A null body is returned
  // as it is, since it holds no list to walk.
  auto names = [&](const std::string& query) {
    auto r = Call(HandleListDataCollectors, "", "", {}, query);
    EXPECT_EQ(r.status, 200);
    if (r.body == "null") return std::string("null");
    std::multiset<std::string> out;
    auto doc = platform::json::Decode(r.body);
    for (const auto& c : *doc->IfList()) out.insert(c.IfMap()->at("name").AsString());
    std::string joined;
    for (const auto& n : out) joined += n + " ";
    return joined;
  };
  EXPECT_EQ(names("types=8,13"), "broker client ");
  // A filter without one usable number matches nothing, whereas an absent filter lists everything.
  EXPECT_EQ(names("types=x"), "null");
  EXPECT_EQ(names(""), "broker client serial ");
  // Each number in the filter adds its own matches, so naming type 8 twice lists the broker twice.
  EXPECT_EQ(names("types=8,8"), "broker broker ");
  EXPECT_EQ(names("types=12,x,99"), "serial ");

  auto types = Call(HandleListDataCollectorsTypes);
  // The type numbers are object keys and sort as text, which puts "12" before "4".
  EXPECT_EQ(types.body,
            R"({"12":"Serial","13":"MQTT Client","4":"HTTP Listener","6":"TCP CSV","8":"MQTT Broker"})");
  // The types on offer depend on the name given to the manager: this one adds type 16. Swapping
  // handled_ sends the next call to the new manager and leaves mgr_ alone.
  handled_ = MakeManager("TR-VAXOONE-UNOQ");
  EXPECT_NE(Call(HandleListDataCollectorsTypes).body.find(R"x("16":"Qualcomm Arduino Bridge (Preview)")x"),
            std::string::npos);
}

TEST_F(HandlersTest, DebugWords) {
  const std::string id = Add("dbg", 12);
  struct Case {
    const char* word;
    std::string reply;
    const char* status_after;
  };
  // The cases run in order on one collector, and each status builds on the one before. The reply
  // merely echoes the word with a capital first letter; the switch reacts to the exact lower-case
  // words. So "Enable" answers success and leaves the status false, and "other" leaves it true.
  const Case cases[] = {
      {"Enable", R"(200 "Enable debug successful")", "false"},
      {"enable", R"(200 "Enable debug successful")", "true"},
      {"other", R"(200 "Other debug successful")", "true"},
      {"disable", R"(200 "Disable debug successful")", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reply(Call(HandleStartDebug, "", "", {{"collid", id}, {"status", c.word}})), c.reply) << c.word;
    EXPECT_EQ(Call(HandleGetDebug, "", "", {{"collid", id}}).body, c.status_after) << c.word;
  }
  // The log folder carries the collector's name, not its id, and the file is still there after
  // debugging was switched off.
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "debug" / "datacollectors" / "dbg" / "debug.log"));
  EXPECT_EQ(Reply(Call(HandleStartDebug, "", "", {{"collid", "nope"}, {"status", "enable"}})),
            R"(500 "Datacollector not found")");
  // Asking for the status of an unknown collector gives a plain false, while starting debug on it
  // is an error.
  EXPECT_EQ(Call(HandleGetDebug, "", "", {{"collid", "nope"}}).body, "false");
}

TEST_F(HandlersTest, CertificateUploads) {
  const std::string id = Add("broker", 8);
  // The boundary lines must match the XX in the Content-Type. The file name carries directories on
  // purpose: the upload is expected as server.pem directly in the collector's folder, so just the
  // last part of the name counts.
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keys/../server.pem\"\r\n\r\nKEY\r\n--XX--\r\n";
  const std::string type = "multipart/form-data; boundary=XX";
  EXPECT_EQ(Reply(Call(HandleGetServerKey, body, type, {{"id", id}})), R"(200 "Upload server key successful")");
  const fs::path file = fs::path(dir_) / "certificates" / "datacollectors" / "mqttBroker" / id / "server.pem";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds. What remains must be read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An unknown collector and an empty body are both refused, and the key route words its failure
  // differently from the certificate routes.
  EXPECT_EQ(Reply(Call(HandleGetRootCertificate, body, type, {{"id", "nope"}})), R"(500 "Upload certificate failed")");
  EXPECT_EQ(Reply(Call(HandleGetServerCertificate, "", type, {{"id", id}})), R"(500 "Upload certificate failed")");
  EXPECT_EQ(Reply(Call(HandleGetServerKey, "", type, {{"id", id}})), R"(500 "Upload key failed")");
  // Deleting the collector removes its folder.
  ASSERT_TRUE(mgr_->DelDataCollector(id));
  // The parent path is the folder named after the collector's id, so this checks the whole folder
  // and not just the uploaded file.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

}  // namespace
}  // namespace vaxo::datacollectors::testing
