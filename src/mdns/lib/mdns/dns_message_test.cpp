/*
 * Exercises the DNS codec from both sides: messages built as structs are packed and read back,
 * while byte strings written by hand go straight to the reader. One message with each record kind
 * serves both the round-trip test and the corruption test, which damages its packed form.
 * Hand-written input is joined from small pieces, so that counts and lengths can be made to
 * disagree with the bytes that follow. Offsets checked here count from the start of the message,
 * whose header takes 12 bytes.
 */
#include "mdns/lib/mdns/dns_message.h"
#include "mdns/lib/mdns/test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vaxo::mdns::lib::mdns {
namespace {

using platform::net::IPv4;

// Wire bytes from a mix of numbers (one byte each) and texts (their bytes).
struct Piece {
  // Both constructors are implicit so that one braced list can mix numbers and texts. A plain 0
  // prefers the int form over a null pointer and gives one zero byte.
  Piece(int b) : bytes{static_cast<uint8_t>(b)} {}
  // The text ends at its first zero byte, which is not copied, so zero bytes have to be given as
  // numbers.
  Piece(const char* s) : bytes(s, s + std::char_traits<char>::length(s)) {}
  Bytes bytes;
};
Bytes Wire(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

using test_util::N;

// Every kind of record, with names that share suffixes so that compression has work to do.
Message RichMessage() {
  Message m;
  m.header = {.id = 0xBEEF, .response = true, .opcode = 0, .authoritative = true, .recursion_desired = true,
              .checking_disabled = true, .rcode = 3};
  m.questions.push_back({N("trvaxo.local."), kTypeANY, kClassIN | kClassTopBit});
  m.answers.push_back({N("trvaxo.local."), kTypeA, kClassIN | kClassTopBit, 120, IPv4::Of(192, 0, 2, 10)});
  AAAAData v6;
  v6.bytes[0] = 0xFE;
  v6.bytes[1] = 0x80;
  v6.bytes[15] = 1;
  m.answers.push_back({N("trvaxo.local."), kTypeAAAA, kClassIN, 120, v6});
  // The instance label contains a dot. It is prepended as a single label because parsing it as
  // dotted text would split it in two.
  m.answers.push_back({N("_http._tcp.local."), kTypePTR, kClassIN, 4500,
                       PTRData{N("_http._tcp.local.").Prepend("My Vaxo. 2")}});
  m.authorities.push_back({N("_http._tcp.local.").Prepend("My Vaxo. 2"), kTypeSRV, kClassIN, 120,
                           SRVData{1, 2, 9123, N("trvaxo.local.")}});
  // The empty middle string must come back as an entry of its own, not vanish between its
  // neighbours.
  m.additionals.push_back({N("_http._tcp.local.").Prepend("My Vaxo. 2"), kTypeTXT, kClassIN, 4500,
                           TXTData{{"product=Trellivox VAXO", "", "path=/"}}});
  // Type 99 is none of the kinds the codec reads, so its three bytes must pass through unchanged.
  m.additionals.push_back({N("x.local."), 99, kClassIN, 5, RawData{{1, 2, 3}}});
  return m;
}

TEST(DnsMessageTest, PackAndUnpackRoundTripEveryRecordKind) {
  Message m = RichMessage();
  auto wire = Pack(m);
  ASSERT_TRUE(wire) << wire.error().Text();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Text();
  // Equality compares names byte for byte, so a change of letter case through compression would
  // show here.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[2].data, RData(PTRData{N("_http._tcp.local.").Prepend("My Vaxo. 2")}));
}

TEST(DnsMessageTest, RepeatedNamesAreWrittenAsPointers) {
  Message m;
  m.questions.push_back({N("trvaxo.local."), kTypeA, kClassIN});
  m.answers.push_back({N("trvaxo.local."), kTypeA, kClassIN, 120, IPv4::Of(192, 0, 2, 10)});
  m.answers.push_back({N("other.local."), kTypeA, kClassIN, 120, IPv4::Of(192, 0, 2, 11)});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // Question name at 12 (14 bytes) and its type and class; the first answer's name is a pointer to 12.
  ASSERT_GE(wire->size(), 32u);
  // 12 + 14 + 4 = 30 is where the first answer starts. The two top bits of 0xC0 mark a pointer,
  // and the other 14 bits hold the offset.
  EXPECT_EQ((*wire)[30], 0xC0);
  EXPECT_EQ((*wire)[31], 12);
  // The second answer: the label "other", then a pointer to "local" at offset 19.
  const size_t second = 30 + 2 + 10 + 4;
  // The first answer takes 2 bytes of pointer, 10 of type, class, TTL and data length, and 4 of
  // address, so `second` is 46.
  EXPECT_EQ((*wire)[second], 5);
  EXPECT_EQ((*wire)[second + 6], 0xC0);
  // 12 + 1 + 6 = 19: past the length byte and the six letters of "trvaxo".
  EXPECT_EQ((*wire)[second + 7], 19);
  EXPECT_EQ(wire->size(), second + 8 + 10 + 4);
}

TEST(DnsMessageTest, ReadsAQueryAsSentOnTheWire) {
  Bytes wire = Wire({0x12, 0x34, 0x01, 0x00, 0, 2, 0, 0, 0, 0, 0, 0,
                     6, "TrVaXo", 5, "local", 0, 0, 1, 0x80, 1,
                     // second question: a pointer to the first name
                     0xC0, 12, 0, 255, 0, 1});
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.recursion_desired);
  EXPECT_FALSE(m->header.response);
  ASSERT_EQ(m->questions.size(), 2u);
  // Reading keeps the letter case of the sender; only EqualFold ignores it.
  EXPECT_EQ(m->questions[0].name.String(), "TrVaXo.local.");
  EXPECT_TRUE(m->questions[0].name.EqualFold(N("trvaxo.local")));
  EXPECT_EQ(m->questions[0].qclass, kClassIN | kClassTopBit);
  EXPECT_EQ(m->questions[1].name, m->questions[0].name);
  EXPECT_EQ(m->questions[1].type, kTypeANY);
}

// The counts fill only the low byte of their fields, so they must stay below 256. Nothing ties
// them to what is appended afterwards.
Bytes Header(int qd, int an) { return Wire({0, 1, 0, 0, 0, qd, 0, an, 0, 0, 0, 0}); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// An answer record for "a." with the given type, data length and data.
Bytes Answer(int type, int rdlength, const Bytes& data) {
  // `rdlength` is written as given and not taken from `data`, which lets a case claim more or less
  // than it carries.
  return Cat(Wire({1, "a", 0, 0, type, 0, 1, 0, 0, 0, 120, 0, rdlength}), data);
}

// The first name starts at offset 12, so a pointer to 12 placed there refers to itself and one to
// 14 looks ahead. In the looping case the pointer does go backwards, but to the label before it,
// and following it would repeat "a" without end.
TEST(DnsMessageTest, MalformedMessagesAreRefused) {
  // 63 bytes is the longest legal label. Four of them make 4 x 64 + 1 = 257 bytes, so only the
  // total length is wrong.
  std::string long_label(63, 'x');
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"shorter than a header", Wire({0, 1, 0, 0, 0, 1})},
      {"pointer to itself", Cat(Header(1, 0), Wire({0xC0, 12, 0, 1, 0, 1}))},
      {"pointer forwards", Cat(Header(1, 0), Wire({0xC0, 14, 0, 1, 0, 1, 0}))},
      {"labels looping through a backward pointer", Cat(Header(1, 0), Wire({1, "a", 0xC0, 12, 0, 1, 0, 1}))},
      {"pointer cut in half", Cat(Header(1, 0), Wire({1, "a", 0xC0}))},
      {"reserved label type 01", Cat(Header(1, 0), Wire({0x41, "a", 0, 0, 1, 0, 1}))},
      {"reserved label type 10", Cat(Header(1, 0), Wire({0x81, "a", 0, 0, 1, 0, 1}))},
      {"label past the end", Cat(Header(1, 0), Wire({5, "ab"}))},
      {"name without its end", Cat(Header(1, 0), Wire({1, "a"}))},
      {"question without class", Cat(Header(1, 0), Wire({1, "a", 0, 0, 1, 0}))},
      {"more questions than present", Cat(Header(2, 0), Wire({1, "a", 0, 0, 1, 0, 1}))},
      {"name over 255 bytes",
       Cat(Header(1, 0), Wire({63, long_label.c_str(), 63, long_label.c_str(), 63, long_label.c_str(), 63,
                               long_label.c_str(), 0, 0, 1, 0, 1}))},
      {"record without data length", Cat(Header(0, 1), Wire({1, "a", 0, 0, 1, 0, 1, 0, 0, 0, 120, 0}))},
      {"data length past the end", Cat(Header(0, 1), Answer(1, 4, {192, 0, 2}))},
      {"A record of 3 bytes", Cat(Header(0, 1), Answer(1, 3, {192, 0, 2}))},
      {"AAAA record of 4 bytes", Cat(Header(0, 1), Answer(28, 4, {192, 0, 2, 1}))},
      {"PTR name longer than its data", Cat(Header(0, 1), Answer(12, 2, Wire({1, "b", 0})))},
      {"PTR name shorter than its data", Cat(Header(0, 1), Answer(12, 5, Wire({1, "b", 0, 9, 9})))},
      {"SRV record of 6 bytes", Cat(Header(0, 1), Answer(33, 6, {0, 0, 0, 0, 0, 80}))},
      {"SRV target past its data", Cat(Header(0, 1), Answer(33, 7, Wire({0, 0, 0, 0, 0, 80, 1, "b", 0})))},
      {"TXT string past its data", Cat(Header(0, 1), Answer(16, 3, Wire({5, "ab"})))},
  };
  // The PTR and SRV names that outrun their data still end inside the message, so a check against
  // the message end alone would let them through.
  for (const auto& c : cases) {
    auto m = Unpack(c.wire);
    EXPECT_FALSE(m) << c.what;
  }
}

TEST(DnsMessageTest, NameLengthLimitIsExact) {
  std::string l63(63, 'x'), l61(61, 'y');
  // 3 x (1 + 63) + (1 + 61) + 1 = 255 bytes on the wire.
  auto longest = Name::Parse(l63 + "." + l63 + "." + l63 + "." + l61);
  ASSERT_TRUE(longest);
  Message m;
  m.questions.push_back({*longest, kTypeA, kClassIN});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->questions[0].name, *longest);
  // The last label grows to 62 bytes, still legal by itself, but the name reaches 256 bytes.
  EXPECT_FALSE(Name::Parse(l63 + "." + l63 + "." + l63 + "." + l61 + "z"));
}

TEST(DnsMessageTest, WhatCannotBeEncodedIsRefused) {
  struct Case {
    const char* what;
    // The Name constructor checks nothing, so bad labels get as far as Pack, which has to refuse
    // them. An empty label would be written as a zero length byte, which ends a name on the wire.
    Record rec;
  } cases[] = {
      {"label over 63 bytes", {Name({std::string(64, 'a'), "local"}), kTypeA, kClassIN, 1, IPv4()}},
      {"empty label", {Name({"a", "", "local"}), kTypeA, kClassIN, 1, IPv4()}},
      {"TXT string over 255 bytes", {N("a.local"), kTypeTXT, kClassIN, 1, TXTData{{std::string(256, 't')}}}},
      {"data of another type", {N("a.local"), kTypeA, kClassIN, 1, PTRData{N("b.local")}}},
      {"SRV target with an empty label", {N("a.local"), kTypeSRV, kClassIN, 1, SRVData{0, 0, 80, Name({""})}}},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.rec);
    EXPECT_FALSE(Pack(m)) << c.what;
  }
  EXPECT_FALSE(Name::Parse("a..local"));
  EXPECT_EQ(Name::Parse("").value(), Name());
}

// Every prefix of a valid message, and many random corruptions of it, must be refused or read without
// touching memory outside the input (the sanitizers watch); whatever is read must write and read back to
// the same message.
TEST(DnsMessageTest, TruncatedAndCorruptedInputNeverReadsOutOfBounds) {
  auto wire = Pack(RichMessage());
  ASSERT_TRUE(wire);
  // Stops one byte short of the full message, the only length that may be accepted.
  for (size_t n = 0; n < wire->size(); ++n) {
    Bytes cut(wire->begin(), wire->begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Unpack(cut)) << "accepted a message cut to " << n << " bytes";
  }
  // The fixed seed makes each run apply the same edits, so a failure can be repeated.
  std::mt19937 rng(20240501);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = *wire;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] = static_cast<uint8_t>(0xC0 | (rng() & 1)); break;  // stray pointers
        // Keeps at least one byte, so the next edit never takes a remainder by zero.
        default: b.resize(at + 1); break;
      }
    }
    auto m = Unpack(b);
    if (!m) continue;
    ++accepted;
    auto again = Pack(*m);
    ASSERT_TRUE(again) << again.error().Text();
    auto back = Unpack(*again);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(*back, *m);
  }
  // Without this the loop would also pass if each damaged message were refused and the second
  // round trip never ran.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vaxo::mdns::lib::mdns
