/*
 * Converts register bytes to typed numbers and back, keeping no state between calls. Apart from
 * the byte and BCD forms, decoding gathers the bytes into one unsigned number and reinterprets it
 * as signed or float. Encoding first turns the dynamic value into an integer or a float and then
 * cuts that into bytes. DecodeValue and EncodeValue pick the codec from a type word; the
 * eight-byte codecs have no such word and are called directly.
 */
#include "datacollectors/modbusclient/registers/codecs.h"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "platform/text/number.h"

namespace vaxo::datacollectors::modbusclient::registers {

namespace base = platform::base;

const base::Error ErrInvalidDataLength = base::Error::Sentinel("invalid data length");
const base::Error ErrInvalidValueType = base::Error::Sentinel("invalid value type");

namespace {

// The first n bytes as one big-endian number (little-endian: the bytes reversed).
Result<uint64_t> takeBytes(ByteView b, size_t n, bool little_endian) {
  if (b.size() < n) return std::unexpected(ErrInvalidDataLength);
  uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so the first byte read ends up most
  // significant. The bytes 01 02 give 0x0102 = 258, or 0x0201 = 513 when read from the back.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b[little_endian ? n - 1 - i : i];
  return v;
}

// n bytes of the low-order bits of v, big-endian (or reversed).
Bytes putBytes(uint64_t v, size_t n, bool little_endian) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    // The shift takes the most significant of the n bytes first and the cast drops all bits above
    // it: 300 in two bytes gives 0x01, then 0x2C.
    uint8_t byte = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out[little_endian ? n - 1 - i : i] = byte;
  }
  return out;
}

// Text as an integer: an optional base prefix (0x, 0o, 0b, a leading 0 for octal) and an optional
// fraction made only of zeros ("12.000").
Result<int64_t> parseIntText(std::string_view s) {
  // The integer parser sees only the part before the dot, so "12.000" parses as 12 and "12.5"
  // fails. An empty fraction, as in "12.", passes as well.
  auto dot = s.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.find_first_not_of('0') != std::string_view::npos) return std::unexpected(ErrInvalidValueType);
    s = s.substr(0, dot);
  }
  auto v = platform::text::ParseInt(s, 0, 64);
  if (!v) return std::unexpected(ErrInvalidValueType);
  return *v;
}

// The value as an integer whose low-order bits the caller keeps. An unsigned target refuses negatives.
Result<uint64_t> toInteger(const Value& v, bool is_unsigned) {
  switch (v.kind()) {
    case base::Kind::Null:
      return 0;
    case base::Kind::Bool:
      return v.AsBool() ? 1 : 0;
    case base::Kind::Int:
      if (is_unsigned && v.AsInt() < 0) return std::unexpected(ErrInvalidValueType);
      // A negative becomes its 64-bit two's complement, so the low bytes of -1 are all FF at any
      // width.
      return static_cast<uint64_t>(v.AsInt());
    case base::Kind::Uint:
      return v.AsUint();
    case base::Kind::Float: {
      double f = v.AsFloat();
      // The sign is tested before truncation, so -0.5 is refused for an unsigned target although
      // it would truncate to 0. NaN and infinity must stop here because converting them to an
      // integer is undefined.
      if (!std::isfinite(f) || (is_unsigned && f < 0)) return std::unexpected(ErrInvalidValueType);
      double t = std::trunc(f);
      if (t >= 18446744073709551616.0 || t < -9223372036854775808.0) return std::unexpected(ErrInvalidValueType);
      // From 2^63 up a value does not fit int64_t and is converted directly. The rest goes through
      // int64_t, since converting a negative double straight to an unsigned type is undefined.
      if (t >= 9223372036854775808.0) return static_cast<uint64_t>(t);
      return static_cast<uint64_t>(static_cast<int64_t>(t));
    }
    case base::Kind::String: {
      auto i = parseIntText(v.AsString());
      if (!i || (is_unsigned && *i < 0)) return std::unexpected(ErrInvalidValueType);
      return static_cast<uint64_t>(*i);
    }
    default:
      return std::unexpected(ErrInvalidValueType);
  }
}

// Text is parsed as a float here, not by parseIntText, so fractions survive. Negative values are
// accepted.
Result<float> toFloat32(const Value& v) {
  switch (v.kind()) {
    case base::Kind::Null:
      return 0.0f;
    case base::Kind::Bool:
      return v.AsBool() ? 1.0f : 0.0f;
    case base::Kind::Int:
      return static_cast<float>(v.AsInt());
    case base::Kind::Uint:
      return static_cast<float>(v.AsUint());
    case base::Kind::Float:
      return static_cast<float>(v.AsFloat());
    case base::Kind::String: {
      auto f = platform::text::ParseFloat(v.AsString());
      if (!f) return std::unexpected(ErrInvalidValueType);
      return static_cast<float>(*f);
    }
    default:
      return std::unexpected(ErrInvalidValueType);
  }
}

// The value is not checked against the width n: 70000 in two bytes leaves 70000 - 65536 = 4464,
// written as 11 70.
Result<Bytes> encodeInt(const Value& v, size_t n, bool is_unsigned, bool little_endian) {
  auto i = toInteger(v, is_unsigned);
  if (!i) return std::unexpected(i.error());
  return putBytes(*i, n, little_endian);
}

}  // namespace

Result<uint8_t> BinDecodeByte(ByteView b) {
  if (b.empty()) return std::unexpected(ErrInvalidDataLength);
  return b[0];
}

Result<uint16_t> BinDecodeWord(ByteView b, bool le) {
  auto v = takeBytes(b, 2, le);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

// The word is assembled unsigned and then reread as two's complement, so FF FF is 65535 before the
// cast and -1 after it.
Result<int16_t> BinDecodeShort(ByteView b, bool le) {
  auto v = BinDecodeWord(b, le);
  if (!v) return std::unexpected(v.error());
  return static_cast<int16_t>(*v);
}

Result<uint32_t> BinDecodeDWord(ByteView b, bool le) {
  auto v = takeBytes(b, 4, le);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

Result<int32_t> BinDecodeLong(ByteView b, bool le) {
  auto v = BinDecodeDWord(b, le);
  if (!v) return std::unexpected(v.error());
  return static_cast<int32_t>(*v);
}

// The bit pattern is kept, where a numeric cast would convert the integer's value: 0x41200000
// becomes 10.0.
Result<float> BinDecodeFloat(ByteView b, bool le) {
  auto v = BinDecodeDWord(b, le);
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<float>(*v);
}

Result<uint64_t> BinDecodeDDWord(ByteView b, bool le) { return takeBytes(b, 8, le); }

Result<uint16_t> BinDecodeBCD2(ByteView b, bool le) {
  if (b.size() < 2) return std::unexpected(ErrInvalidDataLength);
  unsigned hi = le ? b[1] : b[0];
  unsigned lo = le ? b[0] : b[1];
  // The bytes 0C 22 are the digits 12 and 34, hence 1234. Digits above 99 are accepted, and the
  // largest sum, 25755, still fits 16 bits.
  return static_cast<uint16_t>(hi * 100 + lo);
}

Result<uint32_t> BinDecodeBCD4(ByteView b, bool le) {
  if (b.size() < 4) return std::unexpected(ErrInvalidDataLength);
  uint32_t v = 0;
  // The bytes 00 01 02 03 build up as 0, 1, 102, 10203. Even four FF bytes stay below 2^32.
  for (size_t i = 0; i < 4; ++i) v = v * 100 + b[le ? 3 - i : i];
  return v;
}

Result<Bytes> BinEncodeByte(uint8_t v) { return Bytes{v}; }
Result<Bytes> BinEncodeByte(const Value&) { return std::unexpected(ErrInvalidValueType); }
Result<Bytes> BinEncodeWord(const Value& v, bool le) { return encodeInt(v, 2, true, le); }
Result<Bytes> BinEncodeShort(const Value& v, bool le) { return encodeInt(v, 2, false, le); }
Result<Bytes> BinEncodeDWord(const Value& v, bool le) { return encodeInt(v, 4, true, le); }
Result<Bytes> BinEncodeLong(const Value& v, bool le) { return encodeInt(v, 4, false, le); }
Result<Bytes> BinEncodeDDWord(const Value& v, bool le) { return encodeInt(v, 8, true, le); }

Result<Bytes> BinEncodeFloat(const Value& v, bool le) {
  auto f = toFloat32(v);
  if (!f) return std::unexpected(f.error());
  return putBytes(std::bit_cast<uint32_t>(*f), 4, le);
}

Result<Bytes> BinEncodeBCD2(const Value& v, bool le) {
  auto i = toInteger(v, true);
  if (!i) return std::unexpected(i.error());
  uint16_t n = static_cast<uint16_t>(*i);
  uint8_t hi = static_cast<uint8_t>(n / 100);
  uint8_t lo = static_cast<uint8_t>(n % 100);
  return le ? Bytes{lo, hi} : Bytes{hi, lo};
}

Result<Bytes> BinEncodeBCD4(const Value& v, bool le) {
  auto i = toInteger(v, true);
  if (!i) return std::unexpected(i.error());
  uint32_t n = static_cast<uint32_t>(*i);
  // 10203 splits into 0, 1, 2 and 3. The first byte takes everything above the lower six decimal
  // digits, so it is a base-100 digit only up to 99999999.
  Bytes out{static_cast<uint8_t>(n / 1000000), static_cast<uint8_t>((n / 10000) % 100),
            static_cast<uint8_t>((n / 100) % 100), static_cast<uint8_t>(n % 100)};
  if (le) std::swap(out[0], out[3]), std::swap(out[1], out[2]);
  return out;
}

// Asking for the count keeps one list of words for both answers. A new type word needs an entry
// there and a branch in DecodeValue and in EncodeValue.
bool IsValueType(std::string_view t) { return RegisterCount(t) != 0; }

uint16_t RegisterCount(std::string_view t) {
  if (t == "byte" || t == "word" || t == "short" || t == "bcd") return 1;
  if (t == "dword" || t == "long" || t == "float" || t == "lbcd") return 2;
  return 0;
}

namespace {
// Passes an error through unchanged. The types it is used with have at most 32 bits, so the
// widening to double is exact.
template <typename T>
Result<double> asDouble(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return static_cast<double>(*r);
}
}  // namespace

Result<double> DecodeValue(std::string_view t, ByteView b, bool le) {
  if (t == "byte") return asDouble(BinDecodeByte(b));
  if (t == "word") return asDouble(BinDecodeWord(b, le));
  if (t == "short") return asDouble(BinDecodeShort(b, le));
  if (t == "dword") return asDouble(BinDecodeDWord(b, le));
  if (t == "long") return asDouble(BinDecodeLong(b, le));
  if (t == "float") return asDouble(BinDecodeFloat(b, le));
  if (t == "bcd") return asDouble(BinDecodeBCD2(b, le));
  if (t == "lbcd") return asDouble(BinDecodeBCD4(b, le));
  return base::Fail(fmt::format("invalid value type: {}", t));
}

Result<Bytes> EncodeValue(std::string_view t, const Value& v, bool le) {
  if (t == "byte") return BinEncodeByte(v);
  if (t == "word") return BinEncodeWord(v, le);
  if (t == "short") return BinEncodeShort(v, le);
  if (t == "dword") return BinEncodeDWord(v, le);
  if (t == "long") return BinEncodeLong(v, le);
  if (t == "float") return BinEncodeFloat(v, le);
  if (t == "bcd") return BinEncodeBCD2(v, le);
  if (t == "lbcd") return BinEncodeBCD4(v, le);
  return base::Fail(fmt::format("invalid value type: {}", t));
}

}  // namespace vaxo::datacollectors::modbusclient::registers
