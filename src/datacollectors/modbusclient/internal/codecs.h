// The register value codecs under this package's names. They live in the public package
// datacollectors/modbusclient/registers (registers/codecs.h), because the rule actions that write and
// read field devices (rulesengine/modbusclient) use them as the polling engines here do, and a package's
// internal folder is for that package alone.
#pragma once

#include "datacollectors/modbusclient/registers/codecs.h"

namespace vaxo::datacollectors::modbusclient::internal {

using platform::base::Bytes;
using platform::base::Result;
using platform::base::Value;
using registers::ByteView;
using registers::ErrInvalidDataLength;
using registers::ErrInvalidValueType;

using registers::BinDecodeBCD2;
using registers::BinDecodeBCD4;
using registers::BinDecodeByte;
using registers::BinDecodeDDWord;
using registers::BinDecodeDWord;
using registers::BinDecodeFloat;
using registers::BinDecodeLong;
using registers::BinDecodeShort;
using registers::BinDecodeWord;

using registers::BinEncodeBCD2;
using registers::BinEncodeBCD4;
using registers::BinEncodeByte;
using registers::BinEncodeDDWord;
using registers::BinEncodeDWord;
using registers::BinEncodeFloat;
using registers::BinEncodeLong;
using registers::BinEncodeShort;
using registers::BinEncodeWord;

using registers::DecodeValue;
using registers::EncodeValue;
using registers::IsValueType;
using registers::RegisterCount;

}  // namespace vaxo::datacollectors::modbusclient::internal
