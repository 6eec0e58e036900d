// MQTT 3.1.1 control packets (also MQTT 3.1, protocol name "MQIsdp" level 3): one Packet record for the
// fourteen packet types, an encoder, and an incremental decoder that takes bytes as they arrive.
//
//   mqtt::Decoder d;
//   d.Feed(bytes);
//   while (auto p = d.Next()) { if (!*p) break;  /* need more bytes */  handle(**p); }
//   // !p: the stream is not MQTT (or a packet is over the limit): close the connection.
//
// The decoder refuses what MQTT 3.1.1 calls malformed, on which the receiver closes the connection:
// lengths and required fields, fixed-header flags other than the type's, a PUBLISH with QoS 3, packet
// identifier 0 where one is required, an empty topic name or filter, a SUBSCRIBE QoS byte other than 0
// to 2, and strings (protocol name, client id, will topic, user name, topics and filters) that are not
// well-formed UTF-8 or hold U+0000. The values a server decides on in a CONNECT (protocol name and
// level, connect flags) decode, and ValidateConnect judges them.
//
// Thread safety: a Decoder belongs to one reader; Encode and ValidateConnect are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::mqtt {

enum class Type : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The name of a packet type ("PublishPacket", ...).
std::string_view TypeName(Type t);

// CONNECT flag bits.
inline constexpr uint8_t kFlagReserved = 0x01;
inline constexpr uint8_t kFlagCleanSession = 0x02;
inline constexpr uint8_t kFlagWill = 0x04;
inline constexpr uint8_t kFlagWillRetain = 0x20;
inline constexpr uint8_t kFlagPassword = 0x40;
inline constexpr uint8_t kFlagUsername = 0x80;

// CONNACK return codes; kInvalid (0xFF, never sent) marks a CONNECT the server closes without a CONNACK.
inline constexpr uint8_t kAccepted = 0;
inline constexpr uint8_t kBadProtocolVersion = 1;
inline constexpr uint8_t kIdentifierRejected = 2;
inline constexpr uint8_t kBadUsernameOrPassword = 4;
inline constexpr uint8_t kNotAuthorized = 5;
inline constexpr uint8_t kInvalid = 0xFF;

// The largest remaining length the decoder takes (1 MiB).
inline constexpr size_t kMaxRemaining = 1u << 20;

struct Packet {
  Type type = Type::Pingreq;

  // PUBLISH (dup, qos, retain are the fixed-header flags); will fields of CONNECT use the same names.
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  std::string payload;
  // Packet identifier: PUBLISH at QoS 1 and 2, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK,
  // UNSUBSCRIBE, UNSUBACK.
  uint16_t id = 0;

  // CONNECT.
  std::string protocol_name;
  uint8_t protocol_level = 0;
  uint8_t connect_flags = 0;
  uint16_t keepalive = 0;
  std::string client_id;
  std::string will_topic;
  std::string will_message;
  std::string username;
  std::string password;

  // CONNACK.
  bool session_present = false;
  uint8_t return_code = 0;

  // SUBSCRIBE (filter, requested QoS) and UNSUBSCRIBE (filters, QoS unused).
  std::vector<std::pair<std::string, uint8_t>> filters;
  // SUBACK.
  std::vector<uint8_t> return_codes;

  bool CleanSession() const { return connect_flags & kFlagCleanSession; }
  bool WillFlag() const { return connect_flags & kFlagWill; }
  uint8_t WillQoS() const { return (connect_flags >> 3) & 0x03; }
  bool WillRetain() const { return connect_flags & kFlagWillRetain; }
  bool UsernameFlag() const { return connect_flags & kFlagUsername; }
  bool PasswordFlag() const { return connect_flags & kFlagPassword; }
  void SetFlag(uint8_t bit, bool on) { connect_flags = on ? (connect_flags | bit) : (connect_flags & ~bit); }
};

// Appends the packet's bytes to `out`. Fields longer than 65535 bytes are cut to that length (a CONNECT
// that needs them is refused by ValidateConnect first).
void EncodeTo(const Packet& p, std::string& out);
std::string Encode(const Packet& p);
// Appends a PUBLISH built from its parts (no Packet needed, so a delivery copies no payload).
void EncodePublishTo(std::string_view topic, std::string_view payload, uint8_t qos, bool retain, bool dup,
                     uint16_t id, std::string& out);

// The CONNACK return code for a CONNECT, first match wins: password flag without user name flag 4;
// reserved flag, will QoS 3, or will QoS or retain without a will: kInvalid; "MQIsdp" not at level 3 or
// "MQTT" not at level 4: 1; another protocol name kInvalid; client id, user name or password over 65535
// bytes kInvalid; empty client id with clean-session 0: 2; otherwise 0.
uint8_t ValidateConnect(const Packet& p);

// Decodes the body of one packet (fixed-header byte and the remaining bytes).
base::Result<Packet> DecodeBody(uint8_t header, std::string_view body);

class Decoder {
 public:
  explicit Decoder(size_t max_remaining = kMaxRemaining) : max_(max_remaining) {}

  // Appends received bytes.
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet; nullopt when more bytes are needed; an error when the bytes are not MQTT or
  // the packet is over the limit (the decoder is then of no further use).
  base::Result<std::optional<Packet>> Next();
  // Bytes received and not yet decoded.
  size_t Buffered() const { return buf_.size() - pos_; }
  // The largest remaining length taken from now on.
  void SetLimit(size_t max_remaining) { max_ = max_remaining; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  size_t max_;
};

}  // namespace vaxo::platform::mqtt
