/*
 * Converts MQTT control packets between Packet values and wire bytes. Encoding builds the body
 * first, since the header before it carries its length; PUBLISH takes a direct path that computes
 * the length instead. Decoding starts in Decoder::Next, which cuts one complete packet out of the
 * buffered stream and hands its first byte and body to DecodeBody. That function checks the wire
 * format, while ValidateConnect separately judges a CONNECT and yields a return code.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/mqtt/mqtt.h"
#include "platform/text/escape.h"

namespace vaxo::platform::mqtt {

namespace {

// The largest length that the two-byte prefix of an MQTT string can hold.
constexpr size_t kMaxField = 65535;

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Cuts the string to kMaxField before writing the prefix, so the prefix always matches the bytes
// that follow.
void PutStr(std::string& out, std::string_view s) {
  s = s.substr(0, kMaxField);
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Writes seven bits per byte, lowest group first, with the top bit meaning that more follow: 321
// becomes 0xC1, 0x02. The loop runs at least once, because a length of 0 still needs its one byte.
void PutRemaining(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// Reads the fields of a body in order; any read past the end marks the body malformed.
struct Reader {
  std::string_view s;
  size_t pos = 0;
  // Never cleared once set. Failed reads return 0 or an empty string, so a caller can read several
  // fields and test this once afterwards.
  bool bad = false;

  // Cannot wrap below zero, because each read keeps pos at or before the end.
  size_t Left() const { return s.size() - pos; }
  uint8_t U8() {
    if (Left() < 1) { bad = true; return 0; }
    return static_cast<uint8_t>(s[pos++]);
  }
  uint16_t U16() {
    // Jumps to the end, so a single leftover byte is not taken as the next field.
    if (Left() < 2) { bad = true; pos = s.size(); return 0; }
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) | static_cast<uint8_t>(s[pos + 1]));
    pos += 2;
    return v;
  }
  std::string Str() {
    uint16_t n = U16();
    if (bad || Left() < n) { bad = true; pos = s.size(); return {}; }
    std::string v(s.substr(pos, n));
    pos += n;
    return v;
  }
  // Takes what is left, possibly nothing, and cannot fail. Use it only for a last field that has
  // no length of its own.
  std::string Rest() {
    std::string v(s.substr(pos));
    pos = s.size();
    return v;
  }
};

// Returns a Status; DecodeBody takes the error out of it and wraps it again, as its own result
// type differs.
base::Status Malformed(Type t, std::string_view why) {
  return base::Fail(fmt::format("malformed {}: {}", TypeName(t), why));
}

// Whether `s` is well-formed UTF-8 without U+0000, as every MQTT string must be.
bool ValidString(std::string_view s) { return s.find('\0') == std::string_view::npos && text::ValidUTF8(s); }

// The flags a fixed header of type `t` must carry (PUBLISH's are its own).
uint8_t RequiredFlags(Type t) {
  // EncodeTo sets the same bits for these three types, so keep the two in step.
  return t == Type::Pubrel || t == Type::Subscribe || t == Type::Unsubscribe ? 0x02 : 0x00;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Connect: return "ConnectPacket";
    case Type::Connack: return "ConnackPacket";
    case Type::Publish: return "PublishPacket";
    case Type::Puback: return "PubackPacket";
    case Type::Pubrec: return "PubrecPacket";
    case Type::Pubrel: return "PubrelPacket";
    case Type::Pubcomp: return "PubcompPacket";
    case Type::Subscribe: return "SubscribePacket";
    case Type::Suback: return "SubackPacket";
    case Type::Unsubscribe: return "UnsubscribePacket";
    case Type::Unsuback: return "UnsubackPacket";
    case Type::Pingreq: return "PingreqPacket";
    case Type::Pingresp: return "PingrespPacket";
    case Type::Disconnect: return "DisconnectPacket";
  }
  // Reached only for a value outside the enumeration.
  return "UnknownPacket";
}

// Appends to out without clearing it, so several packets can be gathered in one buffer.
void EncodeTo(const Packet& p, std::string& out) {
  std::string body;
  uint8_t flags = 0;
  switch (p.type) {
    case Type::Connect:
      PutStr(body, p.protocol_name);
      body.push_back(static_cast<char>(p.protocol_level));
      body.push_back(static_cast<char>(p.connect_flags));
      PutU16(body, p.keepalive);
      PutStr(body, p.client_id);
      // Optional fields follow the connect flags, not whether the strings are empty. DecodeBody
      // reads them in this same order, so a flag and its field must agree.
      if (p.WillFlag()) {
        PutStr(body, p.will_topic);
        PutStr(body, p.will_message);
      }
      if (p.UsernameFlag()) PutStr(body, p.username);
      if (p.PasswordFlag()) PutStr(body, p.password);
      break;
    case Type::Connack:
      body.push_back(p.session_present ? 1 : 0);
      body.push_back(static_cast<char>(p.return_code));
      break;
    case Type::Publish:
      EncodePublishTo(p.topic, p.payload, p.qos, p.retain, p.dup, p.id, out);
      // Returns rather than breaks: the call has written a whole packet, and the code below would
      // add a second header.
      return;
    case Type::Pubrel:
      flags = 0x02;
      PutU16(body, p.id);
      break;
    case Type::Puback:
    case Type::Pubrec:
    case Type::Pubcomp:
    case Type::Unsuback:
      PutU16(body, p.id);
      break;
    case Type::Subscribe:
      flags = 0x02;
      PutU16(body, p.id);
      for (const auto& [f, q] : p.filters) {
        PutStr(body, f);
        body.push_back(static_cast<char>(q));
      }
      break;
    case Type::Suback:
      PutU16(body, p.id);
      for (uint8_t c : p.return_codes) body.push_back(static_cast<char>(c));
      break;
    case Type::Unsubscribe:
      flags = 0x02;
      PutU16(body, p.id);
      for (const auto& f : p.filters) PutStr(body, f.first);
      break;
    case Type::Pingreq:
    case Type::Pingresp:
    case Type::Disconnect:
      break;
  }
  // The type fills the high four bits and the flags the low four, so a SUBSCRIBE (type 8) starts
  // with 0x82.
  out.push_back(static_cast<char>((static_cast<uint8_t>(p.type) << 4) | flags));
  PutRemaining(out, body.size());
  out.append(body);
}

// Writes straight into out, sparing a copy of the payload through a temporary body. The identifier
// is sent only for QoS above 0 and is ignored otherwise.
void EncodePublishTo(std::string_view topic, std::string_view payload, uint8_t qos, bool retain, bool dup,
                     uint16_t id, std::string& out) {
  // Cut here as well as in PutStr, because the length below is computed from this size and must
  // match what is written.
  topic = topic.substr(0, kMaxField);
  out.push_back(static_cast<char>(0x30 | (dup ? 0x08 : 0) | ((qos & 0x03) << 1) | (retain ? 0x01 : 0)));
  // Topic prefix, topic, optional identifier and payload: a 3-byte topic and 5-byte payload at QoS
  // 1 give 2 + 3 + 2 + 5 = 12.
  PutRemaining(out, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  PutStr(out, topic);
  if (qos > 0) PutU16(out, id);
  out.append(payload);
}

std::string Encode(const Packet& p) {
  std::string out;
  EncodeTo(p, out);
  return out;
}

// The first failed check decides the code, so the order matters when a packet breaks several
// rules.
uint8_t ValidateConnect(const Packet& p) {
  if (p.PasswordFlag() && !p.UsernameFlag()) return kBadUsernameOrPassword;
  if (p.connect_flags & kFlagReserved) return kInvalid;
  // A will QoS of 3, or will QoS and retain bits without a will.
  if (p.WillQoS() > 2 || (!p.WillFlag() && (p.WillQoS() != 0 || p.WillRetain()))) return kInvalid;
  if (p.protocol_name == "MQIsdp") {
    // The name and level go together: MQIsdp with 3 is MQTT 3.1, and MQTT with 4 is 3.1.1.
    if (p.protocol_level != 3) return kBadProtocolVersion;
  } else if (p.protocol_name == "MQTT") {
    if (p.protocol_level != 4) return kBadProtocolVersion;
  } else {
    return kInvalid;
  }
  // A decoded packet cannot exceed these sizes, as its prefixes have 16 bits; the check matters
  // for one filled in by hand.
  if (p.client_id.size() > kMaxField || p.username.size() > kMaxField || p.password.size() > kMaxField) return kInvalid;
  // A client without an identifier cannot be found again later, so it may not ask for a kept
  // session.
  if (p.client_id.empty() && !p.CleanSession()) return kIdentifierRejected;
  return kAccepted;
}

// Expects the first header byte and exactly the bytes counted by the remaining length. The fields
// are copied into the Packet, so body need not outlive the call.
base::Result<Packet> DecodeBody(uint8_t header, std::string_view body) {
  uint8_t t = header >> 4;
  // Types 0 and 15 are refused before the cast, so the switch below sees only known types.
  if (t < 1 || t > 14) return base::Fail(fmt::format("unknown packet type {}", t));
  Packet p;
  p.type = static_cast<Type>(t);
  if (p.type != Type::Publish && (header & 0x0F) != RequiredFlags(p.type)) {
    return std::unexpected(Malformed(p.type, "invalid fixed-header flags").error());
  }
  Reader r{body};
  switch (p.type) {
    case Type::Connect: {
      p.protocol_name = r.Str();
      p.protocol_level = r.U8();
      p.connect_flags = r.U8();
      p.keepalive = r.U16();
      p.client_id = r.Str();
      if (p.WillFlag()) {
        p.will_topic = r.Str();
        p.will_message = r.Str();
      }
      if (p.UsernameFlag()) p.username = r.Str();
      if (p.PasswordFlag()) p.password = r.Str();
      // The will's QoS and retain flag travel in the connect flags; mirrored for the will packet.
      p.qos = p.WillQoS();
      p.retain = p.WillRetain();
      // Leaves before the content checks, so a short body is reported as truncated and not as,
      // say, an invalid will topic.
      if (r.bad) break;
      // The password and the will message are left out because they may hold arbitrary bytes.
      if (!ValidString(p.protocol_name) || !ValidString(p.client_id) || !ValidString(p.username)) {
        return std::unexpected(Malformed(p.type, "not a valid UTF-8 string").error());
      }
      if (p.WillFlag() && (p.will_topic.empty() || !ValidString(p.will_topic))) {
        return std::unexpected(Malformed(p.type, "invalid will topic").error());
      }
      break;
    }
    case Type::Connack:
      p.session_present = r.U8() & 0x01;
      p.return_code = r.U8();
      break;
    case Type::Publish:
      p.dup = header & 0x08;
      // For a header of 0x35 this gives QoS 2, with retain set and dup clear.
      p.qos = (header >> 1) & 0x03;
      p.retain = header & 0x01;
      if (p.qos > 2) return std::unexpected(Malformed(p.type, "QoS 3").error());
      p.topic = r.Str();
      if (p.qos > 0) p.id = r.U16();
      if (r.bad) break;
      if (p.topic.empty() || !ValidString(p.topic)) return std::unexpected(Malformed(p.type, "invalid topic").error());
      if (p.qos > 0 && p.id == 0) return std::unexpected(Malformed(p.type, "packet identifier 0").error());
      p.payload = r.Rest();
      break;
    case Type::Puback:
    case Type::Pubrec:
    case Type::Pubrel:
    case Type::Pubcomp:
    case Type::Unsuback:
      p.id = r.U16();
      break;
    case Type::Subscribe:
      p.id = r.U16();
      while (!r.bad && r.Left() > 0) {
        std::string f = r.Str();
        uint8_t q = r.U8();
        // Stops before judging a half-read entry; the shared check at the end then reports it.
        if (r.bad) break;
        // Reserved bits of the QoS byte, or QoS 3.
        if (q > 2) return std::unexpected(Malformed(p.type, "invalid requested QoS").error());
        if (f.empty() || !ValidString(f)) return std::unexpected(Malformed(p.type, "invalid topic filter").error());
        p.filters.emplace_back(std::move(f), q);
      }
      if (r.bad) break;
      // Only an identifier was sent. The protocol requires at least one filter.
      if (p.filters.empty()) return std::unexpected(Malformed(p.type, "no topic filter").error());
      if (p.id == 0) return std::unexpected(Malformed(p.type, "packet identifier 0").error());
      break;
    case Type::Suback:
      p.id = r.U16();
      while (!r.bad && r.Left() > 0) p.return_codes.push_back(r.U8());
      break;
    case Type::Unsubscribe:
      p.id = r.U16();
      while (!r.bad && r.Left() > 0) {
        std::string f = r.Str();
        if (r.bad) break;
        if (f.empty() || !ValidString(f)) return std::unexpected(Malformed(p.type, "invalid topic filter").error());
        // UNSUBSCRIBE carries no QoS, so the 0 just fills the pair; EncodeTo skips it for this
        // type.
        p.filters.emplace_back(std::move(f), 0);
      }
      if (r.bad) break;
      if (p.filters.empty()) return std::unexpected(Malformed(p.type, "no topic filter").error());
      if (p.id == 0) return std::unexpected(Malformed(p.type, "packet identifier 0").error());
      break;
    case Type::Pingreq:
    case Type::Pingresp:
    case Type::Disconnect:
      break;
  }
  if (r.bad) return std::unexpected(Malformed(p.type, "truncated").error());
  // Each case must consume its whole body. For example, a PUBACK with three bytes leaves one
  // unread and fails here.
  if (r.Left() > 0) return std::unexpected(Malformed(p.type, "trailing bytes").error());
  return p;
}

// Returns an empty optional while the packet is incomplete and leaves pos_ alone, so the caller
// can add bytes and try again. Call it repeatedly to drain a buffer holding several packets.
base::Result<std::optional<Packet>> Decoder::Next() {
  std::string_view s(buf_);
  s.remove_prefix(pos_);
  if (s.size() < 2) return std::nullopt;
  size_t remaining = 0;
  size_t mult = 1;
  size_t i = 1;
  for (;; ++i) {
    // MQTT allows four length bytes, at indexes 1 to 4. Testing this before the size check rejects
    // an overlong length without waiting for more input.
    if (i > 4) return base::Fail("malformed remaining length");
    if (i >= s.size()) return std::nullopt;
    uint8_t b = static_cast<uint8_t>(s[i]);
    // Reverses PutRemaining: 0xC1, 0x02 gives 65 + 2 * 128 = 321.
    remaining += (b & 0x7F) * mult;
    mult *= 128;
    if (!(b & 0x80)) break;
  }
  // Checked before the body has arrived, so an oversized packet is refused without buffering it
  // first.
  if (remaining > max_) return base::Fail(fmt::format("packet too large: {} bytes", remaining));
  // Here i is the index of the last length byte. A remaining length of 321 takes two such bytes,
  // so the total is 2 + 1 + 321 = 324.
  size_t total = i + 1 + remaining;
  if (s.size() < total) return std::nullopt;
  // Decode before the buffer is changed below, as s is a view into it.
  auto p = DecodeBody(static_cast<uint8_t>(s[0]), s.substr(i + 1, remaining));
  // Advances even when decoding failed, so a malformed packet is not read twice.
  pos_ += total;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    // Moves the unread tail only when more than half of the buffer is used up, so it shifts fewer
    // bytes than it discards. With 5000 of 9000 bytes used it moves 4000; with 5000 of 20000 it
    // waits.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!p) return std::unexpected(p.error());
  return std::optional<Packet>(std::move(*p));
}

}  // namespace vaxo::platform::mqtt
