// Reading messages: one MessagePack value at a time through msgpack's streaming unpacker, bounded by the
// decoder's limits, then the shape checks of the three kinds.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <fmt/format.h>

#include <msgpack.hpp>

#include "datacollectors/arduinounoq/internal.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {

namespace {

constexpr size_t kReadChunk = 4096;

// Strings and byte strings are copied out of the read buffer, which is reused.
bool neverReference(msgpack::type::object_type, std::size_t, void*) { return false; }

Result<Value> timestampOf(const msgpack::object_ext& ext) {
  const auto* p = reinterpret_cast<const uint8_t*>(ext.data());
  auto be = [p](size_t from, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[from + i];
    return v;
  };
  switch (ext.size) {
    case 4: return Value(base::Time::Unix(static_cast<int64_t>(be(0, 4)), 0));
    case 8: {
      const uint64_t v = be(0, 8);
      return Value(base::Time::Unix(static_cast<int64_t>(v & 0x3ffffffffULL), static_cast<int64_t>(v >> 34)));
    }
    case 12:
      return Value(base::Time::Unix(static_cast<int64_t>(be(4, 8)), static_cast<int64_t>(be(0, 4))));
    default: return base::Fail(fmt::format("msgpack: invalid timestamp of {} bytes", ext.size));
  }
}

// The object as a dynamic value. Map keys must be text, bytes or nil (read as text); any other key
// cannot be read, at any depth.
Result<Value> toValue(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return Value();
    case msgpack::type::BOOLEAN: return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER: return Value(static_cast<uint64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER: return Value(static_cast<int64_t>(o.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return Value(static_cast<double>(o.via.f64));
    case msgpack::type::STR: return Value(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN: {
      const auto* p = reinterpret_cast<const uint8_t*>(o.via.bin.ptr);
      return Value(base::Bytes(p, p + o.via.bin.size));
    }
    case msgpack::type::ARRAY: {
      ValueList list;
      list.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        auto item = toValue(o.via.array.ptr[i]);
        if (!item) return item;
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case msgpack::type::MAP: {
      base::ValueMap map;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object& k = o.via.map.ptr[i].key;
        std::string key;
        if (k.type == msgpack::type::STR) {
          key.assign(k.via.str.ptr, k.via.str.size);
        } else if (k.type == msgpack::type::BIN) {
          key.assign(k.via.bin.ptr, k.via.bin.size);
        } else if (k.type != msgpack::type::NIL) {
          return base::Fail(fmt::format("msgpack: invalid map key of type {}", static_cast<int>(k.type)));
        }
        auto item = toValue(o.via.map.ptr[i].val);
        if (!item) return item;
        map.insert_or_assign(std::move(key), std::move(*item));
      }
      return Value(std::move(map));
    }
    case msgpack::type::EXT:
      if (o.via.ext.type() == -1) return timestampOf(o.via.ext);
      return base::Fail(fmt::format("msgpack: unsupported extension type {}", static_cast<int>(o.via.ext.type())));
  }
  return base::Fail("msgpack: unknown value kind");
}

}  // namespace

struct Decoder::Impl {
  explicit Impl(const DecodeLimits& l)
      : limits(l),
        unp(&neverReference, nullptr, kReadChunk,
            msgpack::unpack_limit(l.max_elements, l.max_elements, l.max_text, l.max_text, l.max_text, l.max_depth)) {}
  DecodeLimits limits;
  msgpack::unpacker unp;
  std::optional<Error> failed;  // a codec failure: the stream is out of step for good
  // Bytes read since the last whole value ended: the value being read so far. Counted here because the
  // unpacker marks the bytes of a value it has begun as parsed.
  size_t since = 0;
};

Decoder::Decoder(std::shared_ptr<Stream> r, DecodeLimits limits)
    : r_(std::move(r)), impl_(std::make_unique<Impl>(limits)) {}
Decoder::~Decoder() = default;

Result<Value> Decoder::ReadValue() {
  Impl& d = *impl_;
  if (d.failed) return std::unexpected(*d.failed);
  msgpack::object_handle oh;
  while (true) {
    try {
      if (d.unp.next(oh)) {
        d.since = d.unp.nonparsed_size();  // what is left belongs to the next value
        break;
      }
    } catch (const std::exception& e) {
      d.failed = Error(fmt::format("msgpack: {}", e.what()));
      return std::unexpected(*d.failed);
    }
    if (d.since > d.limits.max_message_bytes) {
      d.failed = Error(fmt::format("msgpack: message longer than {} bytes", d.limits.max_message_bytes));
      return std::unexpected(*d.failed);
    }
    d.unp.reserve_buffer(kReadChunk);
    auto n = r_->Read(d.unp.buffer(), kReadChunk);
    if (!n) {
      // A stream that ends inside a message ends like any other: the caller tells the two apart by text.
      if (n.error().Is(ErrEOF) && d.since > 0) return base::Fail("unexpected EOF");
      return std::unexpected(n.error());
    }
    d.unp.buffer_consumed(*n);
    d.since += *n;
  }
  auto v = toValue(oh.get());
  if (!v) d.failed = v.error();
  return v;
}

Result<Message> MessageFromValue(const Value& v) {
  const ValueList* a = v.IfList();
  if (a == nullptr) return internal::Protocol(fmt::format("expected array, got {}", platform::text::T(v)));
  if (a->empty()) return internal::Protocol("empty message array");
  auto [kind, ok] = ToInt64((*a)[0]);
  if (!ok) {
    return internal::Protocol(
        fmt::format("invalid message type: {} ({})", platform::text::V((*a)[0]), platform::text::T((*a)[0])));
  }
  switch (kind) {
    case 0: return decodeRequest(*a);
    case 1: return decodeResponse(*a);
    case 2: return decodeNotification(*a);
    default: return internal::Protocol(fmt::format("unknown message type: {}", kind));
  }
}

Result<Message> Decoder::Decode() {
  auto v = ReadValue();
  if (!v) return std::unexpected(v.error());
  return MessageFromValue(*v);
}

}  // namespace vaxo::datacollectors::arduinounoq
