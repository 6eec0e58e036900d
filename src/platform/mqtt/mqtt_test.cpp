/*
 * Checks the MQTT codec from three sides: packets that must survive encoding and decoding, byte
 * strings the decoder must refuse, and CONNECT packets that ValidateConnect must judge. Most byte
 * input comes from Encode, with literal bytes for truncated bodies and some bad headers. The
 * refusal tests rely on Encode writing out bad values as given, so that the decoder is what
 * rejects them. A result from Next has two layers, an error or a value, and the value may be empty
 * while bytes are still needed; the tests keep these apart. ValidateConnect is called on Packet
 * records directly, without any bytes in between.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mqtt/mqtt.h"

namespace vaxo::platform::mqtt {
namespace {

// Exactly one packet is fed, so the zero from Buffered shows that the encoded remaining length
// covers the whole body: a length too small would leave bytes behind.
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
  // Sets every flag but the reserved one, so all optional CONNECT fields are on the wire. The byte
  // is 0xF6; WillQoS shifts it right by 3 and masks with 3, giving 2.
  c.connect_flags = kFlagCleanSession | kFlagWill | (2 << 3) | kFlagWillRetain | kFlagUsername | kFlagPassword;
  c.keepalive = 30;
  c.client_id = "dev-1";
  c.will_topic = "w/t";
  // The explicit length keeps the zero byte and the x after it. A will message is binary, so
  // U+0000 is allowed here though not in the will topic.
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

  // Dup, QoS 2 and retain share the low four bits of the first byte, 0x3D here, so a flag in the
  // wrong place would show up in another field.
  Packet pub{.type = Type::Publish, .dup = true, .qos = 2, .retain = true, .topic = "a/b", .payload = "{}", .id = 7};
  d = Roundtrip(pub);
  EXPECT_TRUE(d.dup);
  EXPECT_EQ(d.qos, 2);
  EXPECT_TRUE(d.retain);
  EXPECT_EQ(d.topic, "a/b");
  EXPECT_EQ(d.payload, "{}");
  EXPECT_EQ(d.id, 7);

  // At QoS 0 no identifier is written, and a payload has no length of its own: it is whatever
  // follows the topic, here nothing.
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
  // The QoS is part of the comparison, so it has to be the 0 that the decoder leaves for
  // UNSUBSCRIBE.
  unsub.filters = {{"a/+", 0}};
  EXPECT_EQ(Roundtrip(unsub).filters, unsub.filters);

  Packet suback{.type = Type::Suback, .id = 9};
  // 0x80 is the broker's refusal of one filter. It must come through in its position, since codes
  // are matched to filters by order.
  suback.return_codes = {1, 0x80, 2};
  EXPECT_EQ(Roundtrip(suback).return_codes, suback.return_codes);

  Packet connack{.type = Type::Connack, .session_present = true, .return_code = 0};
  d = Roundtrip(connack);
  EXPECT_TRUE(d.session_present);

  // 65535 fills both identifier bytes, so losing either one changes the value. Byte order is
  // pinned by the PUBREL in WireBytes.
  for (Type t : {Type::Puback, Type::Pubrec, Type::Pubrel, Type::Pubcomp, Type::Unsuback}) {
    EXPECT_EQ(Roundtrip(Packet{.type = t, .id = 65535}).id, 65535) << TypeName(t);
  }
  for (Type t : {Type::Pingreq, Type::Pingresp, Type::Disconnect}) EXPECT_EQ(Roundtrip(Packet{.type = t}).type, t);
}

TEST(MqttCodec, WireBytes) {
  // The literals need explicit lengths because they contain zero bytes. The high half of the first
  // byte is the type and the low half the flags: PUBREL is 0x62, type 6 with the required flags 2,
  // and its identifier goes high byte first.
  EXPECT_EQ(Encode(Packet{.type = Type::Connack, .return_code = 0}), std::string("\x20\x02\x00\x00", 4));
  EXPECT_EQ(Encode(Packet{.type = Type::Pingresp}), std::string("\xd0\x00", 2));
  EXPECT_EQ(Encode(Packet{.type = Type::Pubrel, .id = 1}), std::string("\x62\x02\x00\x01", 4));
}

TEST(MqttCodec, IncrementalAndTruncated) {
  // The body is 2 + 1 bytes of topic, 2 of identifier and 300 of payload: 305, which takes two
  // length bytes, 0xB1 0x02. Feeding single bytes therefore also stops the decoder in the middle
  // of the length.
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
    // Except in the five-byte length row, the remaining length matches the bytes that follow. The
    // packet is thus complete, and waiting for more would be the wrong answer.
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
    // A decoder is of no further use after an error, so each case gets its own.
    Decoder bd;
    bd.Feed(c.bytes);
    auto r = bd.Next();
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

// What MQTT 3.1.1 calls malformed, and on which the receiver closes the connection.
TEST(MqttCodec, RefusesMalformedPackets) {
  // A CONNECT; with `will` a will on `will_topic`, with a non-empty `user` that user name.
  auto connect = [](std::string id, bool will = false, std::string will_topic = "", std::string user = "") {
    Packet c{.type = Type::Connect, .protocol_name = "MQTT", .protocol_level = 4, .client_id = std::move(id)};
    c.SetFlag(kFlagCleanSession, true);
    // The flag is set independently of the topic, which lets a case announce a will and leave its
    // topic empty.
    c.SetFlag(kFlagWill, will);
    c.will_topic = std::move(will_topic);
    c.SetFlag(kFlagUsername, !user.empty());
    c.username = std::move(user);
    return Encode(c);
  };
  auto publish = [](std::string topic, uint8_t qos = 0, uint16_t id = 1) {
    return Encode(Packet{.type = Type::Publish, .qos = qos, .topic = std::move(topic), .payload = "p", .id = id});
  };
  auto subscribe = [](std::string filter, uint8_t qos = 0, uint16_t id = 1) {
    Packet s{.type = Type::Subscribe, .id = id};
    // The filter under test comes second, so checking only the first one would not pass.
    s.filters = {{"ok", 0}, {std::move(filter), qos}};
    return Encode(s);
  };
  auto unsubscribe = [](std::string filter, uint16_t id = 1) {
    Packet u{.type = Type::Unsubscribe, .id = id};
    u.filters = {{std::move(filter), 0}};
    return Encode(u);
  };
  auto flags = [](std::string bytes, uint8_t f) {
    // Keeps the type and replaces the flags: a SUBSCRIBE starting with 0x82 becomes 0x80 for flags
    // 0 and 0x83 for flags 3.
    bytes[0] = static_cast<char>((bytes[0] & 0xF0) | f);
    return bytes;
  };
  // In order: a two-byte lead with nothing after it, an embedded zero, a slash spelled in two
  // bytes instead of one, U+D800, and U+110000, the first value past the Unicode range.
  const std::string bad_utf8("a/\xC3", 3), nul("a/\0b", 4), overlong("\xC0\xAF", 2),
      surrogate("\xED\xA0\x80", 3), beyond("\xF4\x90\x80\x80", 4);
  struct Case {
    const char* name;
    // For the QoS byte 0x41 the low two bits alone would read as QoS 1, so the decoder must judge
    // the whole byte.
    std::string bytes;
  } bad[] = {
      {"publish: empty topic", publish("")},
      {"publish: cut UTF-8", publish(bad_utf8)},
      {"publish: U+0000", publish(nul)},
      {"publish: overlong UTF-8", publish(overlong)},
      {"publish: surrogate", publish(surrogate)},
      {"publish: past U+10FFFF", publish(beyond)},
      {"publish: QoS 1 with id 0", publish("t", 1, 0)},
      {"publish: QoS 2 with id 0", publish("t", 2, 0)},
      {"publish: QoS 3", std::string("\x36\x05\x00\x01t\x00\x01", 7)},
      {"subscribe: flags 0", flags(subscribe("a"), 0)},
      {"subscribe: flags 3", flags(subscribe("a"), 3)},
      {"subscribe: id 0", subscribe("a", 0, 0)},
      {"subscribe: empty filter", subscribe("")},
      {"subscribe: U+0000 filter", subscribe(nul)},
      {"subscribe: QoS 3", subscribe("a", 3)},
      {"subscribe: reserved QoS bits", subscribe("a", 0x41)},
      {"unsubscribe: flags 0", flags(unsubscribe("a"), 0)},
      {"unsubscribe: id 0", unsubscribe("a", 0)},
      {"unsubscribe: cut UTF-8", unsubscribe(bad_utf8)},
      {"pubrel: flags 0", flags(Encode(Packet{.type = Type::Pubrel, .id = 1}), 0)},
      {"puback: flags 2", flags(Encode(Packet{.type = Type::Puback, .id = 1}), 2)},
      {"pingreq: flags 1", std::string("\xc1\x00", 2)},
      {"disconnect: flags 8", std::string("\xe8\x00", 2)},
      {"connect: flags 2", flags(connect("a"), 2)},
      {"connect: client id U+0000", connect(nul)},
      {"connect: client id cut UTF-8", connect(bad_utf8)},
      {"connect: will topic U+0000", connect("a", true, nul)},
      {"connect: empty will topic", connect("a", true, "")},
      {"connect: user name cut UTF-8", connect("a", false, "", bad_utf8)},
  };
  for (const auto& c : bad) {
    Decoder d;
    d.Feed(c.bytes);
    auto r = d.Next();
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  // Well-formed multi-byte text, wildcards and a binary password still decode.
  for (std::string ok : {publish("caf\xC3\xA9/\xF0\x9F\x8C\xA1", 1, 9), subscribe("+/\xE2\x82\xAC/#", 2),
                         connect("\xC3\xA9", true, "w/\xC3\xA9", "u\xC3\xA9")}) {
    Decoder d;
    d.Feed(ok);
    auto r = d.Next();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->has_value());
  }
}

TEST(MqttCodec, RemainingLengthLimit) {
  // Four-byte length of exactly the limit waits for the body; one byte over fails at once.
  std::string head("\x30", 1);
  std::string at = head, over = head;
  // Writes a remaining length seven bits at a time, lowest first, with the top bit set while more
  // follow.
  auto put = [](std::string& s, size_t n) {
    do {
      uint8_t b = n % 128;
      n /= 128;
      if (n) b |= 0x80;
      s.push_back(static_cast<char>(b));
    } while (n);
  };
  // The limit, 1048576, becomes 0x80 0x80 0x40, and one more becomes 0x81 0x80 0x40.
  put(at, kMaxRemaining);
  put(over, kMaxRemaining + 1);
  Decoder a, o;
  a.Feed(at);
  o.Feed(over);
  auto ra = a.Next();
  ASSERT_TRUE(ra.has_value());
  EXPECT_FALSE(ra->has_value());
  // No body byte has been fed, so the refusal must come from the length alone, before an oversized
  // body is buffered.
  EXPECT_FALSE(o.Next().has_value());

  // The payload is 786432 bytes, three quarters of the limit; with 3 bytes of topic the body stays
  // below it.
  Packet big{.type = Type::Publish, .topic = "t", .payload = std::string(3 << 20 >> 2, 'x')};
  std::string enc = Encode(big);
  // Index 0 is the fixed header, so these are the second and third length bytes; the clear top bit
  // in the third ends the length.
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
  // Builds the record without encoding it, because a 65536-byte client id would be cut to 65535 on
  // the wire and never reach the check.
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
    // The first matching rule decides: a password flag without a user name flag gives 4 even when
    // the reserved flag is also set, which alone gives kInvalid.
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
      {conn("MQTT", 4, kFlagCleanSession | kFlagWill | (3 << 3), "a"), kInvalid},
      {conn("MQTT", 4, kFlagCleanSession | (1 << 3), "a"), kInvalid},
      {conn("MQTT", 4, kFlagCleanSession | kFlagWillRetain, "a"), kInvalid},
      {conn("MQTT", 4, kFlagCleanSession | kFlagWill | (2 << 3) | kFlagWillRetain, "a"), kAccepted},
  };
  // The cast makes the flags print as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(ValidateConnect(c.p), c.want) << c.p.protocol_name << " " << int(c.p.connect_flags);
}

}  // namespace
}  // namespace vaxo::platform::mqtt
