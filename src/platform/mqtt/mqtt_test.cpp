#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mqtt/mqtt.h"

namespace vaxo::platform::mqtt {
namespace {

Packet Roundtrip(const Packet& in) {
  Decoder d;
  d.Feed(Encode(in));
  auto r = d.Next();
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(d.Buffered(), 0u);
  return **r;
}

TEST(MqttCodec, RoundTripsEveryType) {
  Packet c{.type = Type::Connect};
  c.protocol_name = "MQTT";
  c.protocol_level = 4;
  c.connect_flags = kFlagCleanSession | kFlagWill | (2 << 3) | kFlagWillRetain | kFlagUsername | kFlagPassword;
  c.keepalive = 30;
  c.client_id = "dev-1";
  c.will_topic = "w/t";
  c.will_message = std::string("bye\0x", 5);
  c.username = "u";
  c.password = "p";
  Packet d = Roundtrip(c);
  EXPECT_EQ(d.protocol_name, "MQTT");
  EXPECT_EQ(d.protocol_level, 4);
  EXPECT_EQ(d.keepalive, 30);
  EXPECT_EQ(d.client_id, "dev-1");
  EXPECT_EQ(d.will_topic, "w/t");
  EXPECT_EQ(d.will_message, c.will_message);
  EXPECT_EQ(d.WillQoS(), 2);
  EXPECT_TRUE(d.WillRetain());
  EXPECT_TRUE(d.CleanSession());
  EXPECT_EQ(d.username, "u");
  EXPECT_EQ(d.password, "p");

  Packet pub{.type = Type::Publish, .dup = true, .qos = 2, .retain = true, .topic = "a/b", .payload = "{}", .id = 7};
  d = Roundtrip(pub);
  EXPECT_TRUE(d.dup);
  EXPECT_EQ(d.qos, 2);
  EXPECT_TRUE(d.retain);
  EXPECT_EQ(d.topic, "a/b");
  EXPECT_EQ(d.payload, "{}");
  EXPECT_EQ(d.id, 7);

  Packet pub0{.type = Type::Publish, .topic = "t", .payload = ""};
  d = Roundtrip(pub0);
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.payload, "");

  Packet sub{.type = Type::Subscribe, .id = 9};
  sub.filters = {{"a/+", 1}, {"#", 2}};
  d = Roundtrip(sub);
  EXPECT_EQ(d.id, 9);
  EXPECT_EQ(d.filters, sub.filters);

  Packet unsub{.type = Type::Unsubscribe, .id = 10};
  unsub.filters = {{"a/+", 0}};
  EXPECT_EQ(Roundtrip(unsub).filters, unsub.filters);

  Packet suback{.type = Type::Suback, .id = 9};
  suback.return_codes = {1, 0x80, 2};
  EXPECT_EQ(Roundtrip(suback).return_codes, suback.return_codes);

  Packet connack{.type = Type::Connack, .session_present = true, .return_code = 0};
  d = Roundtrip(connack);
  EXPECT_TRUE(d.session_present);

  for (Type t : {Type::Puback, Type::Pubrec, Type::Pubrel, Type::Pubcomp, Type::Unsuback}) {
    EXPECT_EQ(Roundtrip(Packet{.type = t, .id = 65535}).id, 65535) << TypeName(t);
  }
  for (Type t : {Type::Pingreq, Type::Pingresp, Type::Disconnect}) EXPECT_EQ(Roundtrip(Packet{.type = t}).type, t);
}

TEST(MqttCodec, WireBytes) {
  EXPECT_EQ(Encode(Packet{.type = Type::Connack, .return_code = 0}), std::string("\x20\x02\x00\x00", 4));
  EXPECT_EQ(Encode(Packet{.type = Type::Pingresp}), std::string("\xd0\x00", 2));
  EXPECT_EQ(Encode(Packet{.type = Type::Pubrel, .id = 1}), std::string("\x62\x02\x00\x01", 4));
}

TEST(MqttCodec, IncrementalAndTruncated) {
  Packet pub{.type = Type::Publish, .qos = 1, .topic = "x", .payload = std::string(300, 'p'), .id = 3};
  std::string bytes = Encode(pub) + Encode(Packet{.type = Type::Pingreq});
  Decoder d;
  std::vector<Type> got;
  for (char c : bytes) {  // one byte at a time
    d.Feed(std::string_view(&c, 1));
    for (;;) {
      auto r = d.Next();
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
      got.push_back((*r)->type);
    }
  }
  EXPECT_EQ(got, (std::vector<Type>{Type::Publish, Type::Pingreq}));

  // Bodies that end inside a field.
  struct Case {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"connect without keepalive", std::string("\x10\x08\x00\x04MQTT\x04\x02", 10)},
      {"publish topic longer than body", std::string("\x30\x03\x00\x05x", 5)},
      {"qos1 publish without id", std::string("\x32\x03\x00\x01x", 5)},
      {"puback short", std::string("\x40\x01\x00", 3)},
      {"subscribe without filter", std::string("\x82\x02\x00\x01", 4)},
      {"subscribe without qos byte", std::string("\x82\x05\x00\x01\x00\x01x", 7)},
      {"pingreq with body", std::string("\xc0\x01\x00", 3)},
      {"type 0", std::string("\x00\x00", 2)},
      {"type 15", std::string("\xf0\x00", 2)},
      {"five-byte remaining length", std::string("\x30\xff\xff\xff\xff\x01", 6)},
  };
  for (const auto& c : bad) {
    Decoder bd;
    bd.Feed(c.bytes);
    auto r = bd.Next();
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

TEST(MqttCodec, RemainingLengthLimit) {
  // Four-byte length of exactly the limit waits for the body; one byte over fails at once.
  std::string head("\x30", 1);
  std::string at = head, over = head;
  auto put = [](std::string& s, size_t n) {
    do {
      uint8_t b = n % 128;
      n /= 128;
      if (n) b |= 0x80;
      s.push_back(static_cast<char>(b));
    } while (n);
  };
  put(at, kMaxRemaining);
  put(over, kMaxRemaining + 1);
  Decoder a, o;
  a.Feed(at);
  o.Feed(over);
  auto ra = a.Next();
  ASSERT_TRUE(ra.has_value());
  EXPECT_FALSE(ra->has_value());
  EXPECT_FALSE(o.Next().has_value());

  Packet big{.type = Type::Publish, .topic = "t", .payload = std::string(3 << 20 >> 2, 'x')};
  std::string enc = Encode(big);
  EXPECT_NE(static_cast<uint8_t>(enc[2]) & 0x80, 0);  // 786,436 bytes take three length bytes
  EXPECT_EQ(static_cast<uint8_t>(enc[3]) & 0x80, 0);
  Decoder ok;
  ok.Feed(enc);
  auto r = ok.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->payload.size(), big.payload.size());
}

TEST(MqttCodec, ConnectValidation) {
  auto conn = [](std::string name, uint8_t level, uint8_t flags, std::string id) {
    Packet p{.type = Type::Connect};
    p.protocol_name = std::move(name);
    p.protocol_level = level;
    p.connect_flags = flags;
    p.client_id = std::move(id);
    return p;
  };
  struct Case {
    Packet p;
    uint8_t want;
  } cases[] = {
      {conn("MQTT", 4, kFlagCleanSession, "a"), kAccepted},
      {conn("MQIsdp", 3, kFlagCleanSession, "a"), kAccepted},
      {conn("MQTT", 3, kFlagCleanSession, "a"), kBadProtocolVersion},
      {conn("MQIsdp", 4, kFlagCleanSession, "a"), kBadProtocolVersion},
      {conn("MQXX", 4, kFlagCleanSession, "a"), kInvalid},
      {conn("MQTT", 4, kFlagCleanSession | kFlagReserved, "a"), kInvalid},
      {conn("MQTT", 4, kFlagPassword | kFlagReserved, "a"), kBadUsernameOrPassword},
      {conn("MQTT", 4, 0, ""), kIdentifierRejected},
      {conn("MQTT", 4, kFlagCleanSession, std::string(65536, 'c')), kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateConnect(c.p), c.want) << c.p.protocol_name << " " << int(c.p.connect_flags);
}

}  // namespace
}  // namespace vaxo::platform::mqtt
