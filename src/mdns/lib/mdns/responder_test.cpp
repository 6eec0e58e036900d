/*
 * Drives the answering and reading steps of the host-name responder with made-up packets and a
 * scripted socket, so no network, extra task or real pause is involved. The first test sends
 * packed queries through processPacket and unpacks what comes back; the second calls
 * buildAResponse directly to pin the header fields. ScriptedSocket supplies the reader's hooks: it
 * plays a list of receive results and counts sleeps, accepted packets and error reports, which the
 * last test compares with a table.
 */
#include "mdns/lib/mdns/responder.h"

#include <gtest/gtest.h>

#include <deque>


namespace vaxo::mdns::lib::mdns {
namespace {

using platform::base::Duration;
using platform::net::Endpoint;
using platform::net::IPv4;
using platform::net::Received;
using platform::net::RecvStatus;

const Name kHost = *Name::Parse("trvaxo.local.");
// Two addresses, so that the tests can check that the A records keep the order given.
const std::vector<IPv4> kResponderAddrs = {IPv4::Of(192, 0, 2, 10), IPv4::Of(192, 0, 2, 11)};
const Endpoint kSender{IPv4::Of(192, 0, 2, 77), 40123};

// Packs a query with a recognisable ID. `response` sets the header bit that must make
// processPacket ignore a question that otherwise matches.
Bytes Query(std::vector<Question> questions, bool response = false) {
  Message m;
  m.header.id = 0x4242;
  m.header.response = response;
  m.questions = std::move(questions);
  return *Pack(m);
}

TEST(ResponderTest, AnswersAddressQuestionsForItsNameOnly) {
  struct Case {
    const char* what;
    Bytes packet;
    int answers;
  } cases[] = {
      {"A, lower case", Query({{*Name::Parse("trvaxo.local."), kTypeA, kClassIN}}), 1},
      {"A, mixed case", Query({{*Name::Parse("TrVAXO.Local."), kTypeA, kClassIN}}), 1},
      {"ANY", Query({{*Name::Parse("trvaxo.local."), kTypeANY, kClassIN}}), 1},
      {"AAAA", Query({{*Name::Parse("trvaxo.local."), kTypeAAAA, kClassIN}}), 0},
      {"another name", Query({{*Name::Parse("other.local."), kTypeA, kClassIN}}), 0},
      {"the name without .local", Query({{*Name::Parse("trvaxo."), kTypeA, kClassIN}}), 0},
      {"two questions for the name",
       Query({{*Name::Parse("trvaxo.local."), kTypeA, kClassIN}, {*Name::Parse("TRVAXO.local."), kTypeANY, kClassIN}}), 2},
      {"a response", Query({{*Name::Parse("trvaxo.local."), kTypeA, kClassIN}}, true), 0},
      {"not a DNS message", Bytes{1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Message> sent;
    auto send = [&](std::span<const uint8_t> data, const Endpoint& to) {
      EXPECT_EQ(to, kSender) << c.what;
      auto m = Unpack(data);
      // A failed ASSERT leaves only the lambda, so an unreadable datagram is not recorded and the
      // size check below fails as well.
      ASSERT_TRUE(m) << c.what;
      sent.push_back(*m);
    };
    // The returned count and the datagrams that reached `send` are checked separately, so that the
    // two cannot drift apart.
    EXPECT_EQ(processPacket(c.packet, kSender, kHost, kResponderAddrs, send), c.answers) << c.what;
    ASSERT_EQ(static_cast<int>(sent.size()), c.answers) << c.what;
    for (const auto& m : sent) {
      EXPECT_EQ(m.header.id, 0x4242);
      EXPECT_TRUE(m.header.response && m.header.authoritative);
      // Each datagram carries both addresses: the row with two matching questions gives two
      // datagrams of two records each.
      ASSERT_EQ(m.answers.size(), 2u) << c.what;
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(m.answers[i].name, kHost);
        EXPECT_EQ(m.answers[i].type, kTypeA);
        EXPECT_EQ(m.answers[i].rclass, kClassIN);
        EXPECT_EQ(m.answers[i].ttl, 120u);
        EXPECT_EQ(m.answers[i].data, RData(kResponderAddrs[i]));
      }
    }
  }
}

TEST(ResponderTest, AddressAnswerCopiesTheQueryHeaderAsDesigned) {
  // With opcode 2, RD and CD are set in the query but must be clear in the answer; with opcode 0
  // they come back as they were sent.
  struct Case {
    uint8_t opcode;
    bool rd, cd;
    bool want_rd, want_cd;
  } cases[] = {{0, true, true, true, true}, {0, false, false, false, false}, {2, true, true, false, false}};
  for (const auto& c : cases) {
    Message q;
    // recursion_available and rcode 5 are set here to show that they are not copied: the answer
    // must have false and 0.
    q.header = {.id = 7, .opcode = c.opcode, .recursion_desired = c.rd, .recursion_available = true,
                .checking_disabled = c.cd, .rcode = 5};
    // The first question has another name and type than the second, so copying the matching one
    // instead would be noticed.
    q.questions = {{*Name::Parse("x.local."), kTypeAAAA, kClassIN}, {kHost, kTypeA, kClassIN}};
    Message a = buildAResponse(&q, kHost, kResponderAddrs, 120);
    EXPECT_EQ(a.header.id, 7);
    EXPECT_EQ(a.header.opcode, c.opcode);
    EXPECT_EQ(a.header.recursion_desired, c.want_rd);
    EXPECT_EQ(a.header.checking_disabled, c.want_cd);
    EXPECT_FALSE(a.header.recursion_available);
    EXPECT_EQ(a.header.rcode, 0);
    EXPECT_TRUE(a.header.authoritative && a.header.response);
    ASSERT_EQ(a.questions.size(), 1u);  // only the first question is copied
    EXPECT_EQ(a.questions[0], q.questions[0]);
    EXPECT_TRUE(a.authorities.empty() && a.additionals.empty());
  }
  // This is the form used for the goodbye: no query to copy from, and TTL 0 on the address
  // records.
  Message bye = buildAResponse(nullptr, kHost, kResponderAddrs, 0);
  EXPECT_EQ(bye.header.id, 0);
  EXPECT_TRUE(bye.questions.empty());
  EXPECT_EQ(bye.answers.size(), 2u);
  EXPECT_EQ(bye.answers[0].ttl, 0u);
}

// The reader against a scripted socket: errors are injected to check when it gives up.
struct ScriptedSocket {
  std::deque<RecvStatus> script;  // played in order; kInterrupted once it runs out
  int sleeps = 0;
  int offered = 0;
  int network_errors = 0;
  bool queue_full = false;

  // Runs the reader on the calling thread until the script is used up or the error limit is
  // passed. `stopped` stays false here, so the interrupt reported for an empty script is what ends
  // the loop when there are too few errors.
  void Run() {
    ReaderHooks h;
    h.receive = [&](std::span<uint8_t> buf, Duration) {
      Received r;
      r.status = script.empty() ? RecvStatus::kInterrupted : script.front();
      if (!script.empty()) script.pop_front();
      if (r.status == RecvStatus::kError) r.error = "read udp: network is down";
      if (r.status == RecvStatus::kData) {
        // One marked byte in a large buffer: the offer hook compares the whole packet with it, so
        // a copy longer than the received size would fail.
        buf[0] = 0xAB;
        r.size = 1;
        r.from = kSender;
      }
      return r;
    };
    h.stopped = [] { return false; };
    h.sleep = [&](Duration d) {
      EXPECT_EQ(d, Duration::Seconds(1));
      ++sleeps;
      // True means that no stop came during the pause; no time passes, so the rows with many
      // errors run at once.
      return true;
    };
    h.offer = [&](Packet&& p) {
      EXPECT_EQ(p.data, Bytes{0xAB});
      if (queue_full) return false;
      ++offered;
      return true;
    };
    h.network_error = [&] { ++network_errors; };
    runReader(h);
  }
};

TEST(ResponderTest, ReaderGivesUpOnlyAfterMoreThanFiveErrorsInARow) {
  using S = RecvStatus;
  const S E = S::kError, D = S::kData, T = S::kTimeout;
  // In the first row errors one to five sleep and the sixth reports, giving 5 sleeps and 1 report,
  // and the trailing datagram is never read. In the time-out row the count is 3 before the
  // time-out and goes on to 4, 5 and 6, with the same result. In the third row the datagram sets
  // the count back to 0, so ten errors cause ten sleeps and no report.
  struct Case {
    const char* what;
    std::deque<S> script;
    int network_errors, sleeps, offered;
  } cases[] = {
      {"six errors in a row", {E, E, E, E, E, E, D}, 1, 5, 0},
      {"five errors, then data", {E, E, E, E, E, D}, 0, 5, 1},
      {"a datagram resets the count", {E, E, E, E, E, D, E, E, E, E, E, D}, 0, 10, 2},
      {"a time-out does not reset it", {E, E, E, T, E, E, E}, 1, 5, 0},
      {"quiet end on interrupt", {D, T, D}, 0, 0, 2},
  };
  for (auto& c : cases) {
    ScriptedSocket s{c.script};
    s.Run();
    EXPECT_EQ(s.network_errors, c.network_errors) << c.what;
    EXPECT_EQ(s.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(s.offered, c.offered) << c.what;
  }
  // A full queue drops the packet and goes on reading.
  ScriptedSocket full{{RecvStatus::kData, RecvStatus::kData}};
  full.queue_full = true;
  full.Run();
  EXPECT_EQ(full.offered, 0);
  // An empty script shows that the reader went on to the second datagram after the first was
  // refused.
  EXPECT_TRUE(full.script.empty());
}

}  // namespace
}  // namespace vaxo::mdns::lib::mdns
