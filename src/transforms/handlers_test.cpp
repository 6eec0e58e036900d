/*
 * Exercises the transform routes end to end: a request goes through a real router into the
 * handlers and the engine, and the checks read the decoded JSON answer. Several tests then send
 * readings through the engine to see that what was stored also computes. The fixture rebuilds the
 * router for each engine, so a test can restart in the middle and compare the behaviour before and
 * after. Helpers report failures with EXPECT and carry on, returning null or empty values.
 */
#include <fmt/format.h>

#include "platform/http/router.h"
#include "platform/json/codec.h"
#include "transforms/handlers.h"
#include "transforms/test_support.h"

namespace vaxo::transforms {
namespace {

namespace http = platform::http;
using testing::EngineFixture;
using testing::Reading;

// Calls the routes in process, without a socket, so path matching and the ":id" parameter are
// tested along with the handlers. `router_` is null until Started() has run, so Call() must come
// after it.
class HandlersTest : public EngineFixture {
 protected:
  // Each engine gets new routes, as a restarted server mounts them again.
  void Started() override {
    // Replacing the router also lets go of the old routes, each of which held a shared pointer to
    // the previous engine.
    router_ = std::make_unique<http::Router>();
    auto v1 = router_->Group("/v1");
    RegisterRoutes(*router_, v1, engine);
  }

  struct Answer {
    int status = 0;
    Value body;  // the decoded JSON body
    std::string text;
  };

  Answer Call(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    http::Response res = router_->Serve(req);
    Answer a{res.status, Value(), res.body};
    // An empty or undecodable answer leaves `body` null. At() then gives null for whatever is
    // looked up, so the checks that follow fail instead of crashing.
    if (!res.body.empty()) {
      platform::json::DecodeOptions opts;
      opts.keep_integers = true;
      auto v = platform::json::Decode(res.body, opts);
      EXPECT_TRUE(v) << res.body;
      if (v) a.body = *v;
    }
    return a;
  }

  // body.a.b... of a decoded answer, null when absent.
  static Value At(const Value& v, std::initializer_list<std::string_view> keys) {
    Value cur = v;
    for (auto k : keys) {
      // A step into something that is not a map ends the walk like a missing key does. A JSON null
      // and an absent key therefore look the same to the caller.
      if (!cur.IsMap()) return Value();
      auto it = cur.IfMap()->find(k);
      if (it == cur.IfMap()->end()) return Value();
      cur = it->second;
    }
    return cur;
  }

  // Adds a record and returns the identifier the engine gave it, or an empty string when the
  // answer has none.
  std::string Post(std::string_view body) {
    auto a = Call("POST", "/v1/transforms", std::string(body));
    EXPECT_EQ(a.status, 201) << a.text;
    return At(a.body, {"data", "id"}).IfString() ? At(a.body, {"data", "id"}).AsString() : "";
  }

  // The identifiers of the listed records, in order.
  std::vector<std::string> ListedIDs() {
    auto a = Call("GET", "/v1/transforms");
    EXPECT_EQ(a.status, 200);
    std::vector<std::string> ids;
    Value data = At(a.body, {"data"});
    if (!data.IsList()) return ids;
    for (const auto& rec : *data.IfList()) ids.push_back(At(rec, {"id"}).AsString());
    return ids;
  }

  // The metric doubles as the name, and the node is always "n". The arguments are pasted in
  // without JSON escaping, so an expression must not contain double quotes or backslashes;
  // single-quoted texts such as metric('n', 'x') are fine.
  static std::string ComputeBody(std::string_view metric, std::string_view expression, std::string_view type = "compute") {
    return fmt::format(
        R"({{"transformType":"{}","config":{{"name":"{}","description":"d","expression":"{}","nodeID":"n","metric":"{}"}}}})",
        type, metric, expression, metric);
  }

  std::unique_ptr<http::Router> router_;
};

// Runs each way a body can be refused, with its own status, code and text, and checks at the end
// that none of them stored a record.
TEST_F(HandlersTest, RefusedBodies) {
  const std::string no_node =
      R"({"transformType":"compute","config":{"name":"F","description":"d","expression":"1","metric":"m"}})";
  const std::string id_not_text =
      R"({"id":5,"transformType":"compute","config":{"name":"F","description":"d","expression":"1","nodeID":"n","metric":"m"}})";
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    const char* code;
    // Left empty where the text is not checked.
    std::string message;
  };
  // The update cases need a stored record: the handler looks the identifier up after the schema
  // check but before decoding, so an unknown one would answer 500 "Transform not found" instead of
  // the 502 expected for a bad "id". Columns in the messages count from 1: in "metric('n', 'x') +
  // offset" the call fills columns 1 to 16 and `offset` starts at 20, while "1 +" ends after
  // column 3, hence column 4.
  const std::string stored = Post(ComputeBody("m", "1"));
  const std::string put_path = "/v1/transforms/" + stored;
  const Case cases[] = {
      {"schema on add", "POST", no_node, 400, "Configuration Error", "Node ID is required"},
      {"schema on update", "PUT", no_node, 502, "Configuration Error", "Node ID is required"},
      {"not JSON", "POST", "{", 400, "Configuration Error", ""},
      {"decoding on add", "POST", id_not_text, 400, "Configuration Error",
       "invalid configuration provided - unable to parse configuration"},
      {"decoding on update", "PUT", id_not_text, 502, "Configfuration Error",
       "invalid configuration provided - unable to parse configuration"},
      {"unknown name", "POST", ComputeBody("m", "metric('n', 'x') + offset"), 500, "Error Adding",
       "error while adding transform: failed to extract dependencies: failed to compile expression: unknown name "
       "offset at column 20"},
      {"bad syntax", "POST", ComputeBody("m", "1 +"), 500, "Error Adding",
       "error while adding transform: expression syntax error: unexpected end of expression at column 4"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, std::string(c.method) == "PUT" ? put_path : "/v1/transforms", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(At(a.body, {"status"}), Value("error")) << c.name;
    EXPECT_EQ(At(a.body, {"error", "code"}), Value(c.code)) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(At(a.body, {"error", "message"}), Value(c.message)) << c.name;
    }
  }
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{stored});
}

TEST_F(HandlersTest, UnknownIdentifiers) {
  const std::string path = "/v1/transforms/cq0000000000000000zz";
  auto get = Call("GET", path);
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(At(get.body, {"error", "code"}), Value("Transform not found"));
  EXPECT_EQ(At(get.body, {"error", "message"}), Value("Transform with given ID not found"));
  // The body has to match the schema, or the 502 for a bad body would come before the lookup.
  auto put = Call("PUT", path, ComputeBody("m", "1"));
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(At(put.body, {"error", "code"}), Value("Transform not found"));
  auto del = Call("DELETE", path);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(At(del.body, {"error", "code"}), Value("Transform not found"));
}

TEST_F(HandlersTest, AddGetListDelete) {
  auto empty = Call("GET", "/v1/transforms");
  EXPECT_EQ(empty.status, 200);
  // Compares the whole text to fix the key order, the compact form, and that no records give an
  // empty list rather than null or a missing "data".
  EXPECT_EQ(empty.text, R"({"status":"success","message":"Getting transform successful","data":[]})");

  // The "id" inside the config differs from the outer one so the test can tell them apart: the
  // outer is replaced by a new identifier, the inner is stored as sent.
  const std::string config =
      R"({"id":"inner", "name":"F","description":"d","expression":"metric('n', 'c') * 1.8 + 32","nodeID":"n","metric":"f"})";
  auto added = Call("POST", "/v1/transforms",
                    R"({"id":"cq00000000000000000a","transformType":"compute","config":)" + config + "}");
  ASSERT_EQ(added.status, 201) << added.text;
  EXPECT_EQ(At(added.body, {"message"}), Value("Transform added successfully"));
  const std::string id = At(added.body, {"data", "id"}).AsString();
  EXPECT_EQ(id.size(), 20u);
  EXPECT_NE(id, "cq00000000000000000a");

  auto got = Call("GET", "/v1/transforms/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.text.find("\n  \"status\": \"success\""), std::string::npos) << got.text;  // indented
  EXPECT_EQ(At(got.body, {"message"}), Value("Transform get successfully"));
  EXPECT_EQ(At(got.body, {"data", "transformType"}), Value("compute"));
  EXPECT_EQ(At(got.body, {"data", "config", "id"}), Value("inner"));  // kept as received
  EXPECT_EQ(At(got.body, {"data", "config", "expression"}), Value("metric('n', 'c') * 1.8 + 32"));

  // 100 * 1.8 + 32 = 212, and the result joins the reading it was computed from, so one reading
  // goes in and one comes out.
  auto pass = Pass(Reading("n", {{"c", Value(100.0)}}));
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0]->DataMap.at("f"), Value(212.0));

  auto del = Call("DELETE", "/v1/transforms/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(At(del.body, {"message"}), Value("Delete transform successful"));
  EXPECT_TRUE(ListedIDs().empty());
  // The reading must still come through after the delete, only without the computed metric.
  auto after = Pass(Reading("n", {{"c", Value(100.0)}}));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0]->DataMap.contains("f"));
}

TEST_F(HandlersTest, OrderSurvivesUpdateAndRestart) {
  // a reads x, b reads a: only with a before b do both come out of one pass.
  const std::string a = Post(ComputeBody("a", "metric('n', 'x') * 2"));
  const std::string b = Post(ComputeBody("b", "metric('n', 'a') + 1"));
  const std::string c = Post(ComputeBody("c", "metric('n', 'x') - 1"));

  // Changing `a` must not move it behind `b`. With x = 2 the new factor gives a = 2 * 3 = 6, b = 6
  // + 1 = 7 and c = 2 - 1 = 1.
  auto put = Call("PUT", "/v1/transforms/" + a, ComputeBody("a", "metric('n', 'x') * 3"));
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(At(put.body, {"message"}), Value("Transform updated successfully"));
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{a, b, c}));
  // The first run checks the engine that took the update, the second one an engine rebuilt from
  // the store by Restart().
  for (int run = 0; run < 2; ++run) {
    auto got = Pass(Reading("n", {{"x", Value(2.0)}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->DataMap.at("a"), Value(6.0)) << "run " << run;
    EXPECT_EQ(got[0]->DataMap.at("b"), Value(7.0)) << "run " << run;
    EXPECT_EQ(got[0]->DataMap.at("c"), Value(1.0)) << "run " << run;
    Restart();
  }
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{a, b, c}));
}

TEST_F(HandlersTest, StoredRecordsThatDoNotBuild) {
  const std::string unknown = "cq000000000000000001";
  const std::string broken = "cq000000000000000002";
  // Written straight to the store, because the engine would refuse both: no factory is called
  // "Bogus", and Compute needs an expression.
  ASSERT_TRUE(engine->Store().Add(unknown, "bogus", R"({"expression":"1","metric":"m"})"));
  ASSERT_TRUE(engine->Store().Add(broken, "compute", R"({"expression":"","metric":"m"})"));
  const std::string good = Post(ComputeBody("g", "metric('n', 'x') + 1"));

  Restart();  // neither record keeps the engine from starting
  // The listing is in key order, so the two handmade identifiers, nearly all zeros, come before
  // the generated one.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{unknown, broken, good}));
  auto pass = Pass(Reading("n", {{"x", Value(1.0)}}));
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0]->DataMap.at("g"), Value(2.0));

  // The record is stored but has no running transform, so the handler's lookup succeeds and the
  // refusal comes from the engine, in its own lower-case wording.
  auto update = Call("PUT", "/v1/transforms/" + broken, ComputeBody("m", "2"));
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(At(update.body, {"error", "message"}), Value("error while updating transform: transform not found"));
  for (const auto& id : {unknown, broken}) {
    auto del = Call("DELETE", "/v1/transforms/" + id);
    EXPECT_EQ(del.status, 200) << id << ": " << del.text;
  }
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{good});
}

TEST_F(HandlersTest, ProfileImport) {
  // Calls the engine directly, without the schema check, so a config lacking "name" and "nodeID"
  // is accepted. The raw strings need the delimiter `j` because the expression's closing
  // parenthesis followed by a quote would end a plain one.
  EXPECT_TRUE(engine->AddTransform("", "Compute", R"j({"expression":"metric('n', 'x')","metric":"m"})j"));
  EXPECT_TRUE(engine->AddTransform("", "compute", R"j({"expression":"metric('n', 'x')","metric":"m"})j"));
  // An empty type stays empty in KindName and matches no factory, so the message ends right after
  // the colon and the count below remains two.
  auto empty = engine->AddTransform("", "", R"({"expression":"1","metric":"m"})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "unknown transform type: ");
  EXPECT_EQ(ListedIDs().size(), 2u);
}

}  // namespace
}  // namespace vaxo::transforms
