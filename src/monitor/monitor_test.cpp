// The registry over a real database file, and its REST handlers as the router calls them.
#include "monitor/monitor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/handlers.h"
#include "monitor/pinger/test_util.h"
#include "scheduler/scheduler.h"
#include "platform/kvdb/codec.h"

namespace vaxo::monitor {
namespace {

using nlohmann::json;

// Runs the registry against the base fixture's database and network with a scheduler on a fake
// clock. No test here moves that clock, so schedules are counted through JobCount rather than
// waited for.
class MonitorTest : public pinger::testing::PingerFixture {
 protected:
  void SetUp() override {
    PingerFixture::SetUp();
    scheduler::Init(&clock_);
  }
  void TearDown() override {
    // The registry goes first: its monitors take their jobs out while the scheduler still exists,
    // and it lets go of the store before the base fixture tears down.
    Shutdown();
    scheduler::Shutdown();
    PingerFixture::TearDown();
  }

  // Reads through a handle of its own, past the registry's cache, so it shows what was really
  // written. The node name and codec must match those in Initialize.
  std::vector<MonitorRec> Stored() {
    std::vector<MonitorRec> recs;
    auto node = db::Handle()->From("Monitor", platform::kvdb::Codec::MsgPack);
    EXPECT_TRUE(node);
    EXPECT_TRUE(node->All(&recs));
    return recs;
  }

  // Shows the live monitor's configuration, which can differ from the stored text. A missing
  // monitor gives a null value, so the test fails on its expectations instead of dereferencing an
  // error.
  json Config(const std::string& id) {
    auto m = GetMonitor(id);
    EXPECT_TRUE(m);
    return m ? json::parse(*(*m)->GetConfig()) : json();
  }

  platform::chan::FakeClock clock_;
};

TEST_F(MonitorTest, NewDatabaseGetsTheDefaultPinger) {
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  auto recs = Stored();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Name, "DefaultPinger");
  EXPECT_EQ(recs[0].Type, 1);
  EXPECT_TRUE(recs[0].IsEnable);
  // AddMonitor stores the text as given, without the identity and target members that GetConfig
  // adds. Those are checked on the live configuration below.
  EXPECT_EQ(recs[0].Config, kDefaultPingerConfig);
  EXPECT_EQ(recs[0].ID.size(), 20u);
  EXPECT_EQ(CurrentMonitorID(), recs[0].ID);
  json c = Config(recs[0].ID);
  EXPECT_EQ(c["type"], 1);
  EXPECT_EQ(c["isEnabled"], true);
  // The default text spells this name "MaxRTT", so the value must reach the setting although the
  // case of the name differs.
  EXPECT_EQ(c["controller"]["options"]["maxRTT"], 20);
  EXPECT_EQ(c["controller"]["options"]["unit"], 2);
  EXPECT_EQ(scheduler::JobCount(), 1u);
}

// Targets survive a restart; the previous run's monitor is stopped, so only one schedule remains.
TEST_F(MonitorTest, StoreRoundTripAndRestart) {
  net_.SetFail(true);  // no pings before the restart
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  const std::string mon = CurrentMonitorID();
  auto a = AddTarget(mon, true, "a", R"({"addr":"host-2"})");
  auto b = AddTarget(mon, false, "b", R"({"addr":"host-3","numPackets":2})");
  ASSERT_TRUE(a && b);
  // Both refusals come before any write: one from the monitor, which cannot resolve the address,
  // the other from the registry, which finds no such monitor.
  EXPECT_EQ(AddTarget(mon, true, "c", R"({"addr":"nowhere.invalid"})").error().Text(), "Error in resolving address");
  EXPECT_EQ(AddTarget("nope", true, "c", "{}").error().Text(), "Monitor not found");
  ASSERT_TRUE(DelTarget(mon, "not-there"));
  ASSERT_TRUE(DisableTarget(mon, *a));
  EXPECT_EQ(EnableTarget(mon, "nope").error().Text(), "session not found");

  net_.SetFail(false);
  // Initialize runs again without a Shutdown call from the test, so it must stop the first run's
  // monitor itself. Were that schedule left, the job count below would be 2.
  ASSERT_TRUE(Initialize(false, {.publisher = publisher_}));
  EXPECT_EQ(CurrentMonitorID(), mon);
  EXPECT_EQ(scheduler::JobCount(), 1u);
  std::vector<std::string> list;
  ASSERT_TRUE(ListTargets(mon, &list));
  // Only "a" and "b" are back; the refused "c" was not stored.
  EXPECT_EQ(list.size(), 2u);
  json jb = json::parse(*GetTarget(mon, *b));
  EXPECT_EQ(jb["name"], "b");
  // "b" was added disabled and "a" was disabled later; both must come back with the same state.
  EXPECT_EQ(jb["state"], 5);
  EXPECT_EQ(jb["numPackets"], 2);
  json ja = json::parse(*GetTarget(mon, *a));
  EXPECT_EQ(ja["state"], 5) << "a was disabled before the restart";
  ASSERT_TRUE(EnableTarget(mon, *a));
  msg::MsgPtr m = NextPublished();  // pinged once it is enabled again
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetCtxString("DeviceIP", ""), "host-2");
  msg::PutMsg(std::move(m));
}

TEST_F(MonitorTest, UpdateMonitorStoresWhatWasGiven) {
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  const std::string mon = CurrentMonitorID();
  // The text names only the duration. Type and unit keep their current values, which is why it
  // passes the range check in UpdateConfig.
  ASSERT_TRUE(UpdateMonitor(mon, "", 1, false, R"({"controller":{"options":{"duration":5}}})"));
  auto recs = Stored();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].IsEnable);
  EXPECT_EQ(recs[0].Name, "DefaultPinger") << "an empty name is not stored";
  EXPECT_EQ(json::parse(recs[0].Config)["controller"]["options"]["duration"], 5);
  auto m = GetMonitor(mon);
  EXPECT_EQ((*m)->GetName(), "") << "but is applied in memory";
  EXPECT_TRUE((*m)->GetStatus()) << "restarted, so enabled";
  // The update stops the monitor before starting it again, so the old job is replaced and not
  // joined by a second.
  EXPECT_EQ(scheduler::JobCount(), 1u);

  // A unit of 9 is above the limit of 4. UpdateMonitor answers with its own fixed text in place of
  // the monitor's. For an unknown identifier the lookup fails first and the text is not read.
  EXPECT_EQ(UpdateMonitor(mon, "x", 1, true, R"({"controller":{"options":{"unit":9}}})").error().Text(),
            "Error updating monitor");
  EXPECT_EQ(UpdateMonitor("nope", "x", 1, true, "{}").error().Text(), "Monitor not found");

  net_.SetFail(true);
  // Storing a target change writes the monitor's live flag, true since the restart, over the false
  // stored by the update above.
  ASSERT_TRUE(AddTarget(mon, true, "a", R"({"addr":"host-2"})"));
  EXPECT_TRUE(Stored()[0].IsEnable) << "the next target change stores the monitor's own flag";
}

TEST_F(MonitorTest, LoadSkipsARecordThatNoLongerParses) {
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  const std::string good = CurrentMonitorID();
  auto node = db::Handle()->From("Monitor", platform::kvdb::Codec::MsgPack);
  MonitorRec bad{.ID = "zzzzzzzzzzzzzzzzzzzz", .Name = "broken", .Type = 1, .IsEnable = true, .Config = "{not json"};
  MonitorRec other{.ID = "zzzzzzzzzzzzzzzzzzzy", .Name = "other", .Type = 7, .IsEnable = true, .Config = "{}"};
  // Saved straight through the node, because AddMonitor would refuse both: one for its text, the
  // other for its type.
  ASSERT_TRUE(node->Save(bad));
  ASSERT_TRUE(node->Save(other));
  ASSERT_TRUE(Initialize(false, {.publisher = publisher_}));
  EXPECT_TRUE(GetMonitor(good));
  EXPECT_EQ(GetMonitor(bad.ID).error().Text(), "Monitor not found");
  EXPECT_FALSE(GetMonitor(other.ID));
  // Type 7 is skipped before the current identifier is set. The broken record is of type 1, so it
  // is set as current and only then refused, which is why this identifier has no live monitor.
  EXPECT_EQ(CurrentMonitorID(), bad.ID) << "the last record of a known type";
}

TEST_F(MonitorTest, AddMonitorRefusals) {
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  EXPECT_EQ(AddMonitor("m", 2, true, "{}").error().Text(), "Invalid type provided");
  // The text "{}" is valid JSON, but a new monitor has no options yet, so it is refused. The
  // handler table below sends the same text to a monitor that has options, and there it is
  // accepted.
  EXPECT_EQ(AddMonitor("m", 1, true, "{}").error().Text(),
            "Invalid data provided: Updating collector config failed");
  EXPECT_EQ(Stored().size(), 1u);
}

// ---- Handlers ------------------------------------------------------------------------------------------

struct Args {
  std::string method;
  std::string body;
  std::string content_type = "application/json";
  http::Params params;
};

// Calls the handler directly, so the path parameters a router would extract are given by hand. The
// Content-Type header is set only along with a body; the default in Args does not reach requests
// without one.
http::Response Call(http::Response (*handler)(http::Request&), const Args& c) {
  http::Request req;
  req.method = c.method;
  req.body = c.body;
  if (!c.body.empty() && !c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
  req.params = c.params;
  return handler(req);
}

// The cases run in order against one monitor and one target, and the checks after the loop depend
// on what they left behind. Keep that in mind when adding or moving a case.
TEST_F(MonitorTest, HandlerTable) {
  ASSERT_TRUE(Initialize(true, {.publisher = publisher_}));
  const std::string mon = CurrentMonitorID();
  net_.SetFail(true);
  // The options travel as JSON text inside a JSON string, hence the escaped quotes: the handler's
  // parse yields a string, which the monitor parses again.
  const std::string target = R"({"isEn":true,"name":"lo","options":"{\"addr\":\"127.0.0.1\",\"numPackets\":2}"})";
  auto added = Call(HandleAddTarget, {"POST", target, "application/json", {{"monid", mon}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string tgt = json::parse(added.body).get<std::string>();
  const std::string monitor_body = R"({"name":"DefaultPinger","type":1,"isEnable":true,"config":"{}"})";

  struct Case {
    const char* what;
    http::Response (*handler)(http::Request&);
    Args call;
    int status;
    std::string body;
  };
  // Bodies are JSON strings, so the opening quote is part of this prefix and each case supplies
  // the closing one, giving "Failed : Monitor not found" in quotes.
  const std::string failed = "\"Failed : ";
  const Case cases[] = {
      {"update monitor", HandleUpdateMonitor, {"PUT", monitor_body, "application/json", {{"id", mon}}}, 200,
       R"("Update data monitor successful")"},
      {"charset parameter", HandleUpdateMonitor,
       {"PUT", monitor_body, "application/json; charset=utf-8", {{"id", mon}}}, 500,
       R"("Invalid request body provided")"},
      {"no body", HandleUpdateMonitor, {"PUT", "", "", {{"id", mon}}}, 500, R"("Invalid request body provided")"},
      {"unknown monitor", HandleUpdateMonitor, {"PUT", monitor_body, "application/json", {{"id", "x"}}}, 500,
       failed + "Monitor not found\""},
      {"options not JSON", HandleAddTarget,
       {"POST", R"({"isEn":true,"name":"x","options":"x"})", "application/json", {{"monid", mon}}}, 500,
       failed + "Invalid target configuration provided\""},
      {"unresolvable", HandleAddTarget,
       {"POST", R"({"isEn":true,"name":"x","options":"{\"addr\":\"nowhere.invalid\"}"})", "application/json",
        {{"monid", mon}}},
       500, failed + "Error in resolving address\""},
      {"add with text/plain", HandleAddTarget, {"POST", target, "text/plain", {{"monid", mon}}}, 500,
       R"("Invalid request body provided")"},
      {"delete unknown", HandleDelTarget, {"DELETE", "", "", {{"monid", mon}, {"tgtid", "x"}}}, 200,
       R"("Deleting target successful")"},
      {"get unknown", HandleGetTarget, {"GET", "", "", {{"monid", mon}, {"tgtid", "x"}}}, 500,
       failed + "Getting target information failed\""},
      {"update unknown", HandleUpdateTarget, {"PUT", target, "application/json", {{"monid", mon}, {"tgtid", "x"}}},
       500, failed + "session not found\""},
      {"update, any JSON type", HandleUpdateTarget,
       {"PUT", R"({"isEn":true,"name":"lo2","options":"{\"addr\":\"127.0.0.1\"}"})", "application/json",
        {{"monid", mon}, {"tgtid", tgt}}},
       200, R"("Updating target successful")"},
      {"enable unknown", HandleEnableTarget, {"POST", "", "", {{"monid", mon}, {"tgtid", "x"}}}, 500,
       failed + "session not found\""},
      {"disable unknown", HandleDisableTarget, {"POST", "", "", {{"monid", mon}, {"tgtid", "x"}}}, 500,
       failed + "session not found\""},
      {"disable", HandleDisableTarget, {"POST", "", "", {{"monid", mon}, {"tgtid", tgt}}}, 200,
       R"("Disabling target successful")"},
      {"enable", HandleEnableTarget, {"POST", "", "", {{"monid", mon}, {"tgtid", tgt}}}, 200,
       R"("Enabling target successful")"},
      {"list of unknown monitor", HandleListTargets, {"GET", "", "", {{"monid", "x"}}}, 500,
       failed + "Monitor not found\""},
  };
  for (const auto& c : cases) {
    auto res = Call(c.handler, c.call);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(res.body, c.body) << c.what;
  }

  auto got = Call(HandleGetTarget, {"GET", "", "", {{"monid", mon}, {"tgtid", tgt}}});
  ASSERT_EQ(got.status, 200);
  // Parsed twice: the body is a JSON string, and its content is the target's own JSON text.
  json t = json::parse(json::parse(got.body).get<std::string>());
  EXPECT_EQ(t["name"], "lo2");
  // The table's update renamed the target but gave no packet count, so the 2 from the first add
  // must remain.
  EXPECT_EQ(t["numPackets"], 2);

  auto list = Call(HandleListTargets, {"GET", "", "", {{"monid", mon}}});
  ASSERT_EQ(list.status, 200);
  json l = json::parse(list.body);
  // The adds refused in the table left no target behind.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].is_string());

  auto monitor = Call(HandleGetMonitor, {"GET", "", "", {}});
  ASSERT_EQ(monitor.status, 200);
  json mj = json::parse(monitor.body);
  EXPECT_EQ(mj["id"], mon);
  // Still the default's 10, although the table updated the monitor with the configuration "{}".
  EXPECT_EQ(mj["controller"]["options"]["readTimeout"], 10);
  EXPECT_TRUE(mj["controller"]["sessions"].contains(tgt));

  auto del = Call(HandleDelTarget, {"DELETE", "", "", {{"monid", mon}, {"tgtid", tgt}}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Call(HandleGetTarget, {"GET", "", "", {{"monid", mon}, {"tgtid", tgt}}}).status, 500);
}

TEST_F(MonitorTest, GetMonitorWithoutALiveMonitor) {
  // With no records to load, the current identifier stays empty, and the handler's lookup of it
  // finds no monitor.
  ASSERT_TRUE(Initialize(false, {.publisher = publisher_}));  // an empty store: no current monitor
  auto res = Call(HandleGetMonitor, {"GET", "", "", {}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"("Failed : Monitor not found")");
}

// The stored monitor's names, order and kinds.
TEST(MonitorRecord, StoredForm) {
  MonitorRec r{.ID = "m1", .Name = "p", .Type = 1, .IsEnable = true, .Config = "{}"};
  // The store itself uses MessagePack; the JSON codec makes the same field table readable, so a
  // renamed, reordered or retyped field shows up here.
  EXPECT_EQ(platform::kvdb::EncodeValue(platform::kvdb::Codec::JSON, r),
            R"({"ID":"m1","Name":"p","Type":1,"IsEnable":true,"Config":"{}"})");
}

}  // namespace
}  // namespace vaxo::monitor
