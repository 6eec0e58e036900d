// Register value codecs: the bytes of a Modbus register reply to a typed number and a number to the
// bytes of a register write. Used by the Modbus and LabJack polling engines and by the rule actions that
// write and read devices (rulesengine/modbusclient), which is why this package is public and not part of
// the collectors' internal folder (whose codecs.h gives these functions their names there).
//
// Values are big-endian over the whole value unless the little-endian flag is set, which reverses all
// the bytes of the value (it is not a swap of the two registers). The two BCD codecs hold one base-100
// digit per byte as the byte's plain value (0x17 is the digit 23), not packed nibbles.
//
//   word "word"   1 register  2 bytes  uint16        dword "dword"  2 registers 4 bytes uint32
//   short "short" 1 register  2 bytes  int16         long "long"    2 registers 4 bytes int32
//   byte "byte"   1 register  1 byte   uint8         float "float"  2 registers 4 bytes float32
//   bcd "bcd"     1 register  2 bytes  0..25755      lbcd "lbcd"    2 registers 4 bytes
//   DDWord (LabJack UINT64 only)       4 registers 8 bytes uint64
//
// Decoders read only the bytes they need from the front and fail with "invalid data length" when there
// are fewer. Encoders convert any dynamic value (numbers lose their fraction toward zero, integers keep
// their low-order bits, true/false are 1/0, text is parsed, null is 0; a negative value for an unsigned
// target fails) and fail with "invalid value type" otherwise.
//
// Pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::modbusclient::registers {

using platform::base::Bytes;
using platform::base::Result;
using platform::base::Value;
using ByteView = std::span<const uint8_t>;

extern const platform::base::Error ErrInvalidDataLength;  // "invalid data length"
extern const platform::base::Error ErrInvalidValueType;   // "invalid value type"

Result<uint8_t> BinDecodeByte(ByteView b);
Result<uint16_t> BinDecodeWord(ByteView b, bool little_endian);
Result<int16_t> BinDecodeShort(ByteView b, bool little_endian);
Result<uint32_t> BinDecodeDWord(ByteView b, bool little_endian);
Result<int32_t> BinDecodeLong(ByteView b, bool little_endian);
Result<float> BinDecodeFloat(ByteView b, bool little_endian);
Result<uint64_t> BinDecodeDDWord(ByteView b, bool little_endian);
Result<uint16_t> BinDecodeBCD2(ByteView b, bool little_endian);
Result<uint32_t> BinDecodeBCD4(ByteView b, bool little_endian);

// Only an unsigned 8-bit number is accepted; a dynamic value never is one (no conversion is attempted),
// so the Value form always fails with "invalid value type".
Result<Bytes> BinEncodeByte(uint8_t v);
Result<Bytes> BinEncodeByte(const Value& v);
Result<Bytes> BinEncodeWord(const Value& v, bool little_endian);
Result<Bytes> BinEncodeShort(const Value& v, bool little_endian);
Result<Bytes> BinEncodeDWord(const Value& v, bool little_endian);
Result<Bytes> BinEncodeLong(const Value& v, bool little_endian);
Result<Bytes> BinEncodeFloat(const Value& v, bool little_endian);
Result<Bytes> BinEncodeDDWord(const Value& v, bool little_endian);
Result<Bytes> BinEncodeBCD2(const Value& v, bool little_endian);
Result<Bytes> BinEncodeBCD4(const Value& v, bool little_endian);

// The Modbus operation value types by their words ("byte", "word", "short", "dword", "long", "float",
// "bcd", "lbcd").
bool IsValueType(std::string_view value_type);
// Registers a value type spans in a request: 1 for byte, word, short, bcd; 2 for dword, long, float,
// lbcd; 0 for anything else.
uint16_t RegisterCount(std::string_view value_type);
// Decodes by value type into a double. An unknown type fails with "invalid value type: <type>".
Result<double> DecodeValue(std::string_view value_type, ByteView b, bool little_endian);
// Encodes by value type. An unknown type fails with "invalid value type: <type>".
Result<Bytes> EncodeValue(std::string_view value_type, const Value& v, bool little_endian);

}  // namespace vaxo::datacollectors::modbusclient::registers
