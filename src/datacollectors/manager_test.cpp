/*
 * Drives the collector manager with fake collectors and checks each operation from two sides: the
 * live collector in the table and the record read back from the store. Control() injects start,
 * stop and update errors into the fakes and counts their starts and stops; its settings stay in
 * force until changed, so tests clear or reset them between phases. A restart is played by
 * building another DataCollectors from the same options, which then loads the records the earlier
 * one left. Such tests stop the earlier manager first, so that the counters speak for the new one.
 * Bridge starts run on a task of their own, so those tests poll with Eventually instead of
 * checking at once.
 */
#include "datacollectors/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "datacollectors/processor/test_datapath.h"
#include "datacollectors/test_support.h"
#include "platform/json/codec.h"
#include "platform/json/path.h"
#include "platform/kvdb/codec.h"

namespace vaxo::datacollectors::testing {
namespace {

namespace fs = std::filesystem;

// Folds success into "ok" so that a table row can compare any outcome with one literal.
std::string text(const base::Status& st) { return st ? "ok" : st.error().Text(); }
template <typename T>
std::string text(const Result<T>& r) {
  // The value of a successful result is dropped; rows that care about it need another helper or an
  // out parameter.
  return r ? "ok" : r.error().Text();
}

// ---- The collector contract through the base class ----

TEST_F(ManagerTest, FactoryAndContract) {
  // An unusable type number gives a null pointer here, while AddDataCollector turns the same case
  // into "Invalid type provided".
  for (int t : {0, 3, 5, 17, -1}) EXPECT_EQ(mgr_->NewCollector(t), nullptr) << t;
  auto a = mgr_->NewCollector(12);
  auto b = mgr_->NewCollector(12);
  ASSERT_TRUE(a && b);
  // The id exists as soon as the collector is made, before anything is added to the table or the
  // store.
  EXPECT_EQ(a->GetID().size(), 20u);
  EXPECT_NE(a->GetID(), b->GetID());
  EXPECT_EQ(a->GetType(), 12);

  // Start twice starts once; Stop on a stopped one does nothing.
  EXPECT_TRUE(a->Stop());
  EXPECT_TRUE(a->Start());
  EXPECT_TRUE(a->Start());
  // Both calls above succeed, but the counter moves only for the one that really started the
  // collector.
  EXPECT_EQ(Control().starts.load(), 1);
  EXPECT_TRUE(a->GetStatus());
  EXPECT_TRUE(a->Stop());
  EXPECT_FALSE(a->GetStatus());

  // UpdateConfig: "{}" changes nothing, "{" fails with the one shared error, a name key replaces the
  // name but not the message name; wrong kinds fail too.
  a->SetName("first");
  // Snapshot of the whole configuration text. The empty update and the failed one are both
  // compared with it, so a rejected update must not leave a part of itself behind.
  const std::string before = *a->GetConfig();
  EXPECT_TRUE(a->UpdateConfig("", "{}"));
  EXPECT_EQ(*a->GetConfig(), before);
  auto bad = a->UpdateConfig("", "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidConfig));
  EXPECT_EQ(bad.error().Text(), "Invalid configuration provided");
  EXPECT_EQ(*a->GetConfig(), before);
  // This is well-formed JSON, but type holds a string where a number belongs; it gets the same
  // error as text that does not parse.
  EXPECT_EQ(text(a->UpdateConfig("", R"({"type":"x"})")), "Invalid configuration provided");
  EXPECT_TRUE(a->UpdateConfig("", R"({"name":"second"})"));
  EXPECT_EQ(a->GetName(), "second");
  // The name given by SetName stays under dcName, so a rename through the configuration leaves
  // that key behind at "first" while GetName already says "second".
  EXPECT_NE(a->GetConfig()->find(R"("dcName":"first")"), std::string::npos) << *a->GetConfig();

  // ValidateConfig leaves the receiver alone.
  EXPECT_TRUE(a->ValidateConfig(R"({"name":"third"})"));
  EXPECT_EQ(a->GetName(), "second");
  EXPECT_EQ(text(a->ValidateConfig("[")), "Invalid configuration provided");

  // StopDebug without StartDebug succeeds; the hook gets the close call once.
  EXPECT_TRUE(a->StopDebug());
  int closes = 0;
  // Adding the bool counts only the calls that carry the close flag, so two StopDebug calls must
  // still leave closes at 1.
  ASSERT_TRUE(a->StartDebug([&](std::string_view, std::string_view, bool close) { closes += close; }));
  EXPECT_TRUE(a->GetDebugStatus());
  EXPECT_TRUE(a->StopDebug());
  EXPECT_TRUE(a->StopDebug());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(a->GetDebugStatus());

  // The fake offers neither commands nor targets.
  EXPECT_EQ(CapabilityOf<CommandCapability>(*a), nullptr);
  // Target support is split into separate capabilities, each asked for on its own.
  // CollectorWithoutCommandsOrTargets below relies on this fake having none of them.
  EXPECT_EQ(CapabilityOf<TargetCapability>(*a), nullptr);
  EXPECT_EQ(CapabilityOf<TargetEditCapability>(*a), nullptr);
  EXPECT_EQ(CapabilityOf<TargetSwitchCapability>(*a), nullptr);
  EXPECT_EQ(CapabilityOf<TargetRefreshCapability>(*a), nullptr);
}

// The manager hands every maker what its options give its collectors: the publisher.
TEST_F(ManagerTest, MakersReceiveTheDeps) {
  processor::testing::TestDataPath path(std::make_shared<MsgChan>(1));
  std::shared_ptr<processor::Publisher> seen;
  // A copy, so the changed type list and publisher reach only the manager built below and not
  // mgr_.
  ManagerOptions o = mgr_->Options();
  // The maker runs inside NewCollector, so seen stays null until then. It notes the publisher it
  // was handed and returns a plain fake.
  o.types = TypeList{{.number = 12, .name = "serial", .make = [&](const CollectorDeps& deps) -> CollectorPtr {
                        seen = deps.publisher;
                        return std::make_shared<FakeCollector>();
                      }}};
  o.deps.publisher = path.Publishing();
  // Never initialised: making a collector needs only the options, not the store or the table.
  DataCollectors m(o);
  ASSERT_TRUE(m.NewCollector(12));
  // Pointers are compared, so the maker must get the very same publisher object and not another
  // one like it.
  EXPECT_EQ(seen, path.Publishing());
}

// ---- Operations and their fixed texts ----

TEST_F(ManagerTest, OperationsAndTexts) {
  auto& m = *mgr_;
  // This collector and the two below are what the rows run against: a running one of type 12, and
  // a disabled broker and bridge of which only one each may exist.
  auto first = m.AddDataCollector("s1", 12, true, R"({"controller":{"options":{"a":1}}})");
  ASSERT_TRUE(first) << first.error().Text();
  auto broker = m.AddDataCollector("b1", 8, false, "{}");
  ASSERT_TRUE(broker);
  auto bridge = m.AddDataCollector("u1", 16, false, "{}");
  ASSERT_TRUE(bridge);

  struct Case {
    const char* name;
    std::function<std::string()> op;
    std::string want;
  };
  // Filled by the add call in a row and then appended to its text. The last + takes it by
  // reference and reads it only after its left side, which holds the call, has been evaluated, so
  // the new id is what gets appended.
  std::string blocking;
  // An unknown id has two texts: enable, disable, update and the one-argument store callback
  // answer "collector not found", while get, delete, the command operations and the full store
  // method answer "Datacollector not found". Both reach the web UI, so they must not be merged.
  const std::vector<Case> cases = {
      {"same name", [&] { return text(m.AddDataCollector("s1", 12, false, "{}", &blocking)) + " " + blocking; },
       "Name already exists " + *first},
      {"second broker", [&] { return text(m.AddDataCollector("b2", 8, false, "{}", &blocking)) + " " + blocking; },
       "Error adding datacollector - Only one instance of MQTT Broker is supported. " + *broker},
      {"second bridge", [&] { return text(m.AddDataCollector("u2", 16, false, "{}", &blocking)) + " " + blocking; },
       "Error adding datacollector - Only one instance of Qualcomm Arduino Bridge is supported. " + *bridge},
      {"type 3", [&] { return text(m.AddDataCollector("t3", 3, false, "{}")); }, "Invalid type provided"},
      {"type 5", [&] { return text(m.AddDataCollector("t5", 5, false, "{}")); }, "Invalid type provided"},
      {"bad config", [&] { return text(m.AddDataCollector("bad", 12, false, "{")); }, "Invalid configuration provided"},
      {"other update failure",
       [&] {
         // An update failure other than a bad configuration passes through with its own text,
         // unlike start failures, which are mapped to fixed ones.
         Control().Set(&FakeControl::update_error, "boom");
         auto r = text(m.AddDataCollector("bad2", 12, false, "{}"));
         // Cleared within the row, since the injected error would otherwise stay in force for the
         // rows after it.
         Control().Set(&FakeControl::update_error, "");
         return r;
       },
       "boom"},
      {"get unknown", [&] { return text(m.GetDataCollector("nope")); }, "Datacollector not found"},
      {"enable unknown", [&] { return text(m.EnableDataCollector("nope")); }, "collector not found"},
      {"disable unknown", [&] { return text(m.DisableDataCollector("nope")); }, "collector not found"},
      {"update unknown", [&] { return text(m.UpdateDataCollector("nope", "x", 12, true, "{}")); }, "collector not found"},
      {"delete unknown", [&] { return text(m.DelDataCollector("nope")); }, "Datacollector not found"},
      {"command of unknown", [&] { return text(m.GetCommand("nope", "c")); }, "Datacollector not found"},
      {"update to another's name", [&] { return text(m.UpdateDataCollector(*broker, "s1", 8, false, "{}")); },
       "Name already exists"},
      {"update with bad config", [&] { return text(m.UpdateDataCollector(*broker, "b1", 8, false, "{")); },
       "Invalid configuration provided"},
      {"update with empty config", [&] { return text(m.UpdateDataCollector(*broker, "b1", 8, false, "")); },
       "Invalid configuration provided"},
      {"enable enabled", [&] { return text(m.EnableDataCollector(*first)); }, "ok"},
      {"disable disabled", [&] { return text(m.DisableDataCollector(*broker)); }, "ok"},
      {"store callback, unknown id", [&] { return text(m.UpdateDataCollectorStore(std::string("nope"))); },
       "collector not found"},
      {"store method, unknown id", [&] { return text(m.UpdateDataCollectorStore("nope", "n", 12, true, "{}")); },
       "Datacollector not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.name;
  // Every refused add must leave nothing behind, neither in the table nor in the store, so both
  // still hold just the three collectors added at the top.
  EXPECT_EQ(m.ListDataCollectors()->size(), 3u);
  std::vector<DataCollectorRec> all;
  ASSERT_TRUE(Node().All(&all));
  EXPECT_EQ(all.size(), 3u);
}

// Start failures map to fixed texts; the collector stays listed, not enabled, while its record says
// enabled.
TEST_F(ManagerTest, StartErrorMapping) {
  struct Case {
    const char* error;
    const char* when_added;
    const char* when_enabled;
  };
  // Adding and enabling give the same text except for a refused connection: "dial tcp: connection
  // refused" becomes the general "Error starting datacollector" on add, but "Error starting
  // datacollectors - Connection refused" on enable.
  const Case cases[] = {
      {"listen tcp :8100: bind: address already in use", "Error starting datacollector - Port already in use",
       "Error starting datacollector - Port already in use"},
      {"device busy", "Error starting datacollector - Port already in use",
       "Error starting datacollector - Port already in use"},
      {"x509: certificate signed by unknown authority", "Error starting datacollectors - Invalid certificates",
       "Error starting datacollectors - Invalid certificates"},
      {"dial tcp: connection refused", "Error starting datacollector",
       "Error starting datacollectors - Connection refused"},
      {"anything", "Error starting datacollector", "Error starting datacollector"},
  };
  auto& m = *mgr_;
  int n = 0;
  for (const auto& c : cases) {
    Control().Set(&FakeControl::start_error, c.error);
    // Set to true before each add, so that the false read afterwards can only come from the failed
    // start and not from an earlier round.
    configs::SetBool("dapi", "Status", true);
    // Collectors whose start failed stay listed and keep their names taken, so each round needs a
    // new one: c0, c1 and so on. n is already one ahead after this line, hence n - 1 in the search
    // below.
    auto id = m.AddDataCollector("c" + std::to_string(n++), 12, true, "{}");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.when_added);
    EXPECT_FALSE(configs::GetBool("dapi", "Status"));
    // Listed, not enabled; its record says enabled.
    CollectorPtr listed;
    // A failed add returns an error instead of the id, so the collector has to be found by name.
    // The result is kept in a variable so that the list outlives the loop over it.
    auto all = m.ListDataCollectors();
    for (const auto& col : *all) {
      if (col->GetName() == "c" + std::to_string(n - 1)) listed = col;
    }
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->GetStatus());
    EXPECT_TRUE(Stored(listed->GetID()).IsEnable);
    // Enabling again repeats the same start failure, this time through the enabling side of the
    // mapping.
    EXPECT_EQ(text(m.EnableDataCollector(listed->GetID())), c.when_enabled);
    EXPECT_FALSE(listed->GetStatus());
  }
  // The Arduino bridge's own error is returned unchanged when enabling.
  Control().Set(&FakeControl::start_error, "");
  // Added disabled and with the injected error cleared, so the failure below comes from enabling
  // alone.
  auto u = m.AddDataCollector("u", 16, false, "{}");
  ASSERT_TRUE(u);
  Control().Set(&FakeControl::start_error, "router socket missing");
  EXPECT_EQ(text(m.EnableDataCollector(*u)), "router socket missing");
}

TEST_F(ManagerTest, EnableDisableDeleteAndStopFailures) {
  auto& m = *mgr_;
  auto id = m.AddDataCollector("s", 12, false, "{}");
  ASSERT_TRUE(id);
  EXPECT_TRUE(m.EnableDataCollector(*id));
  EXPECT_TRUE(Stored(*id).IsEnable);
  EXPECT_TRUE(configs::GetBool("dapi", "Status"));

  Control().Set(&FakeControl::stop_error, "stuck");
  EXPECT_EQ(text(m.DisableDataCollector(*id)), "Error stopping datacollector");
  // A failed stop leaves the collector running while its record is already disabled; the stored
  // flag is not rolled back. It is the mirror image of a failed start, where the record says
  // enabled and the collector is not.
  EXPECT_TRUE((*m.GetDataCollector(*id))->GetStatus());
  EXPECT_FALSE(Stored(*id).IsEnable);  // the record stays disabled
  // Delete passes on the collector's own error behind a prefix, where disable replaces it with a
  // fixed text. The collector also stays in the table, so the delete can be tried again once it
  // stops.
  EXPECT_EQ(text(m.DelDataCollector(*id)), "stopping collector failed: stuck");
  EXPECT_TRUE(m.GetDataCollector(*id));

  Control().Set(&FakeControl::stop_error, "");
  // The counter and the certificate folder below are made by hand so that there is something to
  // clean up; without them the checks after the delete would pass even if it removed neither.
  memlogger::NewCounter("Data Collectors/s", "E", "Errors");
  fs::create_directories(m.CertificateDir(12, *id));
  EXPECT_TRUE(m.DelDataCollector(*id));
  EXPECT_EQ(text(m.GetDataCollector(*id)), "Datacollector not found");
  EXPECT_FALSE(Node().Get<DataCollectorRec>(*id));
  EXPECT_FALSE(fs::exists(m.CertificateDir(12, *id)));
  EXPECT_EQ(memlogger::Default()->GetAllSignatures(), "[]");
}

TEST_F(ManagerTest, AddKeepsIdentityAndStoresTypesThirteenDisabled) {
  auto& m = *mgr_;
  // An exported configuration carries an id, name, type and enabled flag of its own, all different
  // from what the call below passes. The call's name, type and flag must win (mine, 12, true), and
  // the id must be the new one.
  const std::string exported = R"({"id":"aaaaaaaaaaaaaaaaaaaa","name":"other","type":6,"isEnabled":false,"controller":{}})";
  auto id = m.AddDataCollector("mine", 12, true, exported);
  ASSERT_TRUE(id);
  auto c = *m.GetDataCollector(*id);
  EXPECT_EQ(c->GetID(), *id);
  EXPECT_EQ(c->GetName(), "mine");
  EXPECT_EQ(c->GetType(), 12);
  EXPECT_TRUE(c->GetStatus());
  DataCollectorRec rec = Stored(*id);
  EXPECT_EQ(rec.Name, "mine");
  EXPECT_EQ(rec.Config, exported);  // stored as received until the first re-save

  Control().starts = 0;
  auto client = m.AddDataCollector("client", 13, true, "{}");
  ASSERT_TRUE(client);
  // The counter was reset after the first add, so 0 shows that a collector of type 13 is not
  // started even when added with enabled true. Its record is stored disabled as well.
  EXPECT_EQ(Control().starts.load(), 0);
  EXPECT_FALSE((*m.GetDataCollector(*client))->GetStatus());
  EXPECT_FALSE(Stored(*client).IsEnable);

  // Updating re-saves GetConfig; the running collector is not restarted; name and type stay.
  Control().starts = 0;
  // The arguments say type 6 and disabled, and the JSON says type 6 too; none of it counts. The
  // collector stays type 12 and running, and only its options change.
  ASSERT_TRUE(m.UpdateDataCollector(*id, "mine", 6, false, R"({"type":6,"controller":{"options":{"x":2}}})"));
  EXPECT_EQ(Control().starts.load(), 0);
  EXPECT_TRUE(c->GetStatus());
  EXPECT_EQ(c->GetType(), 12);
  rec = Stored(*id);
  // The raw text stored by the add is gone now: the record holds what the live collector reports
  // as its configuration.
  EXPECT_EQ(rec.Config, *c->GetConfig());
  EXPECT_EQ(rec.Type, 12);
  EXPECT_TRUE(rec.IsEnable);

  // The store method writes enabled false too.
  ASSERT_TRUE(m.UpdateDataCollectorStore(*id, "mine", 12, false, "{}"));
  // The update above was given false as well and left the record enabled; the store method takes
  // the flag as it is passed.
  EXPECT_FALSE(Stored(*id).IsEnable);
  // Names are exact.
  EXPECT_TRUE(m.AddDataCollector("MINE", 12, false, "{}"));
}

// ---- Start-up ----

TEST_F(ManagerTest, LoadSkipsUnreadableAndUnknownRecords) {
  auto& m = *mgr_;
  auto good = m.AddDataCollector("good", 12, true, "{}");
  auto failing = m.AddDataCollector("failing", 6, true, "{}");
  ASSERT_TRUE(good && failing);
  // This record and the next are written straight into the store, because AddDataCollector would
  // refuse both the text "{" and type 3.
  DataCollectorRec bad{"00000000000000000001", "badjson", 12, true, "{"};
  DataCollectorRec type3{"00000000000000000002", "old", 3, true, "{}"};
  // Despite its name this record is loaded. It is merely disabled, so it must be listed but not
  // started.
  DataCollectorRec ignored{"00000000000000000003", "ignored", 12, false, "{}"};
  ASSERT_TRUE(Node().Save(bad));
  ASSERT_TRUE(Node().Save(type3));
  ASSERT_TRUE(Node().Save(ignored));
  // Stopped before the counters are reset, so that its collectors do not add to the stops counted
  // at the end.
  m.Stop();

  // Every start fails: the collectors stay listed, not enabled, and their records enabled.
  Control().Reset();
  // The wording Windows uses when an address is already in use.
  Control().Set(&FakeControl::start_error, "Only one usage of each socket address");
  auto again = std::make_shared<DataCollectors>(m.Options());
  // Start-up succeeds although each start fails and two records cannot be made into collectors;
  // those failures are only logged.
  ASSERT_TRUE(again->Initialize(false));
  // Comparing the whole map also proves that "badjson" and "old" are missing, since a listed one
  // would show up as an extra key.
  std::map<std::string, bool> listed;
  auto all = again->ListDataCollectors();
  for (const auto& c : *all) listed[c->GetName()] = c->GetStatus();
  EXPECT_EQ(listed, (std::map<std::string, bool>{{"failing", false}, {"good", false}, {"ignored", false}}));
  EXPECT_TRUE(Stored(*failing).IsEnable);
  EXPECT_TRUE(Stored(bad.ID).IsEnable);  // still stored
  std::string blocking;
  // The record "old" has no collector in the table, yet its name is taken: the name check looks at
  // the stored records, and the id it reports is that of the record that was skipped.
  EXPECT_EQ(text(again->AddDataCollector("old", 12, false, "{}", &blocking)), "Name already exists");
  EXPECT_EQ(blocking, type3.ID);
  EXPECT_EQ(text(again->AddDataCollector("badjson", 12, false, "{}")), "Name already exists");

  // Now without the failure: the enabled ones run, with their stored ids.
  Control().Reset();
  // None of this manager's collectors ever started, so stopping it after the reset leaves the stop
  // count at 0.
  again->Stop();
  auto third = std::make_shared<DataCollectors>(m.Options());
  ASSERT_TRUE(third->Initialize(false));
  EXPECT_TRUE((*third->GetDataCollector(*good))->GetStatus());
  EXPECT_TRUE((*third->GetDataCollector(*failing))->GetStatus());
  EXPECT_FALSE((*third->GetDataCollector(ignored.ID))->GetStatus());
  // Five records are stored but only "good" and "failing" are both usable and enabled, hence 2
  // starts, and 2 stops once the manager is stopped.
  EXPECT_EQ(Control().starts.load(), 2);
  third->Stop();
  EXPECT_EQ(Control().stops.load(), 2);
  EXPECT_TRUE(configs::GetBool("customDC", "isProcessCleared"));
}

TEST_F(ManagerTest, UpgradeOfMQTTBrokerRecords) {
  struct Case {
    const char* recorded;
    bool upgraded;
  };
  // The recorded version must match exactly: 1.9.60 begins with 1.9.6 and still must not trigger
  // the upgrade.
  for (const Case& c : {Case{"1.9.6", true}, Case{"1.9.5", false}, Case{"1.9.60", false}}) {
    // The existing manager picks this up without being rebuilt, because recorded_version is a
    // function it calls and not a string it keeps.
    recorded_ = c.recorded;
    DataCollectorRec rec{"0000000000000000000" + std::string(1, 'a'), "broker", 8, false,
                         R"({"controller":{"options":{"port":"1883"}}})"};
    ASSERT_TRUE(Node().Save(rec));
    DataCollectorRec out = mgr_->upgrade(rec);
    // Read from the store and not from the returned record, so the upgrade must write its result
    // back as well as return it.
    auto doc = platform::json::Decode(Stored(rec.ID).Config);
    ASSERT_TRUE(doc);
    const base::Value* flag = platform::json::Lookup(*doc, "controller.options.isHost");
    // The key must be present, a boolean and true. For versions that are not upgraded the lookup
    // gives null, and the order of the tests keeps that from being dereferenced.
    EXPECT_EQ(flag != nullptr && flag->IsBool() && flag->AsBool(), c.upgraded) << c.recorded;
    EXPECT_EQ(out.Config != rec.Config, c.upgraded) << c.recorded;
    // Other types are never changed.
    DataCollectorRec serial = rec;
    serial.Type = 12;
    // Same id and configuration as the broker but of type 12, so even version 1.9.6 must leave it
    // as it was.
    EXPECT_EQ(mgr_->upgrade(serial).Config, rec.Config);
    ASSERT_TRUE(Node().Delete<DataCollectorRec>(rec.ID));
  }
}

TEST_F(ManagerTest, FirstRunWithoutHTTPListenerTypeAddsNothing) {
  std::vector<TypeDescription> others;
  for (const TypeDescription& d : types_.All()) {
    // Leaves out the types marked as the settings' listener, so a first run has nothing to make
    // the default listener from.
    if (!d.settings_listener) others.push_back(d);
  }
  ManagerOptions o = mgr_->Options();
  o.types = TypeList(std::move(others));
  auto without = std::make_shared<DataCollectors>(o);
  ASSERT_TRUE(without->Initialize(true));
  EXPECT_TRUE(without->ListDataCollectors()->empty());
  without->Stop();
  // With the type, the first run makes the default listener from the template, enabled.
  ASSERT_TRUE(mgr_->Initialize(true));
  auto rec = mgr_->GetDataCollectorRecByName("DefaultHTTPListener");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->IsEnable);
  EXPECT_EQ(rec->Config,
            R"({"controller":{"type":4,"status":true,"options":{"addr":"Any","port":"8100","readTimeout":10,"tls":false,"writeTimeout":10,"connTimeout":10,"maxRetries":3,"isPersistent":true,"copyBufSize":1024},"cmdTimeout":0}})");
  EXPECT_EQ(mgr_->GetDefaultDataAPIPort(), "8100");
  // A later start keeps it while the settings do not ask for a new one.
  ASSERT_TRUE(mgr_->Initialize(false));
  EXPECT_EQ(mgr_->GetDataCollectorRecByName("DefaultHTTPListener")->ID, rec->ID);
  // Asks for the listener to be made again from the settings at the next start.
  configs::SetBool("dapi", "IsConfigFromFile", true);
  // The first run made the listener enabled, so disabling it here shows that the replacement comes
  // back disabled, although under a new id.
  ASSERT_TRUE(mgr_->DisableDataCollector(rec->ID));
  ASSERT_TRUE(mgr_->Initialize(false));
  auto replaced = mgr_->GetDataCollectorRecByName("DefaultHTTPListener");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->ID, rec->ID);
  EXPECT_FALSE(replaced->IsEnable);
  // The new listener takes the place of the old one; two here would mean the old record was kept
  // beside it.
  EXPECT_EQ(mgr_->ListDataCollectors()->size(), 1u);
}

// Re-made from the configuration file at every start, the default listener keeps what was set through the
// API (its key above all, or posts without one would be taken again) and takes the file's address.
TEST_F(ManagerTest, RemadeDefaultListenerKeepsItsKeyAndRoutes) {
  ASSERT_TRUE(mgr_->Initialize(true));
  auto rec = mgr_->GetDataCollectorRecByName("DefaultHTTPListener");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(mgr_->UpdateDataCollector(
      rec->ID, rec->Name, 4, true,
      R"({"controller":{"options":{"port":"8100","key":"k3y","routes":[{"path":"/r","decoder":"d"}]}}})"));
  configs::SetBool("dapi", "IsConfigFromFile", true);
  // Differs from the 8100 set through the update above, so the check on the port shows that the
  // settings win there, while the key and the routes can only come from the old record.
  configs::SetString("dapi", "Port", "9100");
  // The second round re-makes a listener that was itself re-made, so the key and the routes must
  // survive each start and not just the first.
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(mgr_->Initialize(false));
    auto remade = mgr_->GetDataCollectorRecByName("DefaultHTTPListener");
    ASSERT_TRUE(remade);
    auto cfg = platform::json::Decode(remade->Config);
    ASSERT_TRUE(cfg) << remade->Config;
    const auto at = [&](std::string_view path) {
      const base::Value* v = platform::json::Lookup(*cfg, path);
      // Values are compared as JSON text, which is why the expected strings keep their quotes; a
      // missing key reads "absent" instead of crashing the test.
      return v ? *platform::json::Encode(*v) : std::string("absent");
    };
    EXPECT_EQ(at("controller.options.key"), R"("k3y")") << start;
    EXPECT_EQ(at("controller.options.port"), R"("9100")") << start;
    // The route was sent with path before decoder and comes back with decoder first, so the
    // expected text follows the encoder's order of keys.
    EXPECT_EQ(at("controller.options.routes"), R"([{"decoder":"d","path":"/r"}])") << start;
  }
}

TEST_F(ManagerTest, ArduinoBridgeOnTheUnoQProduct) {
  auto unoq = MakeManager("TR-VAXOONE-UNOQ");
  auto rec = unoq->GetDataCollectorRecByName("Qualcomm Arduino Bridge");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Type, 16);
  // The bridge is enabled on a task of its own, after Initialize has returned.
  Eventually([&] {
    // The record is fetched anew on each poll, because the background task changes the stored one
    // and not this copy; the last one fetched serves the checks below.
    rec = unoq->GetDataCollectorRecByName("Qualcomm Arduino Bridge");
    return rec->IsEnable;
  });
  EXPECT_TRUE(rec->IsEnable);
  EXPECT_EQ(rec->Config, R"({"controller":{"options":{"devID":"UNO-Q","socketPath":"/var/run/arduino-router.sock"}}})");
  unoq->Stop();
  auto again = MakeManager("TR-VAXOONE-UNOQ");
  // The second manager finds the bridge stored by the first and must not add the product default
  // again.
  EXPECT_EQ(again->ListDataCollectors()->size(), 1u);
  again->Stop();
}

// A bridge that dials for seconds without a router must not hold up the start sequence, nor the stop
// sequence while it is still dialling.
TEST_F(ManagerTest, ArduinoBridgeStartsOffTheStartSequence) {
  auto unoq = MakeManager("TR-VAXOONE-UNOQ");
  auto rec = unoq->GetDataCollectorRecByName("Qualcomm Arduino Bridge");
  ASSERT_TRUE(rec);
  // Stop ends start-up tasks that are still running, so the start is awaited first; the second
  // manager below needs the bridge stored as enabled.
  Eventually([] { return Control().starts != 0; });
  unoq->Stop();

  Control().Reset();
  // Must be set before the manager is made: the fake's start then blocks on its task, and were it
  // run by the start sequence itself, the next line would not return.
  Control().hold_start = true;
  auto again = MakeManager("TR-VAXOONE-UNOQ");  // the stored, enabled bridge is started at load
  EXPECT_EQ(Control().starts, 0);                 // Initialize returned while the start was held
  // The bridge is in the table already while its start is still held, so the REST handlers can
  // find it.
  auto c = again->GetDataCollector(rec->ID);
  ASSERT_TRUE(c);
  Control().hold_start = false;
  Eventually([] { return Control().starts != 0; });
  // A stored bridge is also a default of this product; exactly one start shows that it is not
  // started once for each reason.
  EXPECT_EQ(Control().starts, 1);
  EXPECT_TRUE((*c)->GetStatus());

  // A start that fails is logged and leaves the bridge not enabled in memory; the record stays enabled.
  again->Stop();
  Control().Reset();
  Control().Set(&FakeControl::start_error, "Failed to connect to Arduino bridge");
  auto third = MakeManager("TR-VAXOONE-UNOQ");
  auto c3 = third->GetDataCollector(rec->ID);
  ASSERT_TRUE(c3);
  Eventually([&] { return !(*c3)->GetStatus(); });
  EXPECT_FALSE((*c3)->GetStatus());
  EXPECT_TRUE(Stored(rec->ID).IsEnable);
  third->Stop();
}

// ---- Status ----

TEST_F(ManagerTest, GlobalStatusRows) {
  auto& m = *mgr_;
  ASSERT_TRUE(m.AddDataCollector("broker", 8, false,
                                 R"({"controller":{"options":{"isHost":true,"host":"0.0.0.0","port":"1883","isTls":false,"tlsPort":"8883","isWS":true,"wsHost":"","wsPort":"8080"}}})"));
  ASSERT_TRUE(m.AddDataCollector("http", 4, true, R"({"controller":{"options":{"addr":"0.0.0.0","port":"9000"}}})"));
  ASSERT_TRUE(m.AddDataCollector("any", 4, false, R"({"controller":{"options":{"addr":"Any","port":"9001"}}})"));
  ASSERT_TRUE(m.AddDataCollector("csv", 6, false, R"({"controller":{"options":{"addr":"","port":"7000"}}})"));
  ASSERT_TRUE(m.AddDataCollector("serial", 12, true, R"({"controller":{"options":{"port":"/dev/ttyS0"}}})"));
  // Keyed by name, because the order of the rows is not part of the check.
  std::map<std::string, types::ServiceStatus> rows;
  for (auto& r : m.GetGlobalStatus()) rows[r.Name] = r;
  // Five collectors were added, but the serial one listens on no address and gets no row. Disabled
  // ones do get theirs.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["broker"].Info, "mqtt://:1883");  // the fake's listener address, from its options
  EXPECT_EQ(rows["broker"].Details.at("Type"), "mqttBroker");
  EXPECT_EQ(rows["http"].Info, "http://0.0.0.0:9000");
  EXPECT_TRUE(rows["http"].Enabled && rows["http"].Running);
  EXPECT_EQ(rows["http"].Health, "Healthy");
  EXPECT_EQ(rows["any"].Info, "http://Any:9001");
  EXPECT_EQ(rows["csv"].Info, ":7000");
  // No default listener by that name: the first port met.
  const std::string port = m.GetDefaultDataAPIPort();
  // The table is ordered by id and ids are new in each run, so either HTTP listener may come
  // first. The disabled one counts too, since only its port is asked for.
  EXPECT_TRUE(port == "9000" || port == "9001") << port;
}

// ---- Targets, commands, debug ----

// A collector without commands or targets answers every such operation as a success with an empty
// result, and the operations that change a collector still re-save it.
TEST_F(ManagerTest, CollectorWithoutCommandsOrTargets) {
  auto& m = *mgr_;
  auto id = m.AddDataCollector("s", 12, false, "{\"controller\":{}}");
  ASSERT_TRUE(id);
  auto list = [](const Result<std::vector<std::string>>& r) {
    return r ? "[" + std::to_string(r->size()) + "]" : r.error().Text();
  };
  // The leading "=" tells an empty successful value, shown as "=", from an error text.
  auto value = [](const Result<std::string>& r) { return r ? "=" + *r : r.error().Text(); };
  struct Case {
    const char* name;
    std::function<std::string()> op;
    std::string want;
    // Whether the manager must write the record back after passing the call on to the collector.
    bool resaves;
  };
  // The rows with false are the get and list operations and ClearTargets, which succeeds without a
  // re-save, unlike the other target operations that change something.
  const Case cases[] = {
      {"AddCommand", [&] { return value(m.AddCommand(*id, "{}")); }, "=", true},
      {"DelCommand", [&] { return text(m.DelCommand(*id, "c")); }, "ok", true},
      {"GetCommand", [&] { return value(m.GetCommand(*id, "c")); }, "=", false},
      {"UpdateCommand", [&] { return text(m.UpdateCommand(*id, "c", "{}")); }, "ok", true},
      {"ListCommands", [&] { return list(m.ListCommands(*id)); }, "[0]", false},
      {"EnableCommand", [&] { return text(m.EnableCommand(*id, "unknown")); }, "ok", true},
      {"DisableCommand", [&] { return text(m.DisableCommand(*id, "unknown")); }, "ok", true},
      {"AddTarget", [&] { return value(m.AddTarget(*id, true, "t", "{}")); }, "=", true},
      {"DelTarget", [&] { return text(m.DelTarget(*id, "t")); }, "ok", true},
      {"GetTarget", [&] { return value(m.GetTarget(*id, "t")); }, "=", false},
      {"UpdateTarget", [&] { return text(m.UpdateTarget(*id, "t", true, "t", "{}")); }, "ok", true},
      {"ListTargets", [&] { return list(m.ListTargets(*id)); }, "[0]", false},
      {"ClearTargets", [&] { return text(m.ClearTargets(*id)); }, "ok", false},
      {"EnableTarget", [&] { return text(m.EnableTarget(*id, "t")); }, "ok", true},
      {"DisableTarget", [&] { return text(m.DisableTarget(*id, "t")); }, "ok", true},
  };
  for (const auto& c : cases) {
    // A marker in the stored record shows whether the operation wrote it again.
    auto rec = Stored(*id);
    rec.Config = "marker";
    ASSERT_TRUE(Node().Save(rec));
    EXPECT_EQ(c.op(), c.want) << c.name;
    const std::string stored = Stored(*id).Config;
    if (c.resaves) {
      // A re-save takes the configuration from the live collector, which never saw the marker, so
      // the marker is gone from the record.
      EXPECT_EQ(stored, *(*m.GetDataCollector(*id))->GetConfig()) << c.name;
    } else {
      EXPECT_EQ(stored, "marker") << c.name;
    }
  }
  EXPECT_EQ(text(m.ListTargets("nope")), "Datacollector not found");
}

TEST_F(ManagerTest, DebugCapture) {
  auto& m = *mgr_;
  // The slash would make a nested path, so the folder is a_b, while the name written in each line
  // stays "a/b".
  auto id = m.AddDataCollector("a/b", 12, false, "{}");
  ASSERT_TRUE(id);
  ASSERT_TRUE(m.StartDebug(*id));
  EXPECT_TRUE(m.GetDebug(*id));
  EXPECT_FALSE(m.GetDebug("nope"));
  // The concrete fake is needed for Emit, which plays a collector sending debug output.
  auto fake = std::dynamic_pointer_cast<FakeCollector>(*m.GetDataCollector(*id));
  // Concurrent callers: every line arrives whole.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Four threads write 50 lines each, 200 in all. A message is one letter repeated 200 times,
      // a different letter for each thread, and the odd rounds carry an error text.
      for (int i = 0; i < 50; ++i) fake->Emit(std::string(200, static_cast<char>('a' + t)), i % 2 ? "err" : "");
    });
  }
  for (auto& w : writers) w.join();
  // Sent after the threads have been joined, so this line without message or error is surely the
  // last one, number 201.
  fake->Emit("", "");
  ASSERT_TRUE(m.StopDebug(*id));
  EXPECT_FALSE(m.GetDebug(*id));
  fake->Emit("after", "");  // not written

  std::ifstream in(fs::path(dir_) / "debug" / "datacollectors" / "a_b" / "debug.log");
  ASSERT_TRUE(in);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto v = platform::json::Decode(line);
    ASSERT_TRUE(v) << line;
    const auto& map = *v->IfMap();
    EXPECT_EQ(map.at("id").AsString(), *id);
    EXPECT_EQ(map.at("name").AsString(), "a/b");
    ++n;
    // The first 200 lines are those of the threads, in no fixed order; only the last one lacks a
    // message.
    if (n <= 200) {
      const std::string& msg = map.at("msg").AsString();
      // Each message must consist of its own first letter alone, so a piece of another thread's
      // line or a lost character shows up here.
      EXPECT_EQ(msg, std::string(200, msg[0])) << "a line mixed with another";
      // An empty error leaves the key out instead of writing an empty string.
      if (map.count("error")) {
        EXPECT_EQ(map.at("error").AsString(), "err");
      }
    } else {
      EXPECT_EQ(map.size(), 3u) << line;  // ts, id and name only
    }
  }
  // 4 * 50 + 1; the line emitted after StopDebug would have made it 202.
  EXPECT_EQ(n, 201);

  // Names that make no folder.
  for (const char* name : {".", ".."}) {
    // Such a name is accepted for a collector; only the debug capture refuses it, since it has no
    // folder name.
    auto c = m.AddDataCollector(name, 12, false, "{}");
    ASSERT_TRUE(c);
    EXPECT_EQ(text(m.StartDebug(*c)), "Error creating directory for debug file") << name;
  }
}

// ---- Left-over plug-in processes ----

class FakeProcesses final : public platform::proc::Lister {
 public:
  std::vector<platform::proc::ProcessInfo> procs;
  std::vector<int> killed;
  base::Result<std::vector<int>> Pids() override {
    std::vector<int> out;
    for (const auto& p : procs) out.push_back(p.pid);
    return out;
  }
  base::Result<platform::proc::ProcessInfo> Info(int pid) override {
    for (const auto& p : procs) {
      if (p.pid == pid) return p;
    }
    // Reached for a process that is not in the list, such as the parent 99 of the orphan below.
    return base::Fail("no such process");
  }
  base::Status Signal(int pid, int sig) override {
    EXPECT_EQ(sig, 9);
    // Only noted: the list stays as it is, so a killed process would still be found by later
    // lookups.
    killed.push_back(pid);
    return base::Ok();
  }
  // This path and the user id below decide which processes count as ours.
  base::Result<std::string> SelfExe() override { return std::string("/opt/vaxo/vaxo"); }
  uint32_t SelfUID() override { return 1000; }
};

TEST_F(ManagerTest, ClearChildProcessesKillsOnlyOurChildren) {
  auto procs = std::make_shared<FakeProcesses>();
  // The fields are pid, parent pid, short name, executable path and user id. A process is killed
  // when its parent runs our file as our user and it is not a copy of the program itself: 11
  // qualifies through 10, while 21 does not, because its parent 20 shares only the short name.
  procs->procs = {
      {1, 0, "systemd", "/sbin/init", 0},
      {10, 1, "vaxo", "/opt/vaxo/vaxo", 1000},          // an earlier run of the program
      {11, 10, "plugin", "/opt/vaxo/plugins/p", 1000},  // its plug-in: killed
      {12, 10, "vaxo", "/opt/vaxo/vaxo", 1000},         // a copy of the program: kept
      {13, 10, "root-owned", "", 0},                    // another user's: kept
      {20, 1, "vaxo", "/tmp/evil/vaxo", 1000},          // same short name, other file
      {21, 20, "victim", "/usr/bin/sleep", 1000},       // kept
      {30, 1, "vaxo", "/opt/vaxo/vaxo", 1001},          // our file, other user
      {31, 30, "theirs", "/usr/bin/x", 1001},           // kept
      {40, 99, "orphan", "/usr/bin/y", 1000},           // unknown parent: kept
  };
  ManagerOptions o = mgr_->Options();
  o.processes = procs;
  DataCollectors m(o);
  m.ClearChildProcesses();
  // Comparing the whole list also rules out a second signal to the same process.
  EXPECT_EQ(procs->killed, std::vector<int>{11});
}

// The stored collector's names, order and kinds.
TEST(CollectorRecord, StoredForm) {
  DataCollectorRec r{"c1", "tcp", 4, true, "{}"};
  // Existing databases hold records in this form, so the key names must not change. Config is kept
  // as a string of JSON text and not as a nested object, which lets the store hold even a
  // configuration that does not parse.
  EXPECT_EQ(platform::kvdb::EncodeValue(platform::kvdb::Codec::JSON, r),
            R"({"ID":"c1","Name":"tcp","Type":4,"IsEnable":true,"Config":"{}"})");
}

}  // namespace
}  // namespace vaxo::datacollectors::testing
