#include "datacollectors/tcpcsv/tcpcsv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::tcpcsv {
namespace {

namespace chan = platform::chan;
using base::Duration;

// A plain client socket on loopback.
class Client {
 public:
  // From `from`, another loopback address when given.
  explicit Client(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Whether the server ends the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

using platform::testing::Eventually;

// Filling the collector takes a thousand accepts and as many sessions: on a loaded machine the sanitizer
// build needs longer than the usual limit for that, which only bounds a fill that never ends.
constexpr std::chrono::milliseconds kFillLimit = std::chrono::seconds(60);

class TcpCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
  }
  void TearDown() override {
    for (auto& c : made_) (void)c->Stop();
    made_.clear();
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    while (queue_->TryReceive()) {
    }
  }

  static constexpr const char* kSpec = "n:temp;ty:number, n:hum;ty:number, n:TARGETID;ty:string";

  // Collectors of the tests take any number of connections from one address unless told otherwise.
  CollectorDeps Deps(size_t per_address = 100000) {
    CollectorDeps d{.publisher = path_.PublisherOn(queue_)};
    d.limits.tcpcsv_per_address = per_address;
    return d;
  }
  std::shared_ptr<TCPCSV> Make(const std::string& options, size_t per_address = 100000) {
    auto c = std::make_shared<TCPCSV>(Deps(per_address), chan::SystemClock(), Duration::Milliseconds(50), Duration{});
    c->Init(6);
    c->SetName("csv");
    auto st = c->UpdateConfig("", R"({"controller":{"options":{)" + options + "}}}");
    EXPECT_TRUE(st) << st.error().Text();
    c->Status(true);
    made_.push_back(c);
    return c;
  }
  std::shared_ptr<TCPCSV> Started(const std::string& spec = kSpec, size_t per_address = 100000) {
    auto c = Make(R"("addr":"127.0.0.1","port":"0","readTimeout":1,"decoderType":2,"specString":")" + spec + "\"",
                  per_address);
    auto st = c->Start();
    EXPECT_TRUE(st) << st.error().Text();
    return c;
  }

  msg::MsgPtr Next(Duration limit = Duration::Seconds(5)) {
    auto m = queue_->ReceiveFor(limit);
    return m ? std::move(*m) : nullptr;
  }
  // "device: k=v k=v" of the next message, "none" when none comes.
  std::string NextText(Duration limit = Duration::Seconds(5)) {
    msg::MsgPtr m = Next(limit);
    if (m == nullptr) return "none";
    std::map<std::string, std::string> data;
    for (const auto& [k, v] : m->DataMap) data[k] = platform::text::FormatValue(v);
    std::string out = m->GetCtxString(msg::kCtxDeviceID, "?") + ":";
    for (const auto& [k, v] : data) out += " " + k + "=" + v;
    msg::PutMsg(std::move(m));
    return out;
  }

  platform::testing::TempDir tmp_{"tcpcsv"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the lines' readings go through.
  datacollectors::processor::testing::TestDataPath path_;
  std::vector<std::shared_ptr<TCPCSV>> made_;
};

TEST_F(TcpCsvTest, SpecStringChecks) {
  struct Case {
    std::string spec;
    int64_t decoder;
    std::string want;  // "" for success
  } cases[] = {
      {"n:temp;ty:number, n:hum;ty:number", 2, ""},
      {"n:temp;ty:float", 2, "Invalid decoder format"},
      {"n:temp", 2, "Invalid decoder format"},
      {"n:temp;ty:number,", 2, "Invalid decoder format"},
      {"n:a;ty:number,-,n:b;ty:number", 2, "Invalid decoder format"},
      {"n:temp;ty:number;u:°C", 2, "Invalid decoder format"},
      {"   ", 2, "Decoder format not set"},
      {"   ", 1, ""},
      {"n:" + std::string(48, 'a') + ";ty:number", 2, ""},
      {"n:" + std::string(49, 'a') + ";ty:number", 2, "Name must be less than 48 characters in data format"},
      {"n:ts;ty:timestamp, n:on;ty:bool, n:s;ty:string", 2, ""},
      {"n:a;ty:ignore", 2, "Invalid decoder format"},
  };
  for (const auto& c : cases) {
    auto obj = std::make_shared<TCPCSV>();
    obj->Init(6);
    std::string body = R"({"controller":{"options":{"decoderType":)" + std::to_string(c.decoder) +
                       R"(,"specString":")" + c.spec + R"("}}})";
    auto st = obj->ValidateConfig(body);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.spec;
  }
  // A bad spec string in ValidateConfig leaves the live object as it was.
  auto live = Make(R"("decoderType":2,"specString":"n:a;ty:number")");
  ASSERT_FALSE(live->ValidateConfig(R"({"controller":{"options":{"decoderType":2,"specString":"n:a;ty:float"}}})"));
  EXPECT_NE(live->GetConfig()->find(R"("specString":"n:a;ty:number")"), std::string::npos);
}

TEST(LineSplitter, Table) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  } cases[] = {
      {{"1,2\r\n"}, {"1,2"}, ""},
      {{"1,2\n3,4\n"}, {"1,2", "3,4"}, ""},
      {{"1,", "2\r", "\n"}, {"1,2"}, ""},
      {{"\n", "1,2\n"}, {"\n1,2"}, ""},  // a bare LF leads the next line
      {{"1,2\n\n"}, {"1,2"}, "\n"},
      {{"1,2"}, {}, "1,2"},
  };
  for (const auto& c : cases) {
    std::string pending;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks) LineSplitter::Feed(pending, ch, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(pending, c.pending);
  }
  std::string p(3999, 'x');
  EXPECT_FALSE(LineSplitter::Deadline(p));
  EXPECT_EQ(p.size(), 3999u);
  p.push_back('x');
  EXPECT_TRUE(LineSplitter::Deadline(p));
  EXPECT_TRUE(p.empty());
  // Without deadlines a line is still bounded.
  std::string big(kHardMaxRecord - 1, 'y');
  std::string pending;
  EXPECT_FALSE(LineSplitter::Feed(pending, big, [](std::string_view) {}));
  EXPECT_TRUE(LineSplitter::Feed(pending, "yy", [](std::string_view) {}));
  EXPECT_TRUE(pending.empty());
}

TEST_F(TcpCsvTest, ProcessDataTable) {
  auto c = Make(R"("decoderType":2,"specString":"n:ts;ty:timestamp, n:temp;ty:number, n:TARGETID;ty:string")");
  auto insp = &datainspector::Default();
  insp->Clear();
  insp->SetEnabled(true);
  auto s = std::make_shared<Session>();
  s->id = "sid1";
  s->addr = "127.0.0.1";
  s->SetDevID("127.0.0.1");
  s->dcName = "csv";
  // The session's decoder comes from the controller at accept; here it is set by hand.
  auto d = std::make_shared<dcutils::StringDecoder>();
  std::vector<dcutils::Field> f = {{"ts", "", "timestamp"}, {"temp", "", "number"}, {"TARGETID", "", "string"}};
  (void)d->SetFields(f);
  s->decoder = d;

  c->ProcessData(s, "2024-05-01T10:00:00+02:00, 1e3, dev7");
  msg::MsgPtr m = Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetCtxString(msg::kCtxDeviceID, ""), "dev7");
  EXPECT_EQ(m->GetCtxString(msg::kCtxDeviceIP, ""), "127.0.0.1");
  EXPECT_EQ(platform::timefmt::FormatDefault(m->GetCtxTimestamp(msg::kCtxTimestamp, {})), "2024-05-01 08:00:00 +0000 UTC");
  ASSERT_NE(m->CtxMap.find(std::string_view("Length")), m->CtxMap.end());
  EXPECT_EQ(platform::text::FormatValue(m->CtxMap.find(std::string_view("Length"))->second), "2");  // temp and timestamp
  EXPECT_EQ(m->DataMap.size(), 1u);
  EXPECT_EQ(platform::text::FormatValue(m->DataMap.find(std::string_view("temp"))->second), "1000");
  EXPECT_EQ(m->SrcID, msg::kSrcTCPDynamic);
  EXPECT_EQ(m->DstID, msg::kDstCollectorResponse);
  msg::PutMsg(std::move(m));

  // The device stays dev7 for later lines; an empty TARGETID falls back to the remote host (whose dots
  // the device registry makes underscores).
  c->ProcessData(s, "2024-05-01T10:00:00+0200,2,dev7");
  EXPECT_EQ(NextText(), "dev7: temp=2");
  c->ProcessData(s, "2024-05-01T10:00:00+0200,3,");
  EXPECT_EQ(NextText(), "127_0_0_1: temp=3");

  struct Drop {
    std::string line;
    std::string info;  // the start of the inspector text
  } drops[] = {
      {"2024-05-01T10:00:00Z,1,x", "Value \"2024-05-01T10:00:00Z\" for column \"ts\" is not a valid timestamp"},
      {"2024-05-01T10:00:00+0200,12,5,x", "Field count mismatch: the configured format expects 3 fields (ts, temp, TARGETID) but this line has 4"},
      {"hello", "Not a CSV data line"},
      {"2024-05-01T10:00:00+0200,warm,x", "Value \"warm\" for column \"temp\" is not a valid number"},
  };
  for (const auto& dr : drops) {
    insp->Clear();
    c->ProcessData(s, dr.line);
    EXPECT_EQ(NextText(Duration::Milliseconds(20)), "none") << dr.line;
    auto list = insp->List();
    ASSERT_EQ(list.size(), 1u) << dr.line;
    EXPECT_EQ(list[0].Status, "info");
    EXPECT_EQ(list[0].Source, "tcpcsv");
    EXPECT_EQ(list[0].Message.rfind(dr.info, 0), 0u) << list[0].Message;
  }
  // A blank line makes no inspector note.
  insp->Clear();
  c->ProcessData(s, "  ");
  EXPECT_TRUE(insp->List().empty());
  // No decoder: T1.
  s->decoder = nullptr;
  c->ProcessData(s, "1,2,3");
  ASSERT_EQ(insp->List().size(), 1u);
  EXPECT_EQ(insp->List()[0].Message, dcutils::kInfoNoFieldFormat);
}

TEST_F(TcpCsvTest, ServesLinesOverLoopback) {
  auto c = Started();
  const uint16_t port = PortOf(c->ListenAddress());
  Client cl(port);
  ASSERT_TRUE(cl.ok());
  cl.Send("21.5,40,dev7\r\n");
  EXPECT_EQ(NextText(), "dev7: hum=40 temp=21.5");
  cl.Send("\n22,41,\r\n");
  EXPECT_EQ(NextText(), "127_0_0_1: hum=41 temp=22");
  auto targets = c->ListTargets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_NE((*targets)[0].find(R"("state":1)"), std::string::npos) << (*targets)[0];
  EXPECT_NE((*targets)[0].find(R"("dcName":"csv")"), std::string::npos);
  auto cfg = c->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find(R"("sessions":{")"), std::string::npos);

  // A second collector on the same port fails to start with the system's reason.
  auto other = Make(R"("addr":"127.0.0.1","port":")" + std::to_string(port) + R"(","decoderType":2,"specString":"n:a;ty:number")");
  auto st = other->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("address already in use"), std::string::npos) << st.error().Text();
  EXPECT_NE(other->GetConfig()->find(R"("status":false)"), std::string::npos);

  // A target added by hand vanishes at the next pass; a closed connection too.
  auto tid = c->AddTarget(true, "t", R"({"addr":"10.0.0.1","port":"1"})");
  ASSERT_TRUE(tid);
  EXPECT_TRUE(Eventually([&] { return !c->GetTarget(*tid); }));
  EXPECT_EQ(c->GetTarget(*tid).error().Text(), "Getting target information failed");
  EXPECT_EQ(c->AddTarget(true, "t", R"({"tls":true})").error().Text(), "Adding target failed");
  EXPECT_EQ(c->AddTarget(true, "t", "nope").error().Text(), "Invalid target configuration provided");
}

// A full collector makes room by closing the connection that has waited longest without a complete line
// (a byte trickle counts for nothing), else one whose latest line is old enough, else it refuses; and a
// silent device keeps its session however long it stays silent.
TEST_F(TcpCsvTest, FullCollectorMakesRoomFromTheQuietestAndSilenceKeepsASession) {
  chan::FakeClock clock;
  auto c = std::make_shared<TCPCSV>(Deps(), clock, Duration::Seconds(5), Duration{});
  c->Init(6);
  ASSERT_TRUE(c->UpdateConfig("", std::string(R"({"controller":{"options":{"addr":"127.0.0.1","port":"0",)") +
                                      R"("decoderType":2,"specString":")" + kSpec + "\"}}}"));
  c->Status(true);
  ASSERT_TRUE(c->Start());
  const uint16_t port = PortOf(c->ListenAddress());
  auto open = [&] {
    size_t n = 0;
    for (const auto& s : c->Sessions()) n += s->state.load() == 1 ? 1 : 0;
    return n;
  };
  // The first is a device that sends a line; the rest trickle a byte now and then, never a line end.
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kMaxSessions; ++i) clients.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(Eventually([&] { return open() == kMaxSessions; }, kFillLimit)) << open();
  clients[0]->Send("1,2,a\n");
  EXPECT_EQ(NextText(), "a: hum=2 temp=1");
  for (size_t i = 1; i < kMaxSessions; ++i) clients[i]->Send("x");

  // Newcomers take the places of the trickles, one each; the device keeps its session. Which trickle goes
  // is the one accepted first, and the accepts of connections made one after another may be handled in
  // either order on the I/O threads: the test counts them rather than naming them.
  std::vector<bool> closed(kMaxSessions, false);
  auto trickles_closed = [&] {
    size_t n = 0;
    for (size_t i = 1; i < kMaxSessions; ++i) {
      if (!closed[i] && clients[i]->ClosedWithin(std::chrono::milliseconds(0))) closed[i] = true;
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  std::vector<std::unique_ptr<Client>> taken;
  for (size_t i = 1; i <= 3; ++i) {
    taken.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(Eventually([&] { return trickles_closed() == i; }, std::chrono::milliseconds(10000))) << "newcomer " << i;
    EXPECT_FALSE(taken.back()->ClosedWithin(std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(trickles_closed(), 3u);
  EXPECT_FALSE(clients[0]->ClosedWithin(std::chrono::milliseconds(0)));

  // Silence for hours closes nothing: the manager's passes leave every open session alone.
  clock.Advance(Duration::Seconds(4 * 3600));
  clock.Advance(Duration::Seconds(5));
  EXPECT_FALSE(clients[0]->ClosedWithin(std::chrono::milliseconds(300)));
  EXPECT_EQ(trickles_closed(), 3u);
  clients[0]->Send("3,4,a\n");
  EXPECT_EQ(NextText(), "a: hum=4 temp=3");
  (void)c->Stop();
}

// When every open session has delivered a line, a newcomer is refused until the quietest has been
// silent for kEvictAfter, then takes its place.
TEST_F(TcpCsvTest, FullOfTalkingDevicesWaitsForOneToFallSilent) {
  chan::FakeClock clock;
  auto q = std::make_shared<MsgChan>(kMaxSessions + 16);
  CollectorDeps deps = Deps();
  deps.publisher = path_.PublisherOn(q);
  auto c = std::make_shared<TCPCSV>(deps, clock, Duration::Seconds(5), Duration{});
  c->Init(6);
  ASSERT_TRUE(c->UpdateConfig("", std::string(R"({"controller":{"options":{"addr":"127.0.0.1","port":"0",)") +
                                      R"("decoderType":2,"specString":")" + kSpec + "\"}}}"));
  c->Status(true);
  ASSERT_TRUE(c->Start());
  const uint16_t port = PortOf(c->ListenAddress());
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kMaxSessions; ++i) clients.push_back(std::make_unique<Client>(port));
  for (auto& cl : clients) cl->Send("1,2,d\n");
  size_t got = 0;
  EXPECT_TRUE(Eventually([&] {
    while (auto m = q->TryReceive()) {
      msg::PutMsg(std::move(*m));
      ++got;
    }
    return got == kMaxSessions;
  }, kFillLimit)) << got;
  Client refused(port);
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::milliseconds(5000))) << "full, and nobody silent for long";
  clock.Advance(kEvictAfter);
  Client taken(port);
  size_t closed = 0;
  EXPECT_TRUE(Eventually([&] {
    closed = 0;
    for (auto& cl : clients) closed += cl->ClosedWithin(std::chrono::milliseconds(0)) ? 1 : 0;
    return closed == 1;
  })) << closed << " devices closed; one silent for long makes room";
  EXPECT_FALSE(taken.ClosedWithin(std::chrono::milliseconds(300)));
  (void)c->Stop();
}

// One address holds at most its bound; the next one from it is closed at once, while another address
// is still served.
TEST_F(TcpCsvTest, OneAddressHoldsAtMostItsBound) {
  auto c = Started(kSpec, 3);
  const uint16_t port = PortOf(c->ListenAddress());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(port, "127.0.0.5"));
  EXPECT_TRUE(Eventually([&] { return c->Sessions().size() == 3; }));
  Client fourth(port, "127.0.0.5");
  EXPECT_TRUE(fourth.ClosedWithin(std::chrono::milliseconds(5000)));
  Client other(port, "127.0.0.6");
  other.Send("1,2,o\n");
  EXPECT_EQ(NextText(), "o: hum=2 temp=1");
  held[0]->Send("3,4,h\n");
  EXPECT_EQ(NextText(), "h: hum=4 temp=3");
}

TEST_F(TcpCsvTest, DeletingATargetClosesItsConnection) {
  auto c = Started();
  Client cl(PortOf(c->ListenAddress()));
  cl.Send("1,2,a\n");
  EXPECT_EQ(NextText(), "a: hum=2 temp=1");
  auto s = c->Sessions();
  ASSERT_EQ(s.size(), 1u);
  c->DelTarget(s[0]->id);
  EXPECT_TRUE(Eventually([&] { return s[0]->Conn()->Closed(); }));
  cl.Send("3,4,a\n");
  EXPECT_EQ(NextText(Duration::Milliseconds(200)), "none");
}

TEST_F(TcpCsvTest, PartialLinesAtDeadlines) {
  auto c = Started("n:a;ty:string");
  Client cl(PortOf(c->ListenAddress()));
  cl.Send(std::string(3999, 'x'));
  // Kept across a deadline (1 s), then finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  cl.Send("\n");
  msg::MsgPtr m = Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(platform::text::FormatValue(m->DataMap.find(std::string_view("a"))->second).size(), 3999u);
  msg::PutMsg(std::move(m));
  cl.Send(std::string(4000, 'y'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  cl.Send("tail\n");
  EXPECT_EQ(NextText(), "127_0_0_1: a=tail");
}

TEST_F(TcpCsvTest, ResetsAndManyConnectionsDoNotStopReading) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  (void)setrlimit(RLIMIT_NOFILE, &lim);
  auto c = Started();
  const uint16_t port = PortOf(c->ListenAddress());
  for (int i = 0; i < 50; ++i) {
    Client cl(port);
    cl.Send("1,2,half");
    cl.Reset();
  }
  {
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 1000; ++i) {
      many.push_back(std::make_unique<Client>(port));
      if (!many.back()->ok()) break;
    }
    EXPECT_GE(many.size(), 500u);
  }
  Client last(port);
  ASSERT_TRUE(last.ok());
  last.Send("5,6,z\n");
  EXPECT_EQ(NextText(Duration::Seconds(10)), "z: hum=6 temp=5");
  EXPECT_TRUE(Eventually([&] { return c->Sessions().size() == 1; }));
}

}  // namespace
}  // namespace vaxo::datacollectors::tcpcsv
