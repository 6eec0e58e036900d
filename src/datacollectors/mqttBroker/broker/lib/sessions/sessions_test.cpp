/*
 * Tests one Session through its life, then the store through a registered provider and its
 * Manager. Both check the exact error texts as well as the results.
 */
#include "datacollectors/mqttBroker/broker/lib/sessions/sessions.h"

#include <string>

#include <gtest/gtest.h>

namespace vaxo::datacollectors::mqttbroker::sessions {
namespace {

// Builds a CONNECT by hand, with the will fields filled in only on request.
Packet Connect(std::string id, bool clean, bool will = false) {
  Packet p{.type = platform::mqtt::Type::Connect};
  p.protocol_name = "MQTT";
  p.protocol_level = 4;
  p.client_id = std::move(id);
  p.SetFlag(platform::mqtt::kFlagCleanSession, clean);
  if (will) {
    p.SetFlag(platform::mqtt::kFlagWill, true);
    // Bit 3 of the MQTT connect flags is the low bit of the two-bit will QoS, so this sets QoS 1.
    p.connect_flags |= 1 << 3;
    p.will_topic = "w";
    p.will_message = "gone";
  }
  return p;
}

TEST(MqttSessions, SessionLifecycle) {
  Session s("A");
  EXPECT_EQ(s.AddTopic("a", 1).error().Text(), "Session not yet initialized");
  EXPECT_EQ(s.RemoveTopic("a").error().Text(), "Session not yet initialized");
  EXPECT_EQ(s.Topics().error().Text(), "Session not yet initialized");
  ASSERT_TRUE(s.Init(Connect("A", false, true)).has_value());
  // This second CONNECT has no will, so the checks below also show that a refused Init leaves the
  // first will in place.
  EXPECT_EQ(s.Init(Connect("A", false)).error().Text(), "Session already initialized");
  ASSERT_NE(s.Will(), nullptr);
  EXPECT_EQ(s.Will()->topic, "w");
  EXPECT_EQ(s.Will()->qos, 1);
  EXPECT_EQ(s.Will()->payload, "gone");
  EXPECT_FALSE(s.CleanSession());
  EXPECT_TRUE(s.WillFlag());
  ASSERT_TRUE(s.AddTopic("$share/g/a", 1).has_value());
  // Same filter with another QoS: the entry must change from 1 to 2, not double.
  ASSERT_TRUE(s.AddTopic("$share/g/a", 2).has_value());
  ASSERT_TRUE(s.AddTopic("b", 0).has_value());
  ASSERT_TRUE(s.RemoveTopic("b").has_value());
  // Removing a filter that was never added succeeds.
  ASSERT_TRUE(s.RemoveTopic("never").has_value());
  auto t = s.Topics();
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0], (std::pair<std::string, uint8_t>{"$share/g/a", 2}));
  // Update replaces the CONNECT but keeps will and topics.
  ASSERT_TRUE(s.Update(Connect("A", true)).has_value());
  EXPECT_TRUE(s.CleanSession());
  EXPECT_NE(s.Will(), nullptr);
  EXPECT_EQ(s.Topics()->size(), 1u);
}

TEST(MqttSessions, StoreAndManager) {
  Register("sess-test", NewMemProvider());
  auto m = NewManager("sess-test");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(NewManager("nope").error().Text(), "session: unknown provider \"nope\"");
  EXPECT_EQ(m->Get("A").error().Text(), "store/Get: No session found for key A");
  auto a = m->New("A");
  ASSERT_TRUE(a.has_value());
  auto a2 = m->New("A");  // replaces
  // Both pointers are still held here, so different addresses prove that two separate sessions
  // exist, though the store counts one.
  EXPECT_NE(a->get(), a2->get());
  EXPECT_EQ(m->Count(), 1);
  auto gen = m->New("");
  ASSERT_TRUE(gen.has_value());
  const std::string& key = (*gen)->Key();
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // "A" and the generated key.
  EXPECT_EQ(m->List().size(), 2u);
  m->Del("A");
  // Deleting an absent key does nothing, so the count below drops by just one.
  m->Del("A");
  EXPECT_EQ(m->Count(), 1);
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(m->Count(), 0);
  // The registry outlives the test, and Register would keep a leftover entry under this name.
  Unregister("sess-test");
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker::sessions
