/*
 * Checks the records and answers of one service instance as plain message values, without a socket
 * or a task. A fixed entry goes through ServiceRecords::Make, and the messages that Announcement
 * and Answer build from it are compared with expected sections. Ask builds the incoming queries,
 * and Summary reduces the resulting records to short strings so that a table row can state a whole
 * answer. TTLs, classes and record data do not show in those strings and are checked separately
 * where they matter.
 */
#include "mdns/lib/mdns/registration.h"

#include <gtest/gtest.h>

#include "mdns/lib/mdns/service.h"
#include "mdns/lib/mdns/test_util.h"

namespace vaxo::mdns::lib::mdns {
namespace {

using platform::net::IPv4;

using test_util::N;

// The instance is in mixed case and the host in lower case, so the expectations show that record
// names keep the configured spelling of the instance.
ServiceEntry Entry() {
  return {"TrVaxo", "_http._tcp", "local.", 9123, TxtEntries("TrVaxo"), N("trvaxo.local.")};
}

const std::vector<IPv4> kAddrs = {IPv4::Of(192, 0, 2, 10)};

// The ID is nonzero so that a copied ID (99, for legacy queriers) can be told from a cleared one
// (0). `known` goes into the answer section, where a querier lists the records it already holds.
Message Ask(std::vector<Question> qs, std::vector<Record> known = {}) {
  Message m;
  m.header.id = 99;
  m.questions = std::move(qs);
  m.answers = std::move(known);
  return m;
}

// "PTR name" per record, for compact expectations.
std::vector<std::string> Summary(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    // A type not listed here becomes "?", which matches no expectation and so fails the
    // comparison.
    const char* t = r.type == kTypePTR ? "PTR" : r.type == kTypeSRV ? "SRV" : r.type == kTypeTXT ? "TXT" : r.type == kTypeA ? "A" : "?";
    out.push_back(std::string(t) + " " + r.name.String());
  }
  return out;
}

TEST(RegistrationTest, RecordsOfTheInstance) {
  auto recs = ServiceRecords::Make(Entry());
  ASSERT_TRUE(recs) << recs.error().Text();
  Message a = recs->Announcement(kAddrs, false);
  ASSERT_EQ(a.answers.size(), 3u);
  // The answers are compared by index, so the order PTR, SRV, TXT is part of what is checked.
  EXPECT_EQ(a.answers[0].data, RData(PTRData{N("_http._tcp.local.").Prepend("TrVaxo")}));
  EXPECT_EQ(a.answers[1].data, RData(SRVData{0, 0, 9123, N("trvaxo.local.")}));
  EXPECT_EQ(a.answers[2].data,
            RData(TXTData{{"product=Trellivox VAXO", "instance=TrVaxo", "path=/"}}));
  EXPECT_EQ(Summary(a.additionals), std::vector<std::string>{"A trvaxo.local."});
  Message bye = recs->Announcement(kAddrs, true);
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_TRUE(bye.additionals.empty());

  // Port 0 lies just below the valid range, and a label of 64 characters is one over the DNS limit
  // of 63.
  EXPECT_FALSE(ServiceRecords::Make({"x", "_http._tcp", "local.", 0, {}, N("x.local.")}));
  EXPECT_FALSE(ServiceRecords::Make({std::string(64, 'x'), "_http._tcp", "local.", 80, {}, N("x.local.")}));
}

TEST(RegistrationTest, AnswersServiceDiscoveryQuestions) {
  auto recs = ServiceRecords::Make(Entry());
  ASSERT_TRUE(recs);
  const Name svc = N("_http._tcp.local."), inst = svc.Prepend("trvaxo");  // any case matches
  const uint16_t any_class = 255;
  // The known-answer rows lie on both sides of half the PTR TTL of 4500: a held record with 2250
  // seconds left suppresses the answer, one with 2249 does not. A suppressed PTR takes its
  // additional records with it. A held PTR to another instance suppresses nothing, because its
  // data differs.
  struct Case {
    const char* what;
    Message query;
    std::vector<std::string> answers, additionals;
  } cases[] = {
      {"browse", Ask({{svc, kTypePTR, kClassIN}}), {"PTR _http._tcp.local."},
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local.", "A trvaxo.local."}},
      {"browse asking for unicast", Ask({{svc, kTypePTR, kClassIN | kClassTopBit}}), {"PTR _http._tcp.local."},
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local.", "A trvaxo.local."}},
      {"resolve", Ask({{inst, kTypeSRV, kClassIN}, {inst, kTypeTXT, kClassIN}}),
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local."}, {"A trvaxo.local."}},
      {"ANY of the instance in class ANY", Ask({{inst, kTypeANY, any_class}}),
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local."}, {"A trvaxo.local."}},
      {"service types", Ask({{N("_services._dns-sd._udp.local."), kTypePTR, kClassIN}}),
       {"PTR _services._dns-sd._udp.local."}, {}},
      {"another service type", Ask({{N("_ipp._tcp.local."), kTypePTR, kClassIN}}), {}, {}},
      {"address of the host: not ours here", Ask({{N("trvaxo.local."), kTypeA, kClassIN}}), {}, {}},
      {"another class", Ask({{svc, kTypePTR, 3}}), {}, {}},
      {"known answer with enough TTL",
       Ask({{svc, kTypePTR, kClassIN}}, {{svc, kTypePTR, kClassIN, 2250, PTRData{inst}}}), {}, {}},
      {"known answer about to expire",
       Ask({{svc, kTypePTR, kClassIN}}, {{svc, kTypePTR, kClassIN, 2249, PTRData{inst}}}), {"PTR _http._tcp.local."},
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local.", "A trvaxo.local."}},
      {"known answer of another instance",
       Ask({{svc, kTypePTR, kClassIN}}, {{svc, kTypePTR, kClassIN, 4500, PTRData{svc.Prepend("other")}}}),
       {"PTR _http._tcp.local."},
       {"SRV TrVaxo._http._tcp.local.", "TXT TrVaxo._http._tcp.local.", "A trvaxo.local."}},
  };
  for (const auto& c : cases) {
    Message m = recs->Answer(c.query, false, kAddrs);
    EXPECT_EQ(Summary(m.answers), c.answers) << c.what;
    EXPECT_EQ(Summary(m.additionals), c.additionals) << c.what;
    // The query had ID 99 and a question; neither may appear in an answer meant for multicast.
    EXPECT_EQ(m.header.id, 0) << c.what;
    EXPECT_TRUE(m.questions.empty()) << c.what;
    EXPECT_TRUE(Pack(m)) << c.what;
  }
}

TEST(RegistrationTest, LegacyQueriesGetTheirIdQuestionsAndShortTTLs) {
  auto recs = ServiceRecords::Make(Entry());
  ASSERT_TRUE(recs);
  Message q = Ask({{N("_http._tcp.local."), kTypePTR, kClassIN}});
  Message m = recs->Answer(q, true, kAddrs);
  EXPECT_EQ(m.header.id, 99);
  EXPECT_EQ(m.questions, q.questions);
  // Without this check the loop over the answers would pass on an empty section.
  ASSERT_FALSE(m.answers.empty());
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      // The SRV, TXT, PTR and address records normally carry 120 or 4500 seconds, so both sections
      // have to be capped, not only the answers.
      EXPECT_LE(r.ttl, kLegacyTTL);
      EXPECT_EQ(r.rclass, kClassIN);  // no cache-flush bit for a querier that is no mDNS responder
    }
  }
}

}  // namespace
}  // namespace vaxo::mdns::lib::mdns
