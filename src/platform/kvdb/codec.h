// The two encodings of stored values.
//
// JSON is the default: objects keep their member order, "<", ">" and "&" are written as \u003c, \u003e
// and \u0026 and U+2028/U+2029 as escapes (the system's common JSON escaping), text that is not valid
// UTF-8 has the bad bytes replaced by U+FFFD, raw bytes become base64 text, and floats that are not
// finite become null. MessagePack is the compact form: objects are maps keyed by member name, bytes are
// binary, integers take their smallest encoding.
//
// Both decoders refuse input nested deeper than kMaxDepth levels. All functions are pure; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/kvdb/convert.h"
#include "platform/kvdb/doc.h"

namespace vaxo::platform::kvdb {

enum class Codec : uint8_t { JSON, MsgPack };

// The deepest nesting the decoders take.
inline constexpr size_t kMaxDepth = 128;

// The bytes of `d` in the codec's form (JSON: compact, no trailing line end).
std::string Encode(Codec codec, const Doc& d);

// The Doc that `bytes` hold; fails on malformed input, trailing bytes, nesting over the limit, or (for
// MessagePack) a map key that is not text or an extension type.
Result<Doc> Decode(Codec codec, std::string_view bytes);

// Decode(Codec::MsgPack, bytes) with a limit of its own on the nesting, for a format that holds less deep
// values than the database (at most kMaxDepth). A string and a binary value both keep their kind (String,
// Bytes); a map's members keep their order, a repeated key included.
Result<Doc> DecodeMsgPack(std::string_view bytes, size_t max_depth);

// Shorthands for a value with a Convert (records included).
template <class T>
std::string EncodeValue(Codec codec, const T& v) {
  return Encode(codec, ToDoc(v));
}

// Fills *out from `bytes`; for a record, members missing from the bytes leave their fields unchanged.
template <class T>
Status DecodeValue(Codec codec, std::string_view bytes, T* out) {
  auto d = Decode(codec, bytes);
  if (!d) return std::unexpected(d.error());
  return Convert<T>::From(*d, out);
}

}  // namespace vaxo::platform::kvdb
