/*
 * Runs the collector against an in-process router on a Unix socket in a temporary directory, so
 * dialling, registration and notifications pass through the real connection code. A notification
 * sent by the fake router comes out either as a message on the fixture's queue or as an event in
 * the process-wide inspector, and the tests wait on those two places. Dial pauses run on a fake
 * clock that a test must advance itself. The router has to be listening before a start that is
 * meant to succeed. The last tests cover failed dials, refused registrations, a stop during
 * dialling and a router that hangs up.
 */
#include "datacollectors/arduinounoq/arduinounoq.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>

#include "datacollectors/arduinounoq/test_support.h"
#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {
namespace {

using testing::Eventually;

// A router on a Unix socket: answers "$/register" (true, or an error for the refused names), records the
// names, and sends the notifications a test asks for.
class FakeRouter {
 public:
  // Binding and listening finish inside the constructor, so a client may dial as soon as it
  // returns, even if the accepting thread has not run yet.
  FakeRouter(const std::string& path, std::set<std::string> refused) : refused_(std::move(refused)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    accept_ = std::async(std::launch::async, [this] {
      // One connection is accepted per router. A test that needs a second connection needs a
      // second FakeRouter.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto s = NewSocketStream(c);
      auto conn = Connection::New(s, s);
      conn->OnRequest([this](const std::string& method, const ValueList& params, const ResponseSender& respond) {
        const std::string name = params.empty() ? "" : platform::text::V(params[0]);
        {
          // Requests run on the connection's worker threads while the test thread reads the names,
          // hence the lock. The order is still that of registration, because Client::Register
          // waits for each answer before sending the next name.
          std::lock_guard lock(mu_);
          registered_.push_back(name);
        }
        if (method == "$/register" && !refused_.contains(name)) {
          (void)respond(Value(true), Value());
        } else {
          (void)respond(Value(), Value(ValueList{Value(1), Value("refused")}));
        }
      });
      {
        // Published after the request handler is set and before Run, so Conn() hands out a
        // connection that is ready to use.
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      (void)conn->Run();
    });
  }
  // The shutdown ends an accept4 still waiting for a client, and closing the connection ends Run.
  // The accepting task must be finished before the descriptor is closed, or accept4 could be using
  // a number that has been given to another file.
  ~FakeRouter() {
    ::shutdown(fd_, SHUT_RDWR);
    if (auto c = Conn()) (void)c->Close();
    accept_.wait();
    ::close(fd_);
  }
  std::shared_ptr<Connection> Conn() {
    std::lock_guard lock(mu_);
    return conn_;
  }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  void Notify(const std::string& method, ValueList params) { ASSERT_TRUE(Conn()->Notify(method, std::move(params))); }

 private:
  int fd_ = -1;
  std::set<std::string> refused_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  std::vector<std::string> registered_;
  std::future<void> accept_;
};

// Every event the process's inspector holds.
std::vector<datainspector::Event> AllEvents() {
  std::vector<datainspector::Event> out;
  for (const auto& s : datainspector::Default().List()) {
    // Get can come back empty for a listed id, and such an entry is skipped.
    if (auto e = datainspector::Default().Get(s.ID)) out.push_back(std::move(*e));
  }
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The inspector and the flags are shared by the whole process, so events left by an earlier test
  // are cleared here. Otherwise the exact counts below would be wrong.
  void SetUp() override {
    sock_ = dir_ + "/router.sock";
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(16);
    datainspector::Default().Clear();
    datainspector::Default().SetEnabled(true);
  }
  void TearDown() override {
    datainspector::Default().SetEnabled(false);
    // The bridge goes first, which closes its client and waits for its handlers. Only then is the
    // queue drained, so nothing can be added behind the loop.
    bridge_.reset();
    router_.reset();
    while (queue_->TryReceive()) {
    }
  }

  // The options text is spliced in as raw JSON: {"devID":""} becomes
  // {"controller":{"options":{"devID":""}}}. The bridge is configured but not started, and a
  // caller that stores it in bridge_ has it released in TearDown.
  std::shared_ptr<ARDUINOUNOQ> Bridge(const std::string& options, Timing timing = {}) {
    auto b = std::make_shared<ARDUINOUNOQ>(CollectorDeps{.publisher = path_.PublisherOn(queue_)}, clock_, timing);
    b->Init(16);
    b->SetName("bridge");
    EXPECT_TRUE(b->UpdateConfig("", R"({"controller":{"options":)" + options + "}}"));
    return b;
  }
  void StartWithRouter(std::set<std::string> refused = {}) {
    // The router listens before Start dials, so the first attempt can connect and nobody has to
    // advance the fake clock.
    router_ = std::make_unique<FakeRouter>(sock_, std::move(refused));
    bridge_ = Bridge(R"({"devID":"UNO-Q","socketPath":")" + sock_ + R"("})");
    auto st = bridge_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The inspector's newest event with this status, waiting up to 5 s for one.
  std::optional<datainspector::Event> InspectorEvent(std::string_view status, std::string_view message) {
    std::optional<datainspector::Event> found;
    Eventually([&] {
      for (const auto& e : AllEvents()) {
        // A later match overwrites an earlier one, so the last match in List order is returned.
        if (e.Status == status && e.Message == message) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  // Declared before dir_, which is initialised from its path, and therefore destroyed after the
  // bridge and the router that use the socket inside it.
  platform::testing::TempDir tmp_{"unoq"};
  std::string dir_ = tmp_.Path();
  std::string sock_;
  chan::FakeClock clock_;
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the readings go through.
  datacollectors::processor::testing::TestDataPath path_;
  std::unique_ptr<FakeRouter> router_;
  std::shared_ptr<ARDUINOUNOQ> bridge_;
};

// Each case sends one notification and waits for its message before the next, because handlers run
// concurrently and two messages in flight could arrive in either order.
TEST_F(BridgeTest, MetricsNotificationsBecomeMessages) {
  StartWithRouter();
  EXPECT_EQ(router_->Registered(),
            (std::vector<std::string>{"tr/v1/metrics", "tr/v1/log/info", "tr/v1/log/warning", "tr/v1/log/error"}));
  // A device_id member names the device in place of the configured devID and is taken out of the
  // data, so this map leaves only temp:21.5.
  base::ValueMap node7{{"temp", Value(21.5)}, {"device_id", Value("node7")}};
  base::ValueMap num42{{"temp", Value(1)}, {"device_id", Value(42)}};
  // Unlike device_id, a timestamp member stays in the data and does not set the message's time.
  base::ValueMap stamped{{"timestamp", Value(5)}, {"v", Value(1)}};
  struct Case {
    const char* name;
    ValueList params;
    const char* device;
    const char* data;  // the data map's default text
  };
  const Case cases[] = {
      {"map with device_id text", {Value(node7)}, "node7", "map[temp:21.5]"},
      {"device_id as a number", {Value(num42)}, "42", "map[temp:1]"},
      {"JSON text", {Value(R"({"a":1})")}, "UNO-Q", "map[a:1]"},
      {"text plus a second param", {Value("hello"), Value(5)}, "UNO-Q", "map[p0:hello]"},
      {"non-map params", {Value(true), Value(3)}, "UNO-Q", "map[p0:true p1:3]"},
      {"a timestamp member is data", {Value(stamped)}, "UNO-Q", "map[timestamp:5 v:1]"},
  };
  for (const Case& c : cases) {
    // Taken before sending, as a lower bound for the Timestamp check. In the stamped case the
    // value 5 from the payload must not end up there.
    const base::Time before = base::Time::NowUTC();
    router_->Notify("tr/v1/metrics", c.params);
    auto m = queue_->ReceiveFor(base::Duration::Seconds(5));
    ASSERT_TRUE(m) << c.name;
    msg::MsgPtr got = std::move(*m);
    EXPECT_EQ(got->SrcID, msg::kSrcUnoQ) << c.name;
    EXPECT_EQ(got->DstID, msg::kDstDataPath) << c.name;
    EXPECT_EQ(got->CtxMap.at("DeviceID").AsString(), c.device) << c.name;
    EXPECT_EQ(got->CtxMap.at("DataCollectorName").AsString(), "bridge") << c.name;
    EXPECT_EQ(got->CtxMap.at("Method").AsString(), "tr/v1/metrics") << c.name;
    ASSERT_TRUE(got->CtxMap.at("Timestamp").IsTime()) << c.name;
    EXPECT_FALSE(got->CtxMap.at("Timestamp").AsTime().Before(before)) << c.name;  // the time of receipt
    base::ValueMap data(got->DataMap.begin(), got->DataMap.end());
    EXPECT_EQ(platform::text::V(Value(data)), c.data) << c.name;
    // A number parsed from JSON text is a float, but 1 prints the same as an integer or a float,
    // so the text comparison above cannot show it.
    if (std::string(c.name) == "JSON text") {
      EXPECT_TRUE(got->DataMap.at("a").IsFloat());
    }
    msg::PutMsg(std::move(got));
  }
  // Nothing usable: no message, a warning in the inspector.
  router_->Notify("tr/v1/metrics", {Value("null")});
  router_->Notify("tr/v1/metrics", {});
  // Waiting for both warnings proves that both notifications have been handled. Without that, the
  // empty queue checked afterwards could just mean that they had not arrived yet.
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& e : AllEvents()) {
      n += e.Status == "warning" && e.Message == "no metrics extracted from notification params" && e.Source == "arduino";
    }
    return n == 2;
  }));
  EXPECT_FALSE(queue_->TryReceive());
}

TEST_F(BridgeTest, LogNotificationsAreLoggedAndInspected) {
  StartWithRouter();
  // The tag goes in brackets before the text, giving "[bat] low battery", while the whole map is
  // kept as the raw payload in JSON.
  base::ValueMap warn{{"msg", Value("low battery")}, {"tag", Value("bat")}};
  router_->Notify("tr/v1/log/warning", {Value(warn)});
  auto e = InspectorEvent("warning", "[bat] low battery");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Label, "tr/v1/log/warning <- " + sock_);
  EXPECT_EQ(e->Metadata.at("deviceID"), "UNO-Q");
  EXPECT_EQ(e->Metadata.at("dataCollector"), "bridge");
  ASSERT_TRUE(e->RawPayload);
  EXPECT_EQ(std::string(e->RawPayload->begin(), e->RawPayload->end()), R"({"msg":"low battery","tag":"bat"})");
  // A plain text is its own payload: none is kept.
  router_->Notify("tr/v1/log/error", {Value("disk full")});
  auto plain = InspectorEvent("error", "disk full");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->RawPayload);
}

TEST(LogTextTest, Table) {
  using base::ValueMap;
  struct Case {
    const char* name;
    ValueList params;
    const char* text;
  };
  // The rows fix how the text is chosen from a map. A message that is present wins over msg even
  // when empty, and the empty result then falls back to the whole map as JSON. A nil message
  // counts as absent, so msg is used. A nil tag adds no brackets, and a numeric tag is printed as
  // text.
  const Case cases[] = {
      {"no params", {}, ""},
      {"msg and tag", {Value(ValueMap{{"msg", Value("low battery")}, {"tag", Value("bat")}})}, "[bat] low battery"},
      {"empty message hides msg", {Value(ValueMap{{"message", Value("")}, {"msg", Value("x")}})},
       R"({"message":"","msg":"x"})"},
      {"nil message, then msg", {Value(ValueMap{{"message", Value()}, {"msg", Value("m")}})}, "m"},
      {"text as a number", {Value(ValueMap{{"text", Value(5)}, {"tag", Value()}})}, "5"},
      {"no text key, with tag", {Value(ValueMap{{"code", Value(7)}, {"tag", Value(1)}})}, R"([1] {"code":7,"tag":1})"},
      {"first text, others ignored", {Value("plain"), Value(1)}, "plain"},
      {"a number", {Value(3.5)}, "3.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(logMessageFrom(c.params), c.text) << c.name;

  auto raw = [](ValueList params) {
    base::Bytes b = rawNotificationPayload(params);
    return std::string(b.begin(), b.end());
  };
  // A single text is kept byte for byte, without JSON quotes or escapes. Any other single value is
  // encoded on its own, and two or more become a JSON list.
  EXPECT_EQ(raw({Value("a\"b")}), "a\"b");
  EXPECT_EQ(raw({Value(ValueMap{{"x", Value(1)}})}), R"({"x":1})");
  EXPECT_EQ(raw({Value(1), Value("two")}), R"([1,"two"])");
  EXPECT_EQ(raw({}), "[]");
  EXPECT_EQ(raw({Value(std::nan(""))}), "[NaN]");  // neither the value nor the list is JSON
}

TEST_F(BridgeTest, EmptySocketPathBecomesTheDefault) {
  // One attempt with an empty pause, since nothing advances the fake clock here and a real pause
  // would block Start.
  bridge_ = Bridge(R"({"devID":"","socketPath":""})", Timing{.dial_attempts = 1, .dial_pause = {}});
  auto st = bridge_->Start();
  ASSERT_FALSE(st);  // no router on this machine
  auto cfg = bridge_->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find(R"("socketPath":"/var/run/arduino_uno_q.sock")"), std::string::npos) << *cfg;
  // Without options at all the same path is filled in.
  auto bare = std::make_shared<ARDUINOUNOQ>(CollectorDeps{.publisher = path_.PublisherOn(queue_)}, clock_, Timing{.dial_attempts = 1, .dial_pause = {}});
  bare->Init(16);
  // Checked before Start to show that Init leaves the options null. The default path is filled in
  // by Start, and it stays in the configuration although the dial fails.
  EXPECT_NE(bare->GetConfig()->find(R"("options":null)"), std::string::npos);
  (void)bare->Start();
  EXPECT_NE(bare->GetConfig()->find(R"("options":{"devID":"","socketPath":"/var/run/arduino_uno_q.sock"})"),
            std::string::npos);
}

TEST_F(BridgeTest, MissingSocketFailsAfterFiveAttemptsThenALaterStartSucceeds) {
  bridge_ = Bridge(R"({"devID":"UNO-Q","socketPath":")" + sock_ + R"("})");
  const auto t0 = clock_.Steady();
  // Start runs on its own thread because it blocks on the fake clock, which this thread has to
  // move.
  auto start = std::async(std::launch::async, [&] { return bridge_->Start(); });
  // Move the clock on whenever the start pauses, until it gives up.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (start.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    // The clock moves only when someone is waiting on it, by one pause of 2 s at a time, so five
    // failed attempts add up to the 10 s checked below.
    if (clock_.AwaitWaiters(1, base::Duration::Milliseconds(5))) clock_.Advance(base::Duration::Seconds(2));
  }
  auto st = start.get();
  EXPECT_GE((clock_.Steady() - t0).ns, base::Duration::Seconds(10).ns);  // five pauses of 2 s
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Failed to connect to Arduino bridge");
  EXPECT_TRUE(bridge_->GetStatus());  // enabled, not started

  // The failed start left neither a client nor a started state behind, so the same bridge dials
  // afresh once a router listens at the path.
  router_ = std::make_unique<FakeRouter>(sock_, std::set<std::string>{});
  ASSERT_TRUE(bridge_->Start());
  ASSERT_TRUE(bridge_->Stop());
  EXPECT_FALSE(bridge_->GetStatus());
}

TEST_F(BridgeTest, StopCutsADiallingStartShort) {
  bridge_ = Bridge(R"({"devID":"UNO-Q","socketPath":")" + sock_ + R"("})");
  auto start = std::async(std::launch::async, [&] { return bridge_->Start(); });
  // Makes sure Start is inside a pause when Stop is called. An earlier Stop would test a different
  // path.
  ASSERT_TRUE(clock_.AwaitWaiters(1, base::Duration::Seconds(5)));
  ASSERT_TRUE(bridge_->Stop());  // the clock never moves: only the stop can end the pause
  auto st = start.get();
  ASSERT_FALSE(st);
  // A cancelled dial reports the same error as one that ran out of attempts.
  EXPECT_EQ(st.error().Text(), "Failed to connect to Arduino bridge");
}

TEST_F(BridgeTest, RefusedLogMethodsStillStart) {
  StartWithRouter({"tr/v1/log/info", "tr/v1/log/warning", "tr/v1/log/error"});
  EXPECT_TRUE(bridge_->GetStatus());
  // All four names were sent, so a refused log method does not keep the following ones from being
  // tried.
  EXPECT_EQ(router_->Registered().size(), 4u);
}

TEST_F(BridgeTest, RefusedMetricsMethodFailsTheStart) {
  router_ = std::make_unique<FakeRouter>(sock_, std::set<std::string>{"tr/v1/metrics"});
  bridge_ = Bridge(R"({"devID":"UNO-Q","socketPath":")" + sock_ + R"("})");
  auto st = bridge_->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Failed to register metrics method");
  // Metrics is the first name registered and the one that must succeed. Its refusal ends the start
  // before a log method is sent.
  EXPECT_EQ(router_->Registered(), std::vector<std::string>{"tr/v1/metrics"});
}

TEST_F(BridgeTest, RouterClosingLeavesTheCollectorEnabled) {
  StartWithRouter();
  // Keeps the client alive for the checks and serves as the identity to compare with after the
  // second Start.
  auto client = bridge_->CurrentClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(router_->Conn()->Close());
  // The closed signal rises before the read loop has finished, and Connected drops only after it,
  // so both are awaited.
  ASSERT_TRUE(Eventually([&] { return client->Done().Done() && !client->Connected(); }));
  EXPECT_TRUE(bridge_->GetStatus());
  ASSERT_TRUE(bridge_->Start());  // still started: nothing is dialled again
  EXPECT_EQ(bridge_->CurrentClient(), client);
}

}  // namespace
}  // namespace vaxo::datacollectors::arduinounoq
