// The rules routes through an in-process router, as the web server mounts them.
#include "rulesengine/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "rulesengine/test_support.h"

namespace vaxo::rulesengine {
namespace {

namespace http = platform::http;
using ::testing::HasSubstr;

// Mounts the real routes on an in-process router over the store that StoreFixture provides, so a
// test sends requests through Call and can compare the answers with the store's contents. The
// caller_of lambda reads `caller` and `caller_admin` anew for each request, so a test switches
// users just by assigning them.
class HandlersTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up runs before the routes are mounted. The trigger handlers fetch the store on
    // each request rather than at mounting, so a test may also reopen the store later without
    // registering again.
    StoreFixture::SetUp();
    auto v1 = router_.Group("/v1");
    // The caller, as the token check finds it for the handlers.
    RegisterRoutes(router_, v1,
                   {.caller_of = [this](const http::Request&) { return std::optional<Caller>(Caller{caller, caller_admin}); },
                    .cache = &cache});
  }

  struct Reply {
    int status;
    std::string body;
  };
  // Splits the target at the first '?': "/v1/rules/features?search=te" becomes path
  // "/v1/rules/features" and raw query "search=te". Without a '?' the find gives npos, and
  // substr(0, npos) keeps the whole target as the path.
  Reply Call(std::string method, std::string target, std::string body = "",
             std::string type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    // A request without a body carries no Content-Type, which is what makes the validation handler
    // fall back to the query parameter.
    if (!req.body.empty()) req.headers.Set("Content-Type", std::move(type));
    http::Response r = router_.Serve(req);
    return {r.status, r.body};
  }
  // The JSON string answer without its quotes.
  static std::string Unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

  // The feature route keeps a pointer to this object, so rows or an error set after mounting are
  // seen by the next request.
  testing::FakeCache cache;
  std::string caller = "root";  // who calls, and whether the token carries the administrator role
  bool caller_admin = true;

 private:
  // Declared after the cache, so it is destroyed before it: the mounted routes never outlive the
  // cache they point to.
  http::Router router_;
};

// Follows one trigger from creation to deletion. The steps build on each other, so their order
// matters.
TEST_F(HandlersTest, TriggerRoutes) {
  auto made = Call("POST", "/v1/rules/trigger",
                   R"({"name":"hot","condition":"[/boiler/temp] > 20","is_en":true,"units":1,"timer":2,
                       "isConditionValid":true,"schedulerConfig":{"frequencyType":1,"unit":2,"duration":5}})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = Unquote(made.body);
  EXPECT_EQ(id.size(), 20u);

  auto got = Call("GET", "/v1/rules/trigger/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"id":")" + id +
                          R"(","name":"hot","condition":"[/boiler/temp] \u003e 20","is_en":true,"units":1,"timer":2,)"
                          R"("resetTimer":false,"isTimeSlot":false,"isServerTime":false,"start":"","end":"",)"
                          R"("isSchedule":false,"schedulerConfig":{"frequencyType":1,"at":"","unit":2,"duration":5},)"
                          R"("isConditionValid":true})");

  // The rows run in order against the trigger made above. The first reuses its name and is refused
  // as a duplicate, while the PUT that keeps the name "hot" on the same trigger is accepted. The
  // offset 12 in the type error is the end of the bad value: in {"timer":"3"} the closing quote of
  // "3" is the twelfth character.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/v1/rules/trigger", R"({"name":"hot","condition":"true","isConditionValid":true})", 500,
       R"("Failed : Trigger already exists")"},
      {"POST", "/v1/rules/trigger", "", 500, R"("Invalid request body provided")"},
      {"PUT", "/v1/rules/trigger/" + id, R"({"name":"hot","condition":"[/boiler/temp] > 30","timer":3,"units":1,
        "is_en":true,"isConditionValid":true})", 200, R"("Trigger updated successfully")"},
      {"PUT", "/v1/rules/trigger/" + id, R"({"timer":"3"})", 500,
       R"("Invalid request body providedcode=400, message=Unmarshal type error: expected=int64, got=string, field=timer, offset=12")"},
      {"PUT", "/v1/rules/trigger/nope", R"({"name":"x"})", 500, R"("Failed : Trigger not found")"},
      {"POST", "/v1/rules/trigger/" + id + "/disable", "", 200, R"("Trigger disabled successfully")"},
      {"POST", "/v1/rules/trigger/" + id + "/enable", "", 200, R"("Trigger enabled successfully")"},
      {"POST", "/v1/rules/trigger/nope/enable", "", 500, R"("Failed : Trigger not found")"},
      {"POST", "/v1/rules/trigger/reset/nope", "", 200, R"("Trigger reset successfully")"},
      {"GET", "/v1/rules/trigger/nope", "", 500, R"("Failed to get trigger information : Error getting trigger")"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  auto list = Call("GET", "/v1/rules/trigger");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("timer":3,)")) << "the hold time as stored, not in seconds";
  EXPECT_THAT(list.body, HasSubstr(R"([/boiler/temp] \u003e 30)"));
  // The update set timer 3 with units 1, and the interval is 3 * 60 = 180. The later PUT with a
  // text as timer failed to bind, so it left this value alone. The check also comes after the
  // disable and enable rows, so the timer has to be in place again by then.
  EXPECT_EQ(store->getTriggerTimer(id).Interval, 180);

  EXPECT_EQ(Call("DELETE", "/v1/rules/trigger/" + id).body, R"("Trigger deleted successfully")");
  EXPECT_EQ(Call("GET", "/v1/rules/trigger").body, "[]");
  // Deleting a second time reaches the store, because the ownership check passes over an unknown
  // id; the error is the store's own for deletion, not the "Trigger not found" of update and
  // enable.
  EXPECT_EQ(Call("DELETE", "/v1/rules/trigger/" + id).body, R"("Failed : Error deleting trigger")");
}

// Each condition is sent twice, as a form field and as a query parameter, and both ways must give
// the same answer. The first one decodes to [/boiler/temp] > 20 && changed("[/boiler/state]"), and
// the second is the same without spaces. The ampersands have to be encoded, since a bare '&' would
// end the field.
TEST_F(HandlersTest, ValidateCondition) {
  struct Case {
    std::string condition;  // form-encoded
    int status;
    std::string reply;
  } cases[] = {
      {"%5B%2Fboiler%2Ftemp%5D+%3E+20+%26%26+changed(%22%5B%2Fboiler%2Fstate%5D%22)", 200, "true"},
      {"%5B%2Fboiler%2Ftemp%5D%3E20%26%26changed(%22%5B%2Fboiler%2Fstate%5D%22)", 200, "true"},
      {"%5B%2Fboiler%2Ftemp%5D+%3E+(20", 500, "false"},           // unbalanced bracket
      {"%5B%2Fboiler%2Ftemp%5D+%3E", 500, "false"},               // bad syntax
      {"unknown(%22%5B%2Fboiler%2Ftemp%5D%22)", 500, "false"},    // unknown function
  };
  for (const auto& c : cases) {
    auto form = Call("POST", "/v1/rules/validate/expression", "condition=" + c.condition,
                     "application/x-www-form-urlencoded");
    EXPECT_EQ(form.status, c.status) << c.condition;
    EXPECT_EQ(form.body, c.reply) << c.condition;
    // With no body there is no form field to take precedence, so this call exercises the query
    // parameter alone.
    auto query = Call("POST", "/v1/rules/validate/expression?condition=" + c.condition);
    EXPECT_EQ(query.body, c.reply) << c.condition;
  }
  EXPECT_TRUE(store->ListTriggers()->empty()) << "nothing is stored";
}

TEST_F(HandlersTest, ActionRoutes) {
  std::string trig = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  // Options sent as an object are stored as JSON text with sorted keys and escaped angle brackets;
  // options sent as a string are stored exactly as given, inner space included. A kind sent as
  // text, options sent as a number, or a missing is_next and next_id fail at binding. Kind 77
  // binds and is refused by the store, hence the different message.
  struct Create {
    std::string body;
    int status;
    std::string reply_or_options;  // the reply on failure, the stored options on success
  } creates[] = {
      {R"({"name":"obj","kind":2,"options":{"z":1,"a":"<b>"},"is_next":false,"next_id":""})", 200,
       R"({"a":"\u003cb\u003e","z":1})"},
      {R"({"name":"txt","kind":2.9,"options":"{\"z\": 1}","is_next":true,"next_id":"n1"})", 200, R"({"z": 1})"},
      {R"({"name":"k","kind":"2","options":"","is_next":false,"next_id":""})", 500, R"("Invalid request body provided")"},
      {R"({"name":"k","kind":2,"options":5,"is_next":false,"next_id":""})", 500, R"("Invalid request body provided")"},
      {R"({"name":"k","kind":2,"options":""})", 500, R"("Invalid request body provided")"},
      {R"([1])", 500, R"("Invalid request body provided")"},
      {R"({"name":"k","kind":77,"options":"","is_next":false,"next_id":""})", 500,
       R"("Failed : Error invalid kind of action")"},
  };
  std::vector<std::string> ids;
  for (const auto& c : creates) {
    auto r = Call("POST", "/v1/rules/action", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.reply_or_options) << c.body;
      // A refused action has no id, so only the two successes reach `ids`: ids[0] is "obj" and
      // ids[1] is "txt".
      continue;
    }
    ids.push_back(Unquote(r.body));
    EXPECT_EQ(store->GetActionWithID(ids.back())->Options, c.reply_or_options) << c.body;
  }
  // This must stop the test on failure, because the code below indexes ids[0] and ids[1].
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(store->GetActionWithID(ids[1])->Kind, 2) << "the kind is truncated to an integer";

  // The order of the rows is part of the test. ids[1] is attached before ids[0], so the list must
  // show the order of attachment and not of creation. A trigger with no actions yet answers null.
  // Once ids[1] has been detached and deleted, a second delete fails and the last row finds only
  // ids[0].
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/rules/trigger/" + trig + "/action", "", 200, "null"},
      {"POST", "/v1/rules/trigger/" + trig + "/action/" + ids[1], "", 200, R"("Adding action to trigger successful")"},
      {"POST", "/v1/rules/trigger/" + trig + "/action/" + ids[0], "", 200, R"("Adding action to trigger successful")"},
      {"POST", "/v1/rules/trigger/" + trig + "/action/" + ids[0], "", 500,
       R"("Failed : Action to Trigger mapping already present")"},
      {"GET", "/v1/rules/trigger/" + trig + "/action", "", 200, R"([")" + ids[1] + R"(",")" + ids[0] + R"("])"},
      {"PUT", "/v1/rules/action/" + ids[0], R"({"name":"obj2","kind":2,"options":"{}","is_next":false,"next_id":""})",
       200, R"("Action updated successfully")"},
      {"PUT", "/v1/rules/action/nope", R"({"name":"x","kind":2,"options":"{}","is_next":false,"next_id":""})", 500,
       R"("Failed : Error invalid action")"},
      {"POST", "/v1/rules/action/" + ids[0] + "/reset", "", 200, R"("Action reset successfull")"},
      {"GET", "/v1/rules/action/nope", "", 500, R"("Failed : Error getting action")"},
      {"DELETE", "/v1/rules/trigger/" + trig + "/action/" + ids[1], "", 200, R"("")"},
      {"DELETE", "/v1/rules/action/" + ids[1], "", 200, R"("Action delete successfull")"},
      {"DELETE", "/v1/rules/action/" + ids[1], "", 500, R"("Failed : Error invalid action")"},
      {"GET", "/v1/rules/trigger/" + trig + "/action", "", 200, R"([")" + ids[0] + R"("])"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
  // The record shows the name and options from the PUT row above, although the action was attached
  // before that update. For an unknown trigger this route answers an empty array rather than an
  // error.
  EXPECT_EQ(Call("GET", "/v1/rules/trigger/" + trig + "/actionsinfo").body,
            R"([{"id":")" + ids[0] + R"(","name":"obj2","kind":2,"options":"{}","is_next":false,"next_id":""}])");
  EXPECT_EQ(Call("GET", "/v1/rules/trigger/nope/actionsinfo").body, "[]");
  EXPECT_THAT(Call("GET", "/v1/rules/action").body, HasSubstr(R"("name":"obj2")"));
}

// The secret options of a kind (as the Telegram bot token of the Telegram and device-monitor actions):
// masked in every answer, kept when the mask comes back. (Recording kinds stand in, so no bot is asked.)
TEST_F(HandlersTest, BotTokensAreShownMaskedAndKeptWhenSentBackMasked) {
  static constexpr std::string_view kToken[] = {"token"};
  auto recording = [this](const ActionDeps&) { return std::make_shared<testing::RecordingAction>(&calls); };
  const ActionKind bots[] = {{8, "telegram", recording, kToken}, {9, "monitor", recording, kToken}};
  // Kinds 8 and 9 are put in place before the store is reopened, and the trigger is added only
  // afterwards, so it belongs to the reopened store.
  UseKinds(bots);
  Reopen();
  const std::string trig = MustAddTrigger(Trigger("r", "[/a/x] > 1"));
  for (int64_t kind : {8, 9}) {
    const std::string name = "bot" + std::to_string(kind);
    const std::string id = MustAddAction(name, kind, R"({"token":"123:s3cret","chatIDs":"42"})");
    // The action has to be attached, or the actionsinfo target below would have no record in which
    // to find the mask.
    ASSERT_EQ(Call("POST", "/v1/rules/trigger/" + trig + "/action/" + id).status, 200);
    for (const std::string& target :
         {std::string("/v1/rules/action"), "/v1/rules/action/" + id, "/v1/rules/trigger/" + trig + "/actionsinfo"}) {
      auto r = Call("GET", target);
      EXPECT_EQ(r.status, 200) << target;
      // The options are a JSON text inside a JSON string, so their quotes arrive escaped; the raw
      // string literal matches those backslashes literally.
      EXPECT_THAT(r.body, HasSubstr(R"(\"token\":\"********\")")) << target;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("s3cret"))) << target;
    }
    // The prefix stops right after "options": so that each PUT below can append its own options
    // text and the closing brace.
    const std::string update = R"({"name":")" + name + R"(","kind":)" + std::to_string(kind) +
                               R"(,"is_next":false,"next_id":"","options":)";
    // The mask comes back together with a changed chatIDs. The stored token must survive while
    // chatIDs goes from 42 to 7, which shows that only the masked value is filled in from the old
    // record.
    ASSERT_EQ(Call("PUT", "/v1/rules/action/" + id, update + R"("{\"token\":\"********\",\"chatIDs\":\"7\"}"})").status, 200);
    EXPECT_EQ(store->GetActionWithID(id)->Options, R"({"token":"123:s3cret","chatIDs":"7"})");
    // A token other than the mask replaces the stored one. chatIDs is left out this time and
    // disappears, so the options are replaced as a whole and not merged with the old ones.
    ASSERT_EQ(Call("PUT", "/v1/rules/action/" + id, update + R"("{\"token\":\"9:n3w\"}"})").status, 200);
    EXPECT_EQ(store->GetActionWithID(id)->Options, R"({"token":"9:n3w"})");
  }
}

TEST_F(HandlersTest, FeatureAndFunctionLists) {
  EXPECT_EQ(Call("GET", "/v1/rules/features").body, "null");
  auto row = [](std::string node, std::string metric, std::string type) {
    return base::ValueMap{{"node", base::Value(node)},
                          {"metric", base::Value(metric)},
                          {"path", base::Value("/" + node + "/" + metric)},
                          {"type", base::Value(type)}};
  };
  // temp appears under two nodes with different types. In the any-source group it must appear
  // once, as "number" from d1's earlier row, while d2 keeps its own "string" entry. The types are
  // given with capitals to show that the answer lowers them.
  cache.rows = {row("d1", "temp", "Number"), row("d2", "door", "Bool"), row("d2", "temp", "String")};
  // The expected answer still contains door, which does not match "te": the fake returns its rows
  // unfiltered, and the test checks separately that the search text was passed on.
  auto r = Call("GET", "/v1/rules/features?search=te");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"[Any Data Source]":[{"node":"[Any Data Source]","feature":"temp","featureType":"number","uiType":"a-d-s"},)"
            R"({"node":"[Any Data Source]","feature":"door","featureType":"bool","uiType":"a-d-s"}],)"
            R"("d1":[{"node":"d1","feature":"temp","featureType":"number","uiType":"d-s"}],)"
            R"("d2":[{"node":"d2","feature":"door","featureType":"bool","uiType":"d-s"},)"
            R"({"node":"d2","feature":"temp","featureType":"string","uiType":"d-s"}]})");
  EXPECT_EQ(cache.last_search, "te");
  EXPECT_EQ(cache.last_exclude, std::vector<std::string>{"disabled"});
  // The rows are still set, so this also shows that an error from the cache takes precedence over
  // any listing.
  cache.list_error = "registry unavailable";
  r = Call("GET", "/v1/rules/features");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"registry unavailable"})");

  EXPECT_EQ(Call("GET", "/v1/rules/functions").body,
            R"(["changed","decreased","decreasedBy","increased","increasedBy","received"])");
}

// A user changes only the triggers he added; an administrator every trigger. A rule runs its actions on
// its author's behalf, so an action is never attached to the rule of a user who may not run actions.
TEST_F(HandlersTest, UsersChangeOnlyTheirOwnTriggersAndTheirRulesGetNoActions) {
  const std::string action = MustAddAction("plug");
  // Posts as whoever `caller` is at that moment, so the same helper makes root's trigger first and
  // bob's after the switch below.
  auto add = [&](const std::string& name) {
    return Unquote(Call("POST", "/v1/rules/trigger", R"({"name":")" + name + R"(","condition":"[/d/x] > 1","is_en":true})").body);
  };
  const std::string roots = add("root's");
  caller = "bob";
  caller_admin = false;
  const std::string bobs = add("bob's");
  EXPECT_EQ(store->TriggerAuthor(bobs), "bob");

  // The first five rows try each kind of change on root's trigger and are refused; the next three
  // change or reset bob's own. The last names no existing trigger, so the ownership check steps
  // aside and the store's error gives 500 instead of 403.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"PUT", "/v1/rules/trigger/" + roots, R"({"name":"mine now","condition":"[/d/x] > 1"})", 403},
      {"POST", "/v1/rules/trigger/" + roots + "/disable", "", 403},
      {"POST", "/v1/rules/trigger/" + roots + "/enable", "", 403},
      {"POST", "/v1/rules/trigger/reset/" + roots, "", 403},
      {"DELETE", "/v1/rules/trigger/" + roots, "", 403},
      {"PUT", "/v1/rules/trigger/" + bobs, R"({"name":"bob's 2","condition":"[/d/x] > 2"})", 200},
      {"POST", "/v1/rules/trigger/" + bobs + "/disable", "", 200},
      {"POST", "/v1/rules/trigger/reset/" + bobs, "", 200},
      {"DELETE", "/v1/rules/trigger/nope", "", 500},  // no such trigger: its own answer
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"("Access denied")") << c.target;
    }
  }
  // The unchanged name shows that the refused PUT wrote nothing, beyond merely answering 403.
  EXPECT_EQ(store->GetTriggerWithID(roots)->Name, "root's");

  // Not even an administrator attaches an action to bob's rule; root's rule takes one.
  caller = "root";
  caller_admin = true;
  // The refusal turns on the rule's author, not on who is asking: the same administrator attaches
  // the same action to root's rule a few lines further down.
  auto r = Call("POST", "/v1/rules/trigger/" + bobs + "/action/" + action);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(store->GetActionsForTrigger(bobs).empty());
  EXPECT_EQ(Call("POST", "/v1/rules/trigger/" + roots + "/action/" + action).status, 200);
  // The administrator is still free to edit and delete bob's trigger; only attaching an action to
  // it was refused.
  EXPECT_EQ(Call("PUT", "/v1/rules/trigger/" + bobs, R"({"name":"bob's 3","condition":"[/d/x] > 3"})").status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/rules/trigger/" + bobs).status, 200);
}

}  // namespace
}  // namespace vaxo::rulesengine
