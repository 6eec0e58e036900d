/*
 * Checks the id text against hand-computed bytes, then the refusals of Parse, the sort order, the
 * packed parts and uniqueness under threads. Tests that need exact parts build their own Generator
 * with a fixed counter start and pass the time in, so they do not depend on the clock; only the
 * thread test goes through the process-wide generator.
 */
#include "platform/ids/ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vaxo::platform::ids {
namespace {

// Fills the front from `head`, leaves the rest zero and ORs `last` into the final byte. `head` may
// hold at most 12 values, because the copy does not check.
std::array<uint8_t, kRawLen> Bytes(std::initializer_list<uint8_t> head, uint8_t last = 0) {
  std::array<uint8_t, kRawLen> b{};
  std::copy(head.begin(), head.end(), b.begin());
  b[kRawLen - 1] |= last;
  return b;
}

TEST(IdsTest, TextOfKnownBytes) {
  struct Case {
    std::array<uint8_t, kRawLen> bytes;
    const char* text;
  };
  // The first digit holds the top five bits: 0x80 is 10000 000, so 16 or g, and 0x08 is 00001 000,
  // so 1. The last digit holds only the lowest bit, so 0x02 shows up one place earlier.
  const Case cases[] = {
      {Bytes({}), "00000000000000000000"},
      {Bytes({0x80}), "g0000000000000000000"},
      {Bytes({0x08}), "10000000000000000000"},
      {Bytes({}, 0x01), "0000000000000000000g"},   // the last bit alone
      {Bytes({}, 0x02), "00000000000000000010"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "vvvvvvvvvvvvvvvvvvvg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ID(c.bytes).String(), c.text);
    auto parsed = ID::Parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->Bytes(), c.bytes);
  }
}

TEST(IdsTest, ParseRefusesWhatIsNotAnId) {
  // Wrong lengths come first, then characters outside the digits. In the last two only the padding
  // is wrong: h is 10001 and 1 is 00001, and both set bits below the one that counts.
  for (const char* text : {"", "0000000000000000000", "000000000000000000000", "A0000000000000000000",
                           "w0000000000000000000", "0000000000-000000000", "0000000000000000000h",
                           "00000000000000000001"}) {
    SCOPED_TRACE(text);
    auto parsed = ID::Parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), "invalid ID");
  }
}

// Text order is byte order, for any bytes: that is what makes keys sort by creation.
TEST(IdsTest, TextsSortAsBytesAndRoundTrip) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, kRawLen> a, b;
    for (auto& x : a) x = static_cast<uint8_t>(byte(random));
    b = a;
    // Changing a single byte puts the first difference at any position, which two independent
    // random ids would seldom do.
    b[random() % kRawLen] = static_cast<uint8_t>(byte(random));  // often a near neighbour
    ID ia(a), ib(b);
    EXPECT_EQ(ia < ib, ia.String() < ib.String());
    EXPECT_EQ(*ID::Parse(ia.String()), ia);
  }
}

TEST(IdsTest, PartsAndTime) {
  Generator gen({0xab, 0xcd, 0xef}, 0x1234, 0x00fffffe);
  // The fraction and the zone are there to be dropped: the id keeps whole seconds and reads back
  // as UTC.
  ID id = gen.NewAt(base::Time::Unix(1714567890, 999000000).InZone(7200, "CEST"));
  EXPECT_EQ(id.Seconds(), 1714567890u);
  EXPECT_TRUE(id.Time().Equal(base::Time::Unix(1714567890, 0)));
  EXPECT_TRUE(id.Time().IsUTC());
  EXPECT_EQ(id.Machine(), (std::array<uint8_t, 3>{0xab, 0xcd, 0xef}));
  EXPECT_EQ(id.Pid(), 0x1234);
  EXPECT_EQ(id.Counter(), 0xfffffeu);
  EXPECT_EQ(ID::Parse(id.String())->Time().UnixSec(), 1714567890);
}

TEST(IdsTest, OneGeneratorSortsByCreation) {
  // The first eight ids take 0xfffff1 to 0xfffff8 and the next seven 0xfffff9 to 0xffffff, so the
  // wrap falls on second[7].
  Generator gen({1, 2, 3}, 7, 0x00fffff1);
  std::vector<std::string> first, second;
  for (int i = 0; i < 8; ++i) first.push_back(gen.NewAt(base::Time::Unix(1700000000, 0)).String());
  for (int i = 0; i < 8; ++i) second.push_back(gen.NewAt(base::Time::Unix(1700000001, 999)).String());
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_LT(first.back(), *std::min_element(second.begin(), second.end()));
  // The counter wrapped (0xffffff to 0) within the second second, as documented: the id made after the
  // wrap sorts before those made earlier in that second, yet after every id of the second before.
  EXPECT_EQ(ID::Parse(second[6])->Counter(), 0xffffffu);
  EXPECT_EQ(ID::Parse(second[7])->Counter(), 0x000000u);
  EXPECT_TRUE(std::is_sorted(second.begin(), second.begin() + 7));
  EXPECT_LT(second[7], second[0]);
}

TEST(IdsTest, ProcessIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<ID>> made(kThreads);
  {
    // Each thread appends only to its own list, and the jthreads join at the end of this block,
    // before the lists are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(New());
      });
    }
  }
  std::set<ID> all;
  for (auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  const ID& any = *all.begin();
  EXPECT_EQ(any.Machine(), MachineBytes());
  EXPECT_EQ(any.Pid(), static_cast<uint16_t>(getpid()));
  EXPECT_EQ(NewString().size(), kTextLen);
}

}  // namespace
}  // namespace vaxo::platform::ids
