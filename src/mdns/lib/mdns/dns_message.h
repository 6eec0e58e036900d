// DNS messages as multicast DNS and DNS-SD use them: the header, questions, and resource records of the
// kinds A, AAAA, PTR, SRV and TXT (others are kept as raw bytes), read from and written to the wire
// format with name compression.
//
// Reading is bounds-checked throughout: a message that is cut short, points a compression pointer
// anywhere but backwards, holds a name longer than 255 bytes or a record whose data does not match its
// length is refused with an error, never read past its end. Writing refuses what cannot be encoded
// (labels over 63 bytes, names over 255 bytes, TXT strings over 255 bytes, sections over 65535
// entries, messages over 65535 bytes).
//
// Every type here is a plain value; the functions keep no state and are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/net/ip.h"

namespace vaxo::mdns::lib::mdns {

using platform::base::Bytes;
using platform::base::Result;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of the class: in a multicast DNS record "flush the cache" (the record is unique), in a
// question "answer me by unicast".
inline constexpr uint16_t kClassTopBit = 0x8000;

// A domain name as its labels. A label holds any bytes, dots included (a DNS-SD instance name may have
// them); comparisons with EqualFold ignore ASCII case, as DNS does.
class Name {
 public:
  Name() = default;  // the root
  explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}

  // The labels of a dotted text such as "trvaxo.local." (the final dot may be left out; "" and "." are the
  // root). No escapes are read. Fails on an empty label, a label over 63 bytes or a name over 255 bytes.
  static Result<Name> Parse(std::string_view dotted);

  const std::vector<std::string>& Labels() const { return labels_; }
  // A name with `label` in front of this one's labels.
  Name Prepend(std::string label) const;
  // Dotted text with the final dot ("." for the root); a dot or backslash inside a label is written with a
  // backslash before it.
  std::string String() const;
  bool EqualFold(const Name& other) const;
  bool operator==(const Name&) const = default;  // exact bytes

 private:
  std::vector<std::string> labels_;
};

struct Header {
  uint16_t id = 0;
  bool response = false;  // QR
  uint8_t opcode = 0;     // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved Z bit, kept as read
  bool authentic_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // 4 bits

  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = kClassIN;  // with kClassTopBit when a unicast answer is asked for

  bool operator==(const Question&) const = default;
};

struct AAAAData {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const AAAAData&) const = default;
};
struct PTRData {
  Name target;
  bool operator==(const PTRData&) const = default;
};
struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  bool operator==(const SRVData&) const = default;
};
struct TXTData {
  std::vector<std::string> entries;  // each at most 255 bytes
  bool operator==(const TXTData&) const = default;
};
// Data of a type this codec does not read, as it stood on the wire.
struct RawData {
  Bytes bytes;
  bool operator==(const RawData&) const = default;
};

using RData = std::variant<RawData, platform::net::IPv4, AAAAData, PTRData, SRVData, TXTData>;

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rclass = kClassIN;  // with kClassTopBit for a unique record (cache flush)
  uint32_t ttl = 0;
  // Must match `type`: IPv4 for A, AAAAData for AAAA, PTRData, SRVData, TXTData; RawData for any type.
  RData data;

  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool operator==(const Message&) const = default;
};

// Reads one message. The error says what was malformed ("dns: ...").
Result<Message> Unpack(std::span<const uint8_t> wire);

// Writes `msg` with name compression (not in SRV targets, which older resolvers read uncompressed).
// The error says what cannot be encoded.
Result<Bytes> Pack(const Message& msg);

}  // namespace vaxo::mdns::lib::mdns
