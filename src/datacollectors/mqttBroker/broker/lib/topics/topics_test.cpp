/*
 * Exercises the in-memory topic tree through its public calls: subscribing, looking up
 * subscribers, storing and reading retained messages, and the registry that finds a provider by
 * name. The tests build their own trees with NewMemTopics, so nothing subscribed or retained
 * carries over from one to the next. Lookups fill two vectors passed in by the caller, where entry
 * i of qoss belongs to entry i of subs. Failures come back as result values whose text is compared
 * in full, so rewording an error breaks these tests.
 */
#include "datacollectors/mqttBroker/broker/lib/topics/topics.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vaxo::datacollectors::mqttbroker::topics {
namespace {

using platform::mqtt::Packet;
using platform::mqtt::Type;

// Allocates a new object on each call, so a test that wants to unsubscribe later has to keep the
// pointer it subscribed with.
Subscriber Sub(std::string name) { return std::make_shared<std::string>(std::move(name)); }

// The cast back is valid only for subscribers made by Sub. The set folds duplicates, so counts are
// checked on the vector instead.
std::set<std::string> Names(const std::vector<Subscriber>& subs) {
  std::set<std::string> out;
  for (const auto& s : subs) out.insert(*std::static_pointer_cast<std::string>(s));
  return out;
}

PacketPtr Pub(std::string topic, std::string payload) {
  return std::make_shared<const Packet>(Packet{.type = Type::Publish, .retain = true, .topic = std::move(topic),
                                               .payload = std::move(payload)});
}

TEST(MqttTopics, MatchTable) {
  struct Case {
    std::string filter;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  } cases[] = {
      {"a/#", {"a", "a/b", "a/b/c", "a/"}, {"b", "ab"}},
      {"a/+", {"a/b", "a/"}, {"a", "a/b/c"}},
      {"+", {"a", ""}, {"a/b", "/a"}},
      {"#", {"a", "a/b", "$SYS/broker/x", "/"}, {}},
      // An empty level is a literal level of its own.
      {"/a", {"/a"}, {"x/a", "a"}},
      {"a/", {"a/"}, {"a", "a/b"}},
      {"a//b", {"a//b"}, {"a/x/b", "a/b"}},
      {"+/a", {"x/a", "/a"}, {"a"}},
      {"/lit", {"/lit"}, {"x/lit"}},
  };
  // A fresh tree per filter means that a hit can only come from the filter under test.
  for (const auto& c : cases) {
    auto p = NewMemTopics();
    auto s = Sub(c.filter);
    ASSERT_TRUE(p->Subscribe(c.filter, 1, s).has_value()) << c.filter;
    std::vector<Subscriber> subs;
    std::vector<uint8_t> qoss;
    // subs and qoss are not cleared between lookups, so the size check also proves that a lookup
    // replaces the old contents instead of appending.
    for (const auto& t : c.match) {
      ASSERT_TRUE(p->Subscribers(t, subs, qoss).has_value()) << t;
      EXPECT_EQ(subs.size(), 1u) << c.filter << " should match " << t;
      // The size check above does not stop the test, so an empty result must not be indexed.
      if (!qoss.empty()) {
        EXPECT_EQ(qoss[0], 1);  // the granted QoS
      }
    }
    for (const auto& t : c.no_match) {
      ASSERT_TRUE(p->Subscribers(t, subs, qoss).has_value()) << t;
      EXPECT_TRUE(subs.empty()) << c.filter << " should not match " << t;
    }
  }
}

TEST(MqttTopics, LevelErrors) {
  struct Case {
    std::string filter;
    std::string err;
  } cases[] = {
      {"a/#/b", "Multi-level wildcard found in topic and it's not at the last level"},
      {"a/b#", "Wildcard character '#' must occupy entire topic level"},
      {"a+/b", "Wildcard character '+' must occupy entire topic level"},
      {"#a", "Wildcard characters '#' and '+' must occupy entire topic level"},
  };
  auto p = NewMemTopics();
  for (const auto& c : cases) {
    auto r = p->Subscribe(c.filter, 0, Sub("x"));
    ASSERT_FALSE(r.has_value()) << c.filter;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The filter is valid here, which leaves the QoS as the reason for refusal: MQTT defines 0, 1
  // and 2 only.
  EXPECT_EQ(p->Subscribe("a", 3, Sub("x")).error().Text(), "Invalid QoS 3");
  EXPECT_EQ(p->Subscribe("a", 0, nullptr).error().Text(), "Subscriber cannot be nil");
}

TEST(MqttTopics, WildcardTopicNamesReachNobodyAndAreNotRetained) {
  auto p = NewMemTopics();
  ASSERT_TRUE(p->Subscribe("a/+", 0, Sub("plus")).has_value());
  ASSERT_TRUE(p->Subscribe("#", 0, Sub("all")).has_value());
  std::vector<Subscriber> subs;
  std::vector<uint8_t> qoss;
  // Read as plain names, these topics would match "#", and the first two "a/+" as well, so an
  // empty list shows they were refused.
  for (std::string t : {"a/+", "a/#", "a/b#"}) {
    EXPECT_FALSE(p->Subscribers(t, subs, qoss).has_value()) << t;
    EXPECT_TRUE(subs.empty());
    EXPECT_FALSE(p->Retain(Pub(t, "x")).has_value()) << t;
  }
  std::vector<PacketPtr> got;
  ASSERT_TRUE(p->Retained("#", got).has_value());
  EXPECT_TRUE(got.empty());
}

TEST(MqttTopics, SubscribeTwiceKeepsOneEntryAndUnsubscribePrunes) {
  auto p = NewMemTopics();
  auto s = Sub("s");
  ASSERT_TRUE(p->Subscribe("a/b/c", 0, s).has_value());
  // The second call returns the newly granted QoS, 1, which replaces the 0 stored by the first.
  ASSERT_EQ(*p->Subscribe("a/b/c", 1, s), 1);
  std::vector<Subscriber> subs;
  std::vector<uint8_t> qoss;
  ASSERT_TRUE(p->Subscribers("a/b/c", subs, qoss).has_value());
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(qoss[0], 1);

  // The two errors differ: "x/y" has no node at all, while "a/b/c" exists but does not hold this
  // subscriber.
  EXPECT_EQ(p->Unsubscribe("x/y", s).error().Text(), "No topic found");
  EXPECT_EQ(p->Unsubscribe("a/b/c", Sub("other")).error().Text(), "No topic found for subscriber");
  ASSERT_TRUE(p->Unsubscribe("a/b/c", s).has_value());
  // The nodes a/b/c, a/b and a are gone with their last subscriber.
  EXPECT_EQ(p->Unsubscribe("a", s).error().Text(), "No topic found");

  // Two filters matching one topic list the subscriber twice; two subscribers on one filter both match.
  auto t = Sub("t");
  // The tree is empty again at this point. The lookup finds s through "a/b", s through "a/#" and t
  // through "a/b": three entries, two names.
  ASSERT_TRUE(p->Subscribe("a/b", 2, s).has_value());
  ASSERT_TRUE(p->Subscribe("a/#", 0, s).has_value());
  ASSERT_TRUE(p->Subscribe("a/b", 0, t).has_value());
  ASSERT_TRUE(p->Subscribers("a/b", subs, qoss).has_value());
  EXPECT_EQ(subs.size(), 3u);
  EXPECT_EQ(Names(subs), (std::set<std::string>{"s", "t"}));
}

TEST(MqttTopics, RetainedStore) {
  auto p = NewMemTopics();
  ASSERT_TRUE(p->Retain(Pub("a", "1")).has_value());
  ASSERT_TRUE(p->Retain(Pub("a/b", "2")).has_value());
  ASSERT_TRUE(p->Retain(Pub("c/b", "3")).has_value());
  ASSERT_TRUE(p->Retain(Pub("a/b", "2b")).has_value());  // replaces

  // A multiset keeps repeats, so a message returned twice for one filter would fail the
  // comparison.
  auto payloads = [&](std::string filter) {
    std::vector<PacketPtr> got;
    EXPECT_TRUE(p->Retained(filter, got).has_value());
    std::multiset<std::string> out;
    for (const auto& m : got) out.insert(m->payload);
    return out;
  };
  EXPECT_EQ(payloads("+/b"), (std::multiset<std::string>{"2b", "3"}));
  EXPECT_EQ(payloads("#"), (std::multiset<std::string>{"1", "2b", "3"}));
  // "a/#" also covers its parent level, hence "1" from topic "a" beside "2b" from "a/b".
  EXPECT_EQ(payloads("a/#"), (std::multiset<std::string>{"1", "2b"}));
  EXPECT_EQ(payloads("a"), (std::multiset<std::string>{"1"}));

  ASSERT_TRUE(p->Retain(Pub("a/b", "")).has_value());  // clears a/b, a stays
  EXPECT_EQ(payloads("a/#"), (std::multiset<std::string>{"1"}));
  // Clearing fails only where no node exists: "x/y" was never stored, whereas "c" exists as the
  // parent of "c/b".
  EXPECT_EQ(p->Retain(Pub("x/y", "")).error().Text(), "No topic found");
  ASSERT_TRUE(p->Retain(Pub("c", "")).has_value());  // a parent node without a message: no change
  EXPECT_EQ(payloads("c/b"), (std::multiset<std::string>{"3"}));
}

TEST(MqttTopics, Registry) {
  Register("b1", NewMemTopics());
  ASSERT_TRUE(NewManager("b1").has_value());
  // Removing the name makes the next NewManager call fail, with the unknown name quoted in the
  // error.
  Unregister("b1");
  EXPECT_EQ(NewManager("b1").error().Text(), "session: unknown provider \"b1\"");
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker::topics
