/*
 * Tests the dashboards through their HTTP routes, and directly on the process's manager or the
 * database node where a route does not show the state. The fixture starts a manager with no
 * dashboards, and its helpers add, read and list through the routes while checking the answer's
 * status. Calling Initialize again stands for a restart: it replaces the manager, so tests call
 * Manager() afresh afterwards. Answers are mostly compared as whole JSON texts, which makes key
 * order and null against [] part of what is tested.
 */
#include "dashboards/dashboards.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboards/test_util.h"

namespace vaxo::dashboards {
namespace {

// The text inside a JSON string answer.
std::string Unquote(const std::string& s) {
  // EXPECT lets the test go on, so the next line must cope with a short text: substr(1) on an
  // empty string would throw.
  EXPECT_GE(s.size(), 2u);
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

using testing_util::Quoted;

// Starts each test with Initialize(false), which adds no first dashboard, so listings hold only
// what the test itself adds.
class DashboardsTest : public testing_util::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    ASSERT_TRUE(Initialize(false));
  }

  // Adds a dashboard through the route; returns its identifier.
  std::string Add(const std::string& body) {
    auto r = Do("POST", "/v1/dashboard", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return Unquote(r.body);
  }

  // Returns the whole record as text, where "groups" is a list even when empty, unlike in List.
  std::string Get(const std::string& id) {
    auto r = Do("GET", "/v1/dashboard/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  // Both arguments matter for what is visible: the login selects the groups, and the administrator
  // flag lifts the filter.
  std::string List(const std::string& login = "admin", bool admin = true) {
    auto r = Do("GET", "/v1/dashboards", "", login, admin);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Connection"), "close") << "success answers close their connection";
    return r.body;
  }
};

TEST_F(DashboardsTest, NewDatabaseStartsWithTheGridDashboard) {
  // SetUp has already started a manager on this database. The first dashboard needs both new_db
  // and an empty order, so it is still added here.
  ASSERT_TRUE(Initialize(true));
  auto order = Manager()->Order();
  ASSERT_EQ(order.size(), 1u);
  const std::string id = order[0];
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(List(), R"([{"id":")" + id + R"(","name":"Grid Dashboard","type":"grid","desc":"--","default":false,"groups":null}])");
  // The settings here are the JSON value "", whose kept text is two quote characters. That text is
  // not empty, so the record answers "" and not null.
  EXPECT_EQ(Get(id), R"({"id":")" + id + R"(","name":"Grid Dashboard","type":"grid","desc":"--","settings":"","default":false,"groups":[]})");

  // A later start, even one that reports a new file, adds no second one.
  ASSERT_TRUE(Initialize(true));
  EXPECT_EQ(Manager()->Order(), std::vector<std::string>{id});
}

TEST_F(DashboardsTest, AnExistingDatabaseGetsNoFirstDashboard) {
  // An empty listing is written as [], never as null.
  EXPECT_EQ(List(), "[]");
}

TEST_F(DashboardsTest, CreateReadUpdateDelete) {
  const std::string id = Add(R"({"id":"mine","name":"Plant","type":"grid","desc":"Hall 1",
                                 "settings":{"cols":12,"w":[1.5,"<b>"]},"default":true,"groups":["ops"]})");
  // A sent identifier is replaced, so a body cannot choose or overwrite a key.
  EXPECT_NE(id, "mine");
  EXPECT_EQ(Get(id), R"({"id":")" + id +
                         R"(","name":"Plant","type":"grid","desc":"Hall 1","settings":{"cols":12,"w":[1.5,"\u003cb\u003e"]},"default":true,"groups":["ops"]})");

  struct Step {
    const char* body;
    const char* after;  // the record after the update, without its id
  };
  // The steps run in order on one record, so each expected text builds on the step before. In the
  // second, null settings, null groups and an empty "desc" leave the stored values alone. In the
  // third, "groups": [] counts as given and empties the list, and "TYPE" matches "type" because
  // keys ignore letter case. The last body decodes to an empty record, so only the default flag
  // changes.
  const Step steps[] = {
      // Only a name: the rest is kept, but the default flag, always written, is cleared.
      {R"({"name":"Plant 2"})",
       R"("name":"Plant 2","type":"grid","desc":"Hall 1","settings":{"cols":12,"w":[1.5,"\u003cb\u003e"]},"default":false,"groups":["ops"]})"},
      {R"({"default":true,"settings":null,"groups":null,"desc":""})",
       R"("name":"Plant 2","type":"grid","desc":"Hall 1","settings":{"cols":12,"w":[1.5,"\u003cb\u003e"]},"default":true,"groups":["ops"]})"},
      {R"({"groups":[],"settings":"x","TYPE":"table"})",
       R"("name":"Plant 2","type":"table","desc":"Hall 1","settings":"x","default":false,"groups":[]})"},
      {R"({"default":true})",
       R"("name":"Plant 2","type":"table","desc":"Hall 1","settings":"x","default":true,"groups":[]})"},
      {"null", R"("name":"Plant 2","type":"table","desc":"Hall 1","settings":"x","default":false,"groups":[]})"},
  };
  for (const auto& s : steps) {
    auto r = Do("PUT", "/v1/dashboard/" + id, s.body);
    EXPECT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(r.body, Quoted("Update dashboard successful"));
    EXPECT_EQ(Get(id), R"({"id":")" + id + "\"," + s.after) << s.body;
  }

  auto del = Do("DELETE", "/v1/dashboard/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Quoted("Delete dashboard successful"));
  EXPECT_EQ(List(), "[]");
  EXPECT_TRUE(Manager()->Order().empty());

  const std::string not_found = Quoted("Dashboard not found");
  // The PUT body is a valid one, so its refusal can only come from the missing identifier. All
  // three methods answer 400 here, not 404.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"DELETE", ""}, {"PUT", R"({"name":"x"})"}}) {
    auto r = Do(method, "/v1/dashboard/" + id, body);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, not_found) << method;
  }
}

TEST_F(DashboardsTest, BodiesThatAreNoDashboard) {
  const std::string id = Add(R"({"name":"A"})");
  const std::string invalid = Quoted("Invalid dashboard definition");
  // Besides null, these fail to decode in three ways: text that is not JSON (the empty body and
  // the lone brace), a value that is not an object (5, "text", [1]), and a member of the wrong
  // kind.
  const char* bodies[] = {"null", "", "5", R"("text")", "[1]", "{", R"({"name":5})", R"({"groups":"ops"})",
                          R"({"default":"yes"})"};
  for (const char* body : bodies) {
    auto r = Do("POST", "/v1/dashboard", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, invalid) << body;
    if (std::string_view(body) == "null") continue;  // an update with null only clears the default flag
    r = Do("PUT", "/v1/dashboard/" + id, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, invalid) << body;
  }
  // A name must say something: left out or blank when adding; blank when renaming (left out keeps it).
  const std::string blank = Quoted("Invalid dashboard definition - name must not be blank");
  // These bodies do decode, since DecodeDashboard does not validate names; the refusal is a
  // separate check with its own message.
  for (const char* body : {"{}", R"({"type":"grid"})", R"({"name":""})", R"({"name":"   "})"}) {
    auto r = Do("POST", "/v1/dashboard", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, blank) << body;
  }
  // An update skips empty texts, so an empty name would otherwise be dropped silently. That is why
  // a name given as blank has to be told apart from one left out, which Decoded::has_name makes
  // possible.
  for (const char* body : {R"({"name":""})", R"({"name":" \t "})"}) {
    auto r = Do("PUT", "/v1/dashboard/" + id, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, blank) << body;
  }
  // None of the refused bodies may leave a trace: the name is still "A" and no further identifier
  // has entered the order.
  EXPECT_NE(Get(id).find(R"("name":"A")"), std::string::npos);
  EXPECT_EQ(Manager()->Order(), std::vector<std::string>{id});
}

TEST_F(DashboardsTest, DefaultIsExclusiveOnUpdateOnly) {
  const std::string a = Add(R"({"name":"A","default":true})");
  const std::string b = Add(R"({"name":"B","default":true})");
  const std::string c = Add(R"({"name":"C"})");
  // Adding never clears the flag of others.
  EXPECT_EQ(List(), R"([{"id":")" + a + R"(","name":"A","type":"","default":true,"groups":null},)" +
                        R"({"id":")" + b + R"(","name":"B","type":"","default":true,"groups":null},)" +
                        R"({"id":")" + c + R"(","name":"C","type":"","default":false,"groups":null}])");

  ASSERT_EQ(Do("PUT", "/v1/dashboard/" + c, R"({"default":true})").status, 200);
  std::string defaults;
  // Packs the flags into one text in listing order, + for default and - for not. "A-B-C+" thus
  // shows that the update set C and cleared both A and B.
  for (const auto& e : Manager()->ListDashboards("")) defaults += e.Name + (e.Default ? "+" : "-");
  EXPECT_EQ(defaults, "A-B-C+");
}

TEST_F(DashboardsTest, Order) {
  const std::string a = Add(R"({"name":"A"})");
  const std::string b = Add(R"({"name":"B"})");
  const std::string c = Add(R"({"name":"C"})");
  const std::string ok = Quoted("Dashboard order updated successfully");
  const std::string invalid = Quoted("Invalid dashboard order: must list each existing dashboard exactly once");
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string answer;
    std::vector<std::string> order_after;
  };
  // The cases share one manager, so a refused order must leave the order of the last accepted one.
  // The second case sends the current order again, which is valid. The third has the right length
  // but repeats a and lacks c, so counting entries alone would not catch it. The form body gives
  // the list by repeating the "order" key.
  const Case cases[] = {
      {R"({"order":[")" + c + "\",\"" + a + "\",\"" + b + "\"]}", "application/json", 200, ok, {c, a, b}},
      {R"({"order":[")" + c + "\",\"" + a + "\",\"" + b + "\"]}", "application/json", 200, ok, {c, a, b}},
      {R"({"order":[")" + a + "\",\"" + a + "\",\"" + b + "\"]}", "application/json", 400, invalid, {c, a, b}},
      {R"({"order":[")" + a + "\",\"" + b + "\",\"nope\"]}", "application/json", 400, invalid, {c, a, b}},
      {R"({"order":[")" + a + "\",\"" + b + "\"]}", "application/json", 400, invalid, {c, a, b}},
      {R"({"order":[]})", "application/json", 400, invalid, {c, a, b}},
      {"order=" + b + "&order=" + c + "&order=" + a, "application/x-www-form-urlencoded", 200, ok, {b, c, a}},
      {R"({"order":"x"})", "application/json", 400, Quoted("Invalid request payload"), {b, c, a}},
      {"a,b,c", "text/plain", 400, Quoted("Invalid request payload"), {b, c, a}},
  };
  for (const auto& k : cases) {
    auto r = Do("POST", "/v1/dashboard/order", k.body, "admin", true, k.content_type);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.answer) << k.body;
    std::vector<std::string> listed;
    // Compares the listing rather than Order(), so the records are also shown to be found in the
    // new order.
    for (const auto& e : Manager()->ListDashboards("")) listed.push_back(e.ID);
    EXPECT_EQ(listed, k.order_after) << k.body;
  }

  // The order is stored: a new start lists in the same order.
  ASSERT_TRUE(Initialize(false));
  EXPECT_EQ(Manager()->Order(), (std::vector<std::string>{b, c, a}));
}

TEST_F(DashboardsTest, ListingFollowsTheCallersGroups) {
  const std::string a = Add(R"({"name":"A","groups":["a"]})");
  const std::string b = Add(R"({"name":"B","groups":["b","c"]})");
  const std::string none = Add(R"({"name":"N","desc":"no groups"})");
  accounts_.Put("bob", {.groups = {"a"}});
  // One common group is enough: cy sees B through "c", although no dashboard names "x".
  accounts_.Put("cy", {.groups = {"c", "x"}});
  accounts_.Put("upper", {.groups = {"A"}});
  accounts_.Put("nogroups", {});
  // Group "a" alone would show only A; the administrator flag in the cases below must override it.
  accounts_.Put("boss", {.groups = {"a"}});

  struct Case {
    const char* login;
    bool admin;
    std::vector<std::string> visible;
  };
  // The dashboard without groups is hidden from bob and cy: users with groups see only dashboards
  // that share one, while users without groups see all.
  const Case cases[] = {
      {"bob", false, {a}},
      {"cy", false, {b}},
      {"upper", false, {}},  // group names are compared exactly
      {"nogroups", false, {a, b, none}},
      {"stranger", false, {a, b, none}},  // not in the user list: no groups
      {"boss", true, {a, b, none}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> ids;
    for (const auto& e : Manager()->ListDashboardsForUser(k.login, k.admin)) ids.push_back(e.ID);
    EXPECT_EQ(ids, k.visible) << k.login;
  }
  // The route must filter as the manager does, and it answers null for "groups" although A is
  // stored with ["a"].
  EXPECT_EQ(List("bob", false), R"([{"id":")" + a + R"(","name":"A","type":"","default":false,"groups":null}])");
  EXPECT_EQ(List("cy", false),
            R"([{"id":")" + b + R"(","name":"B","type":"","default":false,"groups":null}])");
}

TEST_F(DashboardsTest, ListingsByTypeForOtherPackages) {
  const std::string grid = Add(R"({"name":"G","type":"grid","groups":["x"],"settings":[1]})");
  // Added second but put first, so it is found at position 0 of the order and ahead of the grid
  // dashboard in the full listing.
  ASSERT_TRUE(AddDashboard2(Dashboard{.Name = "W", .Type = "webapp", .Settings = {R"({"app":"a.html"})"}}, true));
  const std::string web = Manager()->Order()[0];

  auto listed = Manager()->ListDashboards("grid");
  ASSERT_EQ(listed.size(), 1u);
  // This listing is not made for a user, so "groups" is the real list, and [] for a dashboard
  // without any.
  EXPECT_EQ(ListJSON(listed), R"([{"id":")" + grid + R"(","name":"G","type":"grid","default":false,"groups":["x"]}])");
  EXPECT_EQ(ListJSON(Manager()->ListDashboards("webapp")),
            R"([{"id":")" + web + R"(","name":"W","type":"webapp","default":false,"groups":[]}])");
  // Types are compared exactly, letter case included.
  EXPECT_TRUE(Manager()->ListDashboards("Grid").empty());

  // An empty type selects every dashboard.
  auto full = ListFullDashboards("");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].ID, web);
  EXPECT_EQ(full[0].Settings.text, R"({"app":"a.html"})");
  EXPECT_EQ(full[1].Settings.text, "[1]");
}

TEST_F(DashboardsTest, MissingOrderIsRebuiltFromTheRecords) {
  const std::string a = Add(R"({"name":"A"})");
  const std::string b = Add(R"({"name":"B"})");
  // Stores b before a, the reverse of creation, so that a, b after the restart can only come from
  // a rebuild.
  ASSERT_EQ(Do("POST", "/v1/dashboard/order", R"({"order":[")" + b + "\",\"" + a + "\"]}").status, 200);
  auto node = db::Handle()->From(kNode);
  ASSERT_TRUE(node);
  // Removes only the order entry; the records stay, and the next start works from them.
  ASSERT_TRUE(node->DeleteEntry(kOrderBucket, kOrderKey));

  ASSERT_TRUE(Initialize(false));
  EXPECT_EQ(Manager()->Order(), (std::vector<std::string>{a, b}));  // identifier order is creation order
  // The rebuilt order must also be written back, not just held in memory.
  auto stored = node->GetEntry<std::vector<std::string>>(kOrderBucket, kOrderKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::string>{a, b}));
}

TEST_F(DashboardsTest, DeletedRecordStaysInOrderButIsNotListed) {
  const std::string a = Add(R"({"name":"A"})");
  const std::string b = Add(R"({"name":"B"})");
  auto node = db::Handle()->From(kNode);
  ASSERT_TRUE(node);
  // Deletes below the manager, which therefore keeps the identifier in its in-memory order.
  // Listings have to skip an identifier without a record instead of failing or showing an empty
  // entry.
  ASSERT_TRUE(node->Delete<Dashboard>(a));
  EXPECT_EQ(Manager()->Order(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(List(), R"([{"id":")" + b + R"(","name":"B","type":"","default":false,"groups":null}])");
}

TEST_F(DashboardsTest, StorageFailuresAreReported) {
  const std::string a = Add(R"({"name":"A"})");
  // The manager outlives the database, so each operation below gets past its checks and fails on
  // storage.
  db::Close();

  auto add = Do("POST", "/v1/dashboard", R"({"name":"B"})");
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, Quoted("Couldn't save the dashboard, please try again"));
  // This order is valid, as it lists the one known identifier once. The 500 therefore comes from
  // storing it, not from the check that answers 400.
  auto order = Do("POST", "/v1/dashboard/order", R"({"order":[")" + a + "\"]}");
  EXPECT_EQ(order.status, 500);
  EXPECT_EQ(order.body, Quoted("Failed to update dashboard order"));
  // The failed add must not have put its new identifier into the order.
  EXPECT_EQ(Manager()->Order(), std::vector<std::string>{a});
  // This call has no way to report an error, so unreadable records give an empty list.
  EXPECT_TRUE(GetAllDashboardGroups().empty());
}

TEST_F(DashboardsTest, GroupsOfAllDashboardsInIdentifierOrder) {
  ASSERT_TRUE(AddDashboard2(Dashboard{.Name = "A", .Groups = {"c", "d", "a"}}, false));
  // Put first, so the listing order is B, A while identifier order is A, B. The expected c, d, a,
  // a has A's groups in front and keeps the repeated "a".
  ASSERT_TRUE(AddDashboard2(Dashboard{.Name = "B", .Groups = {"a"}}, true));
  EXPECT_EQ(GetAllDashboardGroups(), (std::vector<std::string>{"c", "d", "a", "a"}));
}

TEST_F(DashboardsTest, StreamTokens) {
  auto first = Do("GET", "/v1/dashboard/data/stream/token");
  auto second = Do("GET", "/v1/dashboard/data/stream/token");
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.headers.Has("Connection")) << "the stream token keeps its connection";
  // The token is answered as a JSON string, so its quotes are taken off before the length is
  // checked.
  EXPECT_EQ(Unquote(first.body).size(), 20u);
  EXPECT_NE(first.body, second.body);
}

TEST_F(DashboardsTest, ConcurrentChangesKeepOrderAndRecordsTogether) {
  auto m = Manager();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Each worker holds its own shared pointer to the manager and its own copy of w, which the
    // loop goes on changing.
    workers.emplace_back([m, w] {
      for (int i = 0; i < 10; ++i) {
        // Even workers add at the front and odd ones at the back, so both ends of the order change
        // at once.
        auto id = m->AddDashboard(Dashboard{.Name = "d", .Default = true}, w % 2 == 0);
        // Inside the lambda a failed ASSERT ends only this worker; the others run on and are still
        // joined.
        ASSERT_TRUE(id);
        // Only this worker knows the identifier before it deletes it, so the update must find the
        // record whatever the others do.
        ASSERT_TRUE(m->UpdateDashboard(*id, Dashboard{.Default = true}));
        if (i % 3 == 0) {
          ASSERT_TRUE(m->DeleteDashboard(*id));
        }
        (void)m->ListDashboardsForUser("bob", false);
      }
    });
  }
  for (auto& t : workers) t.join();

  std::vector<Dashboard> stored;
  // Reads the records straight from the node, not by way of the order, so a record missing from
  // the order would show up.
  ASSERT_TRUE(db::Handle()->From(kNode)->All(&stored));
  std::set<std::string> stored_ids;
  int defaults = 0;
  for (const auto& d : stored) {
    stored_ids.insert(d.ID);
    defaults += d.Default ? 1 : 0;
  }
  auto order = Manager()->Order();
  // Four workers add 10 each, 40 in all, and each deletes in rounds 0, 3, 6 and 9, 16 in all,
  // which leaves 24.
  EXPECT_EQ(order.size(), 24u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), stored_ids);
  // Adding sets the flag without clearing others, but each add is followed by an update that does.
  // The last update therefore leaves at most its own dashboard as default, and none once that one
  // is deleted.
  EXPECT_LE(defaults, 1);
}

}  // namespace
}  // namespace vaxo::dashboards
