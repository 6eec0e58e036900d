// Writing messages. A message is packed in memory first and written in one piece under the encoder's
// lock, so two senders never interleave their bytes.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <cstring>

#include "datacollectors/arduinounoq/messages.h"

namespace vaxo::datacollectors::arduinounoq {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// A float64 always, even for a whole number (msgpack's pack_double writes those as integers).
void packFloat64(Packer& pk, double d) {
  uint64_t bits;
  // Copying the bytes reads the bit pattern without breaking the aliasing rules.
  std::memcpy(&bits, &d, sizeof bits);
  char out[9];
  out[0] = static_cast<char>(0xcb);
  // Highest byte first: i = 0 shifts by 56, i = 7 by 0. For 1.0 the bits are 0x3ff0000000000000,
  // so the output is cb 3f f0 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  pk.pack_bin_body(out, sizeof out);  // raw bytes: pack_*_body writes them as they are
}

// Integers take the smallest form that holds their value (msgpack's pack_int64/pack_uint64 choose it).
void packValue(Packer& pk, const Value& v) {
  switch (v.kind()) {
    case base::Kind::Null: pk.pack_nil(); break;
    case base::Kind::Bool:
      if (v.AsBool()) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      break;
    // The wire form does not keep the signed kind: a non-negative Int such as 5 is read back by
    // the decoder as Uint. ToInt64 and ToUint64 accept either.
    case base::Kind::Int: pk.pack_int64(v.AsInt()); break;
    case base::Kind::Uint: pk.pack_uint64(v.AsUint()); break;
    case base::Kind::Float: packFloat64(pk, v.AsFloat()); break;
    case base::Kind::String: {
      const std::string& s = v.AsString();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case base::Kind::Bytes: {
      const base::Bytes& b = *v.IfBytes();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      break;
    }
    case base::Kind::Time: {
      // The timestamp extension (-1) in its 12-byte form: nanoseconds (32 bits), seconds (64 bits).
      const int64_t sec = v.AsTime().UnixSec();
      const int64_t frac = v.AsTime().Nanosecond();
      char body[12];
      const auto n = static_cast<uint32_t>(frac);
      const auto s = static_cast<uint64_t>(sec);
      for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
      // Seconds before 1970 pass through uint64_t as two's complement: -1 becomes eight 0xff
      // bytes, which the decoder casts back to -1.
      for (int i = 0; i < 8; ++i) body[4 + i] = static_cast<char>((s >> (56 - 8 * i)) & 0xff);
      pk.pack_ext(12, -1);
      pk.pack_ext_body(body, 12);
      break;
    }
    // Written as a plain count of nanoseconds, so one second becomes 1000000000 and the reader
    // gets an integer, not a duration.
    case base::Kind::Duration: pk.pack_int64(v.AsDuration().ns); break;
    case base::Kind::List: {
      const ValueList& l = *v.IfList();
      pk.pack_array(static_cast<uint32_t>(l.size()));
      for (const Value& item : l) packValue(pk, item);
      break;
    }
    case base::Kind::Map: {
      const base::ValueMap& m = *v.IfMap();
      // The header counts pairs, not elements, and exactly that many keys and values must follow
      // or the reader loses its place.
      pk.pack_map(static_cast<uint32_t>(m.size()));
      for (const auto& [k, item] : m) {
        pk.pack_str(static_cast<uint32_t>(k.size()));
        pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
        packValue(pk, item);
      }
      break;
    }
  }
}

// Gives the same bytes as the String case of packValue, without building a Value for a method
// name.
void packText(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void packParams(Packer& pk, const ValueList& params) {
  pk.pack_array(static_cast<uint32_t>(params.size()));  // an empty list is 0x90, never nil
  for (const Value& v : params) packValue(pk, v);
}

}  // namespace

// Packs a bare value with no message array around it, so the result need not be a valid message;
// the tests use this to send a malformed one.
std::string EncodeValue(const Value& v) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  packValue(pk, v);
  return std::string(buf.data(), buf.size());
}

// The fields are positional and the array size must match what is packed after it.
// Notification{"n", [3]} becomes 93 02 a1 6e 91 03: an array of three, kind 2, the text "n", then
// a list holding 3.
std::string EncodeMessage(const Message& m) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  if (const auto* r = std::get_if<Request>(&m)) {
    pk.pack_array(4);
    pk.pack_int64(0);
    pk.pack_uint64(r->MsgID);
    packText(pk, r->Method);
    packParams(pk, r->Params);
  } else if (const auto* resp = std::get_if<Response>(&m)) {
    pk.pack_array(4);
    pk.pack_int64(1);
    pk.pack_uint64(resp->MsgID);
    // The error goes before the result. Both slots are written even when null, since the array
    // promises four elements.
    packValue(pk, resp->Error);
    packValue(pk, resp->Result);
  } else {
    const auto& n = std::get<Notification>(m);
    pk.pack_array(3);
    pk.pack_int64(2);
    packText(pk, n.Method);
    packParams(pk, n.Params);
  }
  return std::string(buf.data(), buf.size());
}

base::Status Encoder::write(const std::string& bytes) {
  // Packing is already done by the time the lock is taken, so other senders wait only for the
  // write itself.
  std::lock_guard lock(mu_);
  return w_->Write(bytes);
}

base::Status Encoder::EncodeRequest(const Request& r) { return write(EncodeMessage(r)); }
base::Status Encoder::EncodeResponse(const Response& r) { return write(EncodeMessage(r)); }
base::Status Encoder::EncodeNotification(const Notification& n) { return write(EncodeMessage(n)); }

}  // namespace vaxo::datacollectors::arduinounoq
