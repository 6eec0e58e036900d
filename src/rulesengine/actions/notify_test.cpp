// The notification, Telegram, device-monitor and plug-in actions over the rule store's scratch database,
// a fake data cache, a queue in place of the notification block and a loopback fake of the Bot API.
#include "rulesengine/actions/notify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <mutex>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine::testing {
namespace {

using namespace ::vaxo::rulesengine::actions;

namespace http = platform::http;
namespace fs = std::filesystem;

// The letters SECRET in the middle let the masking test search error texts for a piece of the
// token, so a token that was cut short would be noticed as well as a complete one.
constexpr std::string_view kToken = "123456:SECRET-token";
const base::Time kFired = base::Time::Unix(1700000000, 0);  // 2023-11-14T22:13:20Z

// A loopback stand-in for the Bot API: records every call; refuses chats listed in `refused` and any
// token but kToken.
class FakeBot {
 public:
  // `method` is the part of the path after /bot<token>/, and `params` is the decoded JSON body. It
  // stays empty when the body is not a JSON object.
  struct Call {
    std::string method;
    base::ValueMap params;
  };

  // Port 0 lets the system pick a free port, which is then written into the process-wide
  // configuration. A bot client reads its base address when it is created, so the FakeBot has to
  // exist before an action's Start, or before a Run that creates the client itself.
  FakeBot() {
    auto router = std::make_shared<http::Router>();
    router->POST("/*", [this](http::Request& req) {
      std::string path = req.path;
      const std::string prefix = "/bot" + std::string(kToken) + "/";
      // Searching backwards from position 0 makes this a plain prefix test. A call with another
      // token is answered here with 401 and is not recorded, so Sent and Calls count calls made
      // with kToken alone.
      if (path.rfind(prefix, 0) != 0) {
        return http::JSONBlob(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
      }
      Call c{path.substr(prefix.size()), {}};
      if (auto v = platform::json::Decode(req.body); v && v->IsMap()) c.params = *v->IfMap();
      // The lock covers both the recording and the lookup in `refused_`, because a test may read
      // or change either while the server is handling a request.
      std::lock_guard lock(mu_);
      // The call is recorded before the refusal check, so a refused sendMessage still appears in
      // Sent. Tests rely on this to count attempts and not just deliveries.
      calls_.push_back(c);
      // Chat ids are compared in text form, so Refuse("42") matches a chat_id sent as the number
      // 42.
      if (auto it = c.params.find("chat_id"); it != c.params.end() && refused_.contains(texts(it->second))) {
        return http::JSONBlob(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
      }
      return http::JSONBlob(200, R"({"ok":true,"result":{}})");
    });
    http::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    auto s = http::Server::Listen(opts, http::Router::AsHandler(router));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    flags::Get().Notifications.telegram_api_url = fmt::format("http://127.0.0.1:{}/", server_->Port());
  }
  // The server is stopped in the body because `mu_` and `calls_` are declared after `server_` and
  // so are destroyed before it. A handler still running at that point would use dead members.
  ~FakeBot() {
    flags::Get().Notifications.telegram_api_url.clear();
    (void)server_->Stop(base::Duration::Seconds(2));
  }
  // The sendMessage calls as "chat|parse_mode|text".
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      // Skipping the other methods also protects the `at` lookups below, which throw when a call
      // such as getMe carries no chat_id.
      if (c.method != "sendMessage") continue;
      out.push_back(fmt::format("{}|{}|{}", platform::text::FormatValue(c.params.at("chat_id")),
                                c.params.at("parse_mode").AsString(), c.params.at("text").AsString()));
    }
    return out;
  }
  int Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.method == method; }));
  }
  void Refuse(std::string chat) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(chat));
  }

 private:
  static std::string texts(const base::Value& v) { return platform::text::FormatValue(v); }
  std::set<std::string> refused_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Each test makes an action with Make, stores a snapshot with Fire, calls Run and then looks at
// what came out: commands through NextCommand, Telegram calls through a FakeBot. Run needs the
// trigger in the store and the snapshot under the same rule id.
class NotifyActions : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so it has to be
    // tested here before the rest builds on a store that may not exist.
    if (HasFatalFailure()) return;
    entry.ID = "A1";
    entry.Name = "act";
    // `commands` takes the place of the notification block's queue. `this` identifies the
    // publisher, and TearDown withdraws with the same pointer.
    PublishUses({.notifications = &commands}, this);
  }
  void AddKinds() override {
    deps.cache = &cache;
    UseKinds(Kinds());
  }
  void TearDown() override {
    // The queue is withdrawn before it is emptied, while `commands` is still alive, so the
    // published table does not keep a pointer to a destroyed member.
    WithdrawUses(this);
    while (commands.TryReceive()) {
    }
    StoreFixture::TearDown();
  }

  // An action object of `kind` with the entry {ID "A1", Name "act"}.
  base::Result<std::shared_ptr<ActionFunc>> Make(int64_t kind, const std::string& options) {
    return NewAction(kinds, deps, kind, options, entry);
  }

  // A rule with `condition` whose firing for `device` carried `values` (metric -> value) at kFired; the
  // snapshot is stored as the rule's cached snapshot.
  std::shared_ptr<dcParameters> Fire(const std::string& rule_id, const std::string& device, base::ValueMap values = {}) {
    auto p = std::make_shared<dcParameters>(&cache);
    p->SetContext(kKeyTargetID, base::Value(device));
    p->SetContext(kKeyTimestamp, base::Value(kFired));
    for (auto& [m, v] : values) {
      p->SetContext("/" + device + "/" + m, v);
      p->SetContext(m, v);
      p->SetContext("/*/" + m, v);
    }
    // Storing again under the same rule id replaces the earlier snapshot. The actions refuse to
    // run without one, so a test calls Fire for each rule it runs.
    store->setSnapshot(rule_id, p);
    return p;
  }

  // The next command on the block's queue as its context map; empty when none is there.
  base::ValueMap NextCommand() {
    auto m = commands.TryReceive();
    if (!m) return {};
    // The context is copied out before PutMsg returns the message to the pool, since the message
    // may not be touched after that.
    base::ValueMap ctx((*m)->CtxMap.begin(), (*m)->CtxMap.end());
    EXPECT_EQ((*m)->Opcode, msg::kOpCommand);
    EXPECT_EQ((*m)->SrcID, msg::kSrcRuleAction);
    EXPECT_EQ((*m)->DstID, msg::kDstNotification);
    msg::PutMsg(std::move(*m));
    return ctx;
  }

  FakeCache cache;
  // Sending waits while the queue is full, and these tests send and receive on one thread. A test
  // must therefore take its commands before eight have piled up, or the next Run would never
  // return.
  MsgChan commands{8};
  ActionCacheEntry entry;
};

std::string texts(const base::Value& v) { return platform::text::FormatValue(v); }
// A named function, not a lambda, so that EXPECT_PRED2 can print both strings when the check
// fails.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(NotifyActions, OptionsAreCheckedWhenTheActionIsMade) {
  struct Case {
    int64_t kind;
    std::string options;
    std::string error;  // empty: accepted
  } cases[] = {
      {kKindNotification, "not json", "Error in action configuration"},
      {kKindNotification, R"({"EmailList":5})", "Error in action configuration - invalid EmailList"},
      {kKindNotification, R"({"EmailList":"a@x","SMSList":[1]})", "Error in action configuration - invalid SMSList"},
      {kKindNotification, R"({"EmailList":"a@x, b@x","GroupList":["Group1"],"Content":"hi"})", ""},
      {kKindNotification, R"({"emaillist":["a@x"]})", ""},
      {kKindNotification, R"({"EmailList":"a@x","SMSList":["+1"]})", ""},
      {kKindDeviceMonitor, R"({"EmailList":5})", "Error in action configuration - invalid EmailList"},
      {kKindDeviceMonitor, R"({"isTelegram":true,"chatIDs":"1"})", "token is required"},
      {kKindDeviceMonitor, R"({"isTelegram":true,"token":"t"})", "chat ID is required"},
      {kKindDeviceMonitor, R"({"isTelegram":false})", ""},
      {kKindSendTelegram, R"({"chatIDs":"1"})", "token is required"},
      {kKindSendTelegram, R"({"token":"t"})", "chat ID is required"},
      {kKindSendTelegram, R"({"token":5})", "failed to read Messenger configuration: "},
      {kKindSendTelegram, R"({"token":"t","chatIDs":"1","messageFormat":"html","message":"{{.x"})",
       "failed to parse HTML template: "},
      {kKindSendTelegram, R"({"token":"t","chatIDs":"1","messageFormat":"text","message":"{{end}}"})",
       "failed to parse text template: "},
      {kKindPlugin, "[", "Error in action configuration"},
      {kKindPlugin, R"({"options":"-v"})", "Error in action configuration - invalid executable"},
  };
  // Errors are compared over the length of the expected text, so rows ending in a colon and a
  // blank need not repeat the parser's own reason.
  for (const auto& c : cases) {
    auto a = Make(c.kind, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(a) << c.options << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a) << c.options;
      EXPECT_EQ(a.error().Text().substr(0, c.error.size()), c.error) << c.options << ": " << a.error().Text();
    }
  }

  // The comma form keeps blanks; the list form and the other fields come through.
  auto n = Make(kKindNotification, R"({"EmailList":"a@x, b@x","SMSList":"+1,","GroupList":["Group1"]})");
  ASSERT_TRUE(n);
  // The cast holds because the kind passed to Make decides the class. `o` refers into the action,
  // so `n` has to outlive it.
  const auto& o = static_cast<Notification&>(**n).Options();
  EXPECT_EQ(o.EmailList, (std::vector<std::string>{"a@x", " b@x"}));
  EXPECT_EQ(o.SMSList, (std::vector<std::string>{"+1", ""}));
  EXPECT_EQ(o.GroupList, (std::vector<std::string>{"Group1"}));

  // Chat ids: a part that is not a number, or has a blank, is skipped.
  EXPECT_EQ(ParseChatIDs("42, 43,-7,x,+8,9999999999"), (std::vector<int64_t>{42, -7, 8, 9999999999}));
  // The "chat ID is required" error concerns an empty text, not an empty result. "a,b" is accepted
  // here although both parts are skipped, leaving an action with no chat to send to.
  auto dm = Make(kKindDeviceMonitor, R"({"isTelegram":true,"token":"t","chatIDs":"a,b"})");
  ASSERT_TRUE(dm);
  EXPECT_TRUE(static_cast<DeviceMonitor&>(**dm).Options().chats.empty());
}

TEST_F(NotifyActions, ReportTableShowsFoundMissingAndWildcardPaths) {
  // Put without a time gives the value the fake cache's default stamp, which the table shows as
  // 12:16:40 AM, 1000 seconds after the epoch. Values taken from the context show kFired instead.
  cache.Put("a", "big", 2500000.0);
  auto p = std::make_shared<dcParameters>(&cache);
  p->SetContext(kKeyTargetID, base::Value("d1"));
  p->SetContext(kKeyTimestamp, base::Value(kFired));
  p->SetContext("/a/n", base::Value(123456.0));
  p->SetContext("/*/temp", base::Value(35.0));
  const std::string header =
      "Condition: [/a/n] > 1\n\n| Time | Source | Value |\n| :----------------: | :--------------------------------: | "
      ":--------: |\n";
  EXPECT_EQ(formatEmailNotification("[/a/n] > 1", {"/a/n", "/a/big", "/a/none", "/*/temp"}, *p),
            header +
                "|2023-11-14 10:13:20 PM UTC|/a/n|123456|\n"
                "|1970-01-01 12:16:40 AM UTC|/a/big|2.5e+06|\n"
                "|--|/a/none|--|\n"
                "|2023-11-14 10:13:20 PM UTC|/d1/temp|35|\n");

  // Without a stored trigger, or with a condition naming no path, the report is unavailable.
  EXPECT_EQ(genNotificationReportData("nope", *p), kReportUnavailable);
  // This trigger can be read, but its condition "true" has no bracketed path, which is the second
  // way to reach the fallback text.
  std::string id = MustAddTrigger(Trigger("always", "true"));
  EXPECT_EQ(genNotificationReportData(id, *p), kReportUnavailable);
}

TEST_F(NotifyActions, NotificationCommandCarriesTheRuleAndTheRepeatKey) {
  std::string wild = MustAddTrigger(Trigger("hot-any", "[/*/temp] > 30"));
  std::string plain = MustAddTrigger(Trigger("hot", "[/boiler/temp] > 30"));
  auto a = Make(kKindNotification, R"({"EmailList":"ops@x","SMSList":["+1"],"Content":"Boiler too hot"})");
  ASSERT_TRUE(a);

  // One action object serves both devices. The wildcard rule adds the device to the repeat key,
  // giving <rule>A1d1 and then <rule>A1d2, so the two devices do not share one key. The plain rule
  // further down gets <rule>A1 without a device.
  for (const std::string device : {"d1", "d2"}) {
    auto p = Fire(wild, device, {{"temp", base::Value(35.0)}});
    ASSERT_TRUE((*a)->Run(wild, entry, *p));
    auto cmd = NextCommand();
    EXPECT_EQ(texts(cmd["TriggerID"]), wild + "A1" + device);
    EXPECT_EQ(texts(cmd["TriggerName"]), "hot-any");
    EXPECT_NE(texts(cmd["ReportData"]).find("|/" + device + "/temp|35|"), std::string::npos) << texts(cmd["ReportData"]);
  }

  auto p = Fire(plain, "boiler", {{"temp", base::Value(35.0)}});
  ASSERT_TRUE((*a)->Run(plain, entry, *p));
  auto cmd = NextCommand();
  EXPECT_EQ(texts(cmd["CMD"]), "Send");
  EXPECT_EQ(texts(cmd["TriggerID"]), plain + "A1");
  EXPECT_EQ(texts(cmd["ActionName"]), "act");
  EXPECT_EQ(texts(cmd["EmailList"]), "[ops@x]");
  EXPECT_EQ(texts(cmd["SMSList"]), "[+1]");
  EXPECT_EQ(texts(cmd["GroupList"]), "[]");
  EXPECT_EQ(texts(cmd["Content"]), "Boiler too hot");
  // The first 32 characters are the 30 of the condition line and two line breaks, so the check
  // ends just before the table header.
  EXPECT_EQ(texts(cmd["ReportData"]).substr(0, 32), "Condition: [/boiler/temp] > 30\n\n");

  // Without the rule's cached snapshot nothing is sent.
  store->delSnapshot(plain);
  // The trigger is still stored and `p` still holds the values, so the missing snapshot is the one
  // thing that can make this run fail.
  auto st = (*a)->Run(plain, entry, *p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error in notification action, Trigger id " + plain + " not found");
  EXPECT_FALSE(commands.TryReceive());
}

TEST_F(NotifyActions, DefaultTelegramFormatEscapesForMarkdownV2) {
  auto p = std::make_shared<dcParameters>(&cache);
  p->SetContext(kKeyTimestamp, base::Value(kFired));
  p->SetContext(kKeyTargetID, base::Value("dev-1"));
  p->SetContext("/dev-1/temp", base::Value(21.5));
  // Reserved characters in data and layout are escaped alike: 21.5 becomes 21\.5 and the rule of
  // seven dashes becomes seven escaped dashes. The asterisks stay bare because they mark bold
  // text. The empty title leaves out its whole line.
  EXPECT_EQ(formatTelegramMcMessage("hot", "", {"/dev-1/temp", "/x/none"}, *p),
            "*Rule*: hot\n*Triggered at*: 2023\\-11\\-14T22:13:20\\+0000\n\n"
            "*/dev\\-1/temp*: 21\\.5\n*At*: 2023\\-11\\-14T22:13:20\\+0000\n\\-\\-\\-\\-\\-\\-\\-\n"
            "*/x/none*: \\-\\-\n*At*: \\-\\-\n\\-\\-\\-\\-\\-\\-\\-\n");
  // Having no paths outweighs having a title: the result is the fixed text alone.
  EXPECT_EQ(formatTelegramMcMessage("hot", "IsAlive Alert", {}, *p), "*No Metrics*");
  EXPECT_PRED2(StartsWith, formatTelegramMcMessage("r_1", "IsAlive Alert", {"/dev-1/temp"}, *p),
               "*IsAlive Alert*\n*Rule*: r\\_1\n*Triggered at*: ");
}

TEST_F(NotifyActions, TelegramSendsToEachChatAndStopsAtTheFirstRefusal) {
  FakeBot bot;
  std::string id = MustAddTrigger(Trigger("hot", "[/boiler/temp] > 30"));
  // `data` repeats the condition's path: it is listed once.
  auto a = Make(kKindSendTelegram, fmt::format(R"({{"token":"{}","chatIDs":"42,x,43","messageFormat":"word",
      "data":[{{"source":"boiler","property":"temp"}}]}})", kToken));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Start());
  EXPECT_EQ(bot.Calls("getMe"), 1);
  auto p = Fire(id, "boiler", {{"temp", base::Value(35.0)}});
  ASSERT_TRUE((*a)->Run(id, entry, *p));
  auto sent = bot.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].substr(0, 14), "42|MarkdownV2|");
  EXPECT_EQ(sent[1].substr(0, 14), "43|MarkdownV2|");
  const std::string& text = sent[0];
  EXPECT_NE(text.find("*Rule*: hot\n"), std::string::npos);
  EXPECT_NE(text.find("*/boiler/temp*: 35\n"), std::string::npos);
  // The second search starts one character after the first hit, so finding nothing proves that the
  // path appears once.
  EXPECT_EQ(text.find("boiler/temp", text.find("boiler/temp") + 1), std::string::npos) << text;

  // The first chat refuses: the second gets nothing and the run fails with the service's answer.
  bot.Refuse("42");
  auto st = (*a)->Run(id, entry, *p);
  ASSERT_FALSE(st);
  EXPECT_PRED2(StartsWith, st.error().Text(), "failed to send message for trigger hot:act: ");
  EXPECT_NE(st.error().Text().find("chat not found"), std::string::npos);
  // Two messages from the first run plus the refused attempt to chat 42 make three. A fourth would
  // mean that chat 43 was tried after the refusal.
  EXPECT_EQ(bot.Sent().size(), 3u);

  // An HTML template reads the cached snapshot and is escaped.
  auto h = Make(kKindSendTelegram, fmt::format(R"({{"token":"{}","chatIDs":"7","messageFormat":"html",
      "message":"<b>{{{{.TargetID}}}}</b> {{{{.temp}}}}"}})", kToken));
  ASSERT_TRUE(h);
  // This snapshot names device "<b1>" while the `p` given to Run still names "boiler", so the
  // output shows which of them the template reads. The action was never started, so Run also
  // creates its client first.
  Fire(id, "<b1>", {{"temp", base::Value(35.0)}});
  ASSERT_TRUE((*h)->Run(id, entry, *p));
  EXPECT_EQ(bot.Sent().back(), "7|HTML|<b>&lt;b1&gt;</b> 35");
}

TEST_F(NotifyActions, TelegramTokenNeverShowsInErrors) {
  std::string id = MustAddTrigger(Trigger("hot", "[/boiler/temp] > 30"));
  // Nothing listens on this port: the transport's error repeats the address.
  flags::Get().Notifications.telegram_api_url = "http://127.0.0.1:1";
  auto a = Make(kKindSendTelegram, fmt::format(R"({{"token":"{}","chatIDs":"42"}})", kToken));
  ASSERT_TRUE(a);
  auto st = (*a)->Start();
  ASSERT_FALSE(st);
  EXPECT_PRED2(StartsWith, st.error().Text(), "failed to create Telegram bot: ");
  EXPECT_EQ(st.error().Text().find("SECRET"), std::string::npos) << st.error().Text();
  // A run without a client tries once more and fails with that error, still masked.
  auto p = Fire(id, "boiler", {{"temp", base::Value(35.0)}});
  auto run = (*a)->Run(id, entry, *p);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text().find("SECRET"), std::string::npos) << run.error().Text();
  flags::Get().Notifications.telegram_api_url.clear();

  // A client missing at Start is made by the next run once the service answers.
  FakeBot bot;
  // The same action is used again. It kept no client from the failed attempts, so this run creates
  // one and picks up the fake's address, which was set after the action was made.
  ASSERT_TRUE((*a)->Run(id, entry, *p));
  EXPECT_EQ(bot.Sent().size(), 1u);
}

TEST_F(NotifyActions, MonitorWindowAndSilence) {
  using S = scheduler::SchedulerConfig;
  // The window is the fourth field times the seconds of the unit in the third: {1, "", 2, 5} is 5
  // * 60 = 300. A first field of 2 means daily and gives 86400 whatever the unit says. The largest
  // duration in weeks would overflow and is held at the int64 maximum.
  struct Case {
    S sched;
    int64_t window;
  } cases[] = {
      {S{1, "", 2, 5}, 300},          {S{2, "06:00", 3, 7}, 86400}, {S{1, "", 5, 2}, 1209600},
      {S{1, "", 1, 30}, 30},          {S{1, "", 3, 2}, 7200},       {S{1, "", 4, 1}, 86400},
      {S{}, 0},                        {S{1, "", 9, 1}, 0},
      {S{1, "", 5, std::numeric_limits<int64_t>::max()}, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(MonitorWindow(c.sched), c.window) << c.sched.Unit;

  const base::Time now = base::Time::Unix(2000000, 0);
  cache.Put("pump", "fresh", 1.0, base::Time::Unix(2000000 - 299, 0));
  cache.Put("pump", "old", 1.0, base::Time::Unix(2000000 - 300, 0));
  dcParameters p(&cache);
  // The limit is inclusive: an age of 299 s is still fresh in a window of 300, while exactly 300
  // is expired. A path without a value counts as expired, and a repeated path is reported twice.
  EXPECT_EQ(expiredMetrics({"/pump/fresh", "/pump/old", "/pump/never", "/pump/old"}, 300, p, now),
            (std::vector<std::string>{"/pump/old", "/pump/never", "/pump/old"}));
  // With a window of 0, as an unknown unit gives, even a recent value counts as expired.
  EXPECT_EQ(expiredMetrics({"/pump/fresh"}, 0, p, now), (std::vector<std::string>{"/pump/fresh"}));
}

TEST_F(NotifyActions, DeviceMonitorAlertsBySilentPaths) {
  FakeBot bot;
  TriggerRecT t = Trigger("watch", "true");
  t.IsSchedule = true;
  t.SchedulerConfig = {1, "", 1, 60};
  std::string id = MustAddTrigger(t);
  // Run compares with the real clock, so the stamps are set relative to it. In the rule's 60 s
  // window, 10 s leaves ample room for a slow test and 600 s is clearly silent.
  const int64_t now = base::Time::NowUTC().UnixSec();
  cache.Put("pump", "flow", 3.0, base::Time::Unix(now - 10, 0));
  cache.Put("pump", "speed", 3.0, base::Time::Unix(now - 600, 0));
  auto make = [&](const std::string& props) {
    std::string data;
    for (char c : props) {
      if (!data.empty()) data += ",";
      data += fmt::format(R"({{"source":"pump","property":"{}"}})", c == 'f' ? "flow" : "speed");
    }
    return Make(kKindDeviceMonitor, fmt::format(R"({{"isEmail":true,"EmailList":"ops@x, b@x","isTelegram":true,
        "token":"{}","chatIDs":"43","data":[{}]}})", kToken, data));
  };
  auto p = Fire(id, "");

  // Nothing silent: nothing sent, and the run succeeds.
  auto quiet = make("f");
  ASSERT_TRUE(quiet);
  ASSERT_TRUE((*quiet)->Start());
  ASSERT_TRUE((*quiet)->Run(id, entry, *p));
  EXPECT_FALSE(commands.TryReceive());
  EXPECT_TRUE(bot.Sent().empty());

  auto loud = make("fs");
  ASSERT_TRUE(loud);
  ASSERT_TRUE((*loud)->Start());
  ASSERT_TRUE((*loud)->Run(id, entry, *p));
  auto cmd = NextCommand();
  // The two blanks are the list's separator and the blank kept at the front of " b@x" by the comma
  // split.
  EXPECT_EQ(texts(cmd["EmailList"]), "[ops@x  b@x]");
  EXPECT_EQ(texts(cmd["TriggerID"]), id + "A1");
  EXPECT_FALSE(cmd.contains("SMSList") || cmd.contains("GroupList") || cmd.contains("Content"));
  const std::string report = texts(cmd["ReportData"]);
  // The condition "true" names no path, so these rows come from the silent paths among the
  // action's `data`.
  EXPECT_NE(report.find("|/pump/speed|3|"), std::string::npos) << report;
  EXPECT_EQ(report.find("/pump/flow"), std::string::npos) << report;
  auto sent = bot.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_PRED2(StartsWith, sent[0], "43|MarkdownV2|*IsAlive Alert*\n*Rule*: watch\n");
  EXPECT_NE(sent[0].find("*/pump/speed*: 3\n"), std::string::npos);

  // A refusing chat fails the run after the e-mail command went out.
  bot.Refuse("43");
  auto st = (*loud)->Run(id, entry, *p);
  ASSERT_FALSE(st);
  EXPECT_PRED2(StartsWith, st.error().Text(), "failed to send message for action act, trigger watch: ");
  EXPECT_FALSE(NextCommand().empty());
}

// ---- Plug-ins ----

class PluginActions : public NotifyActions {
 protected:
  void SetUp() override {
    NotifyActions::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(app_ + "/plugins");
    flags::Get().AppDir = app_;
  }
  void TearDown() override {
    // A plug-in's readings come back on the rules engine's input queue, so whatever a test left
    // there is removed before the base fixture goes down.
    while (queues.Input().TryReceive()) {
    }
    NotifyActions::TearDown();
  }
  void Script(const std::string& name, const std::string& body) {
    const std::string path = app_ + "/plugins/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(app_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // `tmp_` has to stay above `app_`, whose initializer reads its path; members are initialized in
  // the order of declaration.
  platform::testing::TempDir tmp_{"vaxo-plugin"};
  std::string app_ = tmp_.Path();
};

TEST_F(PluginActions, InputDocumentHoldsTheRuleValuesOnce) {
  std::string wild = MustAddTrigger(Trigger("hot-any", "[/*/temp] > 30 && [/d1/temp] > 0"));
  Script("save.sh", "cat > " + app_ + "/in.json");
  auto a = Make(kKindPlugin, R"({"executable":"save.sh","timeout":5,
      "data":[{"source":"pump","property":"flow"},{"source":"boiler","property":"temp"}]})");
  ASSERT_TRUE(a);
  cache.Put("boiler", "temp", 21.5, base::Time::Unix(1700000000, 123456789));
  auto p = Fire(wild, "d1", {{"temp", base::Value(35.0)}});
  ASSERT_TRUE((*a)->Run(wild, entry, *p));
  EXPECT_EQ(Read("in.json"), R"({"/boiler/temp":[{"time":"2023-11-14T22:13:20.123456789Z","value":21.5}],)"
                             R"("/d1/temp":[{"time":"2023-11-14T22:13:20Z","value":35}]})");

  // No path with a value: an empty document.
  std::string none = MustAddTrigger(Trigger("cold", "[/x/y] > 1"));
  auto b = Make(kKindPlugin, R"({"executable":"save.sh"})");
  ASSERT_TRUE(b);
  auto q = Fire(none, "");
  ASSERT_TRUE((*b)->Run(none, entry, *q));
  EXPECT_EQ(Read("in.json"), "{}");

  // A value JSON cannot hold.
  auto r = Fire(none, "x", {{"y", base::Value(std::numeric_limits<double>::infinity())}});
  auto st = (*b)->Run(none, entry, *r);
  ASSERT_FALSE(st);
  EXPECT_PRED2(StartsWith, st.error().Text(), "Error in executing plugin for trigger id " + none + ", config error ");
}

TEST_F(PluginActions, RunFailsOnlyWhenThePluginCannotStartOrIsBusy) {
  std::string a_id = MustAddTrigger(Trigger("first", "[/x/y] > 1"));
  std::string b_id = MustAddTrigger(Trigger("second", "[/x/z] > 1"));
  auto p = Fire(a_id, "x");
  // Under user-mode emulation the emulator runs every exec and reports a missing program its own way.
  if (std::getenv("VAXO_EMULATED") == nullptr) {
    auto missing = Make(kKindPlugin, R"({"executable":"nope.sh"})");
    ASSERT_TRUE(missing);
    auto st = (*missing)->Run(a_id, entry, *p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Error in executing plugin for trigger first");
  }

  // Two rules share the action: while the first run's plug-in waits, the second is refused.
  Script("wait.sh", "touch " + app_ + "/started; while [ ! -e " + app_ + "/go ]; do sleep 0.05; done");
  auto shared = Make(kKindPlugin, R"({"executable":"wait.sh","timeout":20})");
  ASSERT_TRUE(shared);
  // The second rule gets its own snapshot, so its refusal can come from the busy mark and not from
  // a missing snapshot.
  Fire(b_id, "x");
  auto first = std::async(std::launch::async, [&] { return (*shared)->Run(a_id, entry, *p); });
  // The file proves that the first run's plug-in is executing and the action is marked busy.
  // Without this wait the second Run could win the race and block instead.
  ASSERT_TRUE(Eventually([&] { return fs::exists(app_ + "/started"); }));
  auto busy = (*shared)->Run(b_id, entry, *p);
  // The plug-in is released before any check on `busy`, because a failed assertion would return
  // from the test and the future's destructor would then wait for the first run to end.
  std::ofstream(app_ + "/go") << "";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "Error in executing plugin 'wait.sh' for trigger second, action already in progress");
  // The mark is cleared when a run ends, so the refused rule now gets through. The go file still
  // exists, so the script finishes at once.
  EXPECT_TRUE((*shared)->Run(b_id, entry, *p));
}

TEST_F(PluginActions, PluginPastItsTimeoutIsKilledAndTheRunSucceeds) {
  std::string id = MustAddTrigger(Trigger("slow", "[/x/y] > 1"));
  // exec replaces the shell with sleep, so the kill reaches the sleeping process itself and leaves
  // no child behind.
  Script("sleep.sh", "exec sleep 10");
  auto a = Make(kKindPlugin, R"({"executable":"sleep.sh","timeout":1})");
  ASSERT_TRUE(a);
  auto p = Fire(id, "x");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*a)->Run(id, entry, *p));
  const auto took = std::chrono::steady_clock::now() - start;
  // Killed after 1 s, then the runner's pause of 1 s; far from the 10 s the plug-in wanted.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(8));
}

}  // namespace
}  // namespace vaxo::rulesengine::testing
