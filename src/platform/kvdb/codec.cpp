/*
 * Converts Doc trees to bytes and back, as JSON or MessagePack. Going out, Encode either dumps the
 * tree made by toJSON and runs the text through escapeHTML, or lets packDoc write the bytes.
 * Coming in, JSON parser events build the Doc directly through DocBuilder, while MessagePack is
 * unpacked whole and then copied by fromObject. Malformed input gives a failed Result, and both
 * decoders refuse nesting beyond kMaxDepth. The formats differ in what survives: JSON turns bytes
 * into Base64 text, MessagePack keeps them binary.
 */
#include "platform/kvdb/codec.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

namespace vaxo::platform::kvdb {
namespace {

using base::Fail;
using ojson = nlohmann::ordered_json;

// ---- JSON -------------------------------------------------------------------------------------------

ojson toJSON(const Doc& d) {
  switch (d.type()) {
    case Doc::Type::Null:
      return nullptr;
    case Doc::Type::Bool:
      return *d.IfBool();
    case Doc::Type::Int:
      return *d.IfInt();
    case Doc::Type::Uint:
      return *d.IfUint();
    case Doc::Type::Float:
      // JSON has no notation for NaN or infinity, so they become null and the number is lost on a
      // round trip.
      if (!std::isfinite(*d.IfFloat())) return nullptr;
      return *d.IfFloat();
    case Doc::Type::String:
      return *d.IfString();
    case Doc::Type::Bytes:
      // Reading this back gives a String, since nothing in the JSON marks it as bytes.
      return Base64Encode(*d.IfBytes());
    case Doc::Type::Array: {
      ojson a = ojson::array();
      for (const auto& e : *d.IfArray()) a.push_back(toJSON(e));
      return a;
    }
    case Doc::Type::Object: {
      ojson o = ojson::object();
      // Assigning by key means a repeated key keeps its first position and takes the last value:
      // entries a=1, a=2 are written as `{"a":2}`.
      for (const auto& [k, e] : *d.IfObject()) o[k] = toJSON(e);
      return o;
    }
  }
  return nullptr;
}

// The common escaping: these characters only ever appear inside strings of the dumped text, so a plain
// replacement over the whole text is exact.
std::string escapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. They are matched as bytes
      // because Encode has dump() leave non-ASCII text unescaped.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a Doc straight from the parser's events, so depth is checked without recursion.
class DocBuilder : public nlohmann::json_sax<ojson> {
 public:
  Doc root;
  std::string error;

  bool null() override { return put(Doc()); }
  bool boolean(bool v) override { return put(Doc::Bool(v)); }
  bool number_integer(number_integer_t v) override { return put(Doc::Int(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Doc::Uint(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Doc::Float(v)); }
  bool string(string_t& v) override { return put(Doc::String(std::move(v))); }
  bool binary(binary_t&) override {
    error = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) override { return open(Doc::Obj()); }
  // Adds the entry with an empty Doc, which slot() then hands out for the value that follows.
  // Repeated keys are not merged: `{"a":1,"a":2}` gives two entries.
  bool key(string_t& k) override {
    Doc::Object* obj = stack_.back()->IfObject();
    obj->emplace_back(std::move(k), Doc());
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Doc::List()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Keep the readable part of the library's message.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    error = fmt::format("invalid JSON at offset {}: {}", pos, what);
    return false;
  }

 private:
  // The place the next value goes: the root, the last key of an object, or a new element of an array.
  Doc* slot() {
    if (stack_.empty()) return &root;
    Doc* top = stack_.back();
    if (Doc::Array* a = top->IfArray()) {
      a->emplace_back();
      return &a->back();
    }
    return &top->IfObject()->back().second;
  }
  bool put(Doc d) {
    *slot() = std::move(d);
    return true;
  }
  bool open(Doc d) {
    // Tested before the container is stored, so at most kMaxDepth are open at once. Returning
    // false stops the parser, and decodeJSON passes this message on.
    if (stack_.size() >= kMaxDepth) {
      error = "JSON nested too deeply";
      return false;
    }
    // The container must be in its final place before its address is pushed, because its children
    // are written through that pointer.
    Doc* s = slot();
    *s = std::move(d);
    stack_.push_back(s);
    return true;
  }

  // Open containers, innermost last. A pointer stays valid while its container is open: the parent's
  // vector only grows when a later sibling is added, and that happens after this child was closed.
  std::vector<Doc*> stack_;
};

Result<Doc> decodeJSON(std::string_view bytes) {
  DocBuilder b;
  // The last argument turns on strict mode, which rejects anything but whitespace after the value.
  const bool ok = ojson::sax_parse(bytes.begin(), bytes.end(), &b, ojson::input_format_t::json, true);
  if (!ok) return Fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

// ---- MessagePack ------------------------------------------------------------------------------------

void packDoc(msgpack::packer<msgpack::sbuffer>& pk, const Doc& d) {
  switch (d.type()) {
    case Doc::Type::Null:
      pk.pack_nil();
      break;
    case Doc::Type::Bool:
      if (*d.IfBool()) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      break;
    case Doc::Type::Int:
      // The packer picks a compact form, and a non-negative Int is written like an unsigned one:
      // Int 5 reads back as Uint 5.
      pk.pack_int64(*d.IfInt());
      break;
    case Doc::Type::Uint:
      pk.pack_uint64(*d.IfUint());
      break;
    case Doc::Type::Float:
      pk.pack_double(*d.IfFloat());
      break;
    case Doc::Type::String: {
      const std::string& s = *d.IfString();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case Doc::Type::Bytes: {
      const auto& b = *d.IfBytes();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      break;
    }
    case Doc::Type::Array:
      // The header announces how many elements follow, so exactly that many must be packed after
      // it.
      pk.pack_array(static_cast<uint32_t>(d.IfArray()->size()));
      for (const auto& e : *d.IfArray()) packDoc(pk, e);
      break;
    case Doc::Type::Object:
      pk.pack_map(static_cast<uint32_t>(d.IfObject()->size()));
      for (const auto& [k, e] : *d.IfObject()) {
        pk.pack_str(static_cast<uint32_t>(k.size()));
        pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
        packDoc(pk, e);
      }
      break;
  }
}

// The unpacker bounds the depth (at most kMaxDepth), so this recursion is bounded too.
Result<Doc> fromObject(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return Doc();
    case msgpack::type::BOOLEAN:
      return Doc::Bool(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      return Doc::Uint(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return Doc::Int(o.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // The library widens a 32-bit float to double, so f64 is valid for both types.
      return Doc::Float(o.via.f64);
    case msgpack::type::STR:
      // Copies the text, so the Doc does not depend on the unpacker's memory.
      return Doc::String(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN:
      return Doc::Blob(Doc::Bytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size));
    case msgpack::type::ARRAY: {
      Doc::Array a;
      a.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        auto e = fromObject(o.via.array.ptr[i]);
        if (!e) return e;
        a.push_back(std::move(*e));
      }
      return Doc::List(std::move(a));
    }
    case msgpack::type::MAP: {
      Doc::Object obj;
      obj.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        // Doc keys are strings, so a map with an integer key has no counterpart and the whole
        // decode fails.
        if (kv.key.type != msgpack::type::STR) return Fail("msgpack: map key is not a string");
        auto e = fromObject(kv.val);
        if (!e) return e;
        obj.emplace_back(std::string(kv.key.via.str.ptr, kv.key.via.str.size), std::move(*e));
      }
      return Doc::Obj(std::move(obj));
    }
    default:
      return Fail("msgpack: unsupported extension type");
  }
}

}  // namespace

Result<Doc> DecodeMsgPack(std::string_view bytes, size_t max_depth) {
  // A caller can lower the limit but not raise it past kMaxDepth, which keeps fromObject's
  // recursion within that depth.
  max_depth = std::min(max_depth, kMaxDepth);
  try {
    // Every element takes at least one byte, so no count may exceed the input's length: a damaged
    // length field cannot make the unpacker reserve more than the input could hold.
    const size_t n = bytes.size();
    size_t off = 0;
    msgpack::object_handle oh =
        msgpack::unpack(bytes.data(), n, off, nullptr, nullptr, msgpack::unpack_limit(n, n, n, n, n, max_depth));
    // unpack reads one value and leaves `off` just behind it. Bytes 01 02 hold the value 1 and one
    // spare byte: off is 1, n is 2, and decoding fails.
    if (off != n) return Fail(fmt::format("msgpack: {} trailing bytes", n - off));
    // `oh` owns the unpacked objects, so the copy must be finished while it is alive.
    return fromObject(oh.get());
  } catch (const std::exception& e) {
    return Fail(fmt::format("msgpack: {}", e.what()));
  }
}

std::string Encode(Codec codec, const Doc& d) {
  if (codec == Codec::MsgPack) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    packDoc(pk, d);
    return std::string(buf.data(), buf.size());
  }
  // An indent of -1 gives compact output on one line. Malformed UTF-8 is replaced rather than
  // making dump() throw, as Encode has no failed result to return.
  return escapeHTML(toJSON(d).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Codec values other than MsgPack are handled as JSON, here and in Encode.
Result<Doc> Decode(Codec codec, std::string_view bytes) {
  return codec == Codec::MsgPack ? DecodeMsgPack(bytes, kMaxDepth) : decodeJSON(bytes);
}

}  // namespace vaxo::platform::kvdb
