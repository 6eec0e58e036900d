// Reading SenseCAP events: the first JSON value of the body, then each known field by its kind.
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datacollectors/sensecap/events.h"
#include "platform/kvdb/convert.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::sensecap {

namespace timefmt = platform::timefmt;
using base::Value;

namespace {

// Deeper nesting is refused: nothing in an event comes near it, and it bounds the builder's stack.
constexpr size_t kMaxDepth = 100;

// Builds the first JSON value of a text as a dynamic value (integers as int64, or uint64 above its
// range; other numbers as float64), and notes the keys of the outermost object in their order, so that
// a field given twice can be refused.
class Builder {
 public:
  // The parser calls these as it meets each token. True lets it go on and false stops it; values
  // pass through put(), which knows where they belong.
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(int64_t i) { return put(Value(i)); }
  bool number_unsigned(uint64_t u) {
    // 9223372036854775807 becomes an int64, while 9223372036854775808 stays a uint64. Readers of a
    // whole number must therefore handle both kinds, as parseUnsigned does.
    return put(u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? Value(static_cast<int64_t>(u))
                                                                                 : Value(u));
  }
  bool number_float(double f, const std::string& literal) {
    // Only finite numbers enter the tree, so later range checks and truncation never meet NaN or
    // infinity.
    if (!std::isfinite(f)) return fail("number " + literal + " is out of range");
    return put(Value(f));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  // JSON text has no binary values; the parser's interface requires the method all the same.
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(size_t) { return open(true); }
  bool key(std::string& k) {
    // With one open container the key belongs to the outermost object: {"a":{"b":1}} notes only
    // "a". The copy must come before the move on the next line empties k.
    if (stack_.size() == 1) top_keys_.push_back(k);
    // The key waits in its own frame until put() uses it, so a nested container can open and close
    // without disturbing the parent's key.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 5: why".
    std::string_view why = ex.what();
    // The library's prefix is cut because the offset is reported separately. A text without "parse
    // error" ahead of the first colon is kept whole.
    if (auto at = why.find(": "); at != std::string_view::npos && why.find("parse error") < at) {
      why.remove_prefix(at + 2);
    }
    return fail(fmt::format("invalid JSON at offset {}: {}", position, why));
  }

  Value& root() { return root_; }
  const std::vector<std::string>& topKeys() const { return top_keys_; }
  const std::string& error() const { return error_; }

 private:
  // One container still being filled. Only one of map and list is used, as is_map says, and key is
  // the pending name in a map.
  struct Frame {
    bool is_map = false;
    base::ValueMap map;
    base::ValueList list;
    std::string key;
  };

  bool fail(std::string why) {
    // The first reason is kept, so a later failure can't hide the cause.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool open(bool is_map) {
    // The check precedes the push: 100 containers may be open at once, and the 101st opening
    // bracket fails.
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    stack_.push_back(Frame{.is_map = is_map, .map = {}, .list = {}, .key = {}});
    return true;
  }
  bool close() {
    // The frame must leave the stack before put() runs, so that the finished container lands in
    // its parent. For {"a":[1]}, closing the array stores [1] under "a"; closing the object then
    // finds an empty stack and sets the root.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(f.is_map ? Value(std::move(f.map)) : Value(std::move(f.list)));
  }
  bool put(Value v) {
    // No open container means the value is the whole document, whether a bare scalar or the last
    // container closed.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_map) {
      f.map.insert_or_assign(f.key, std::move(v));  // a repeated key: the last one counts
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  std::vector<std::string> top_keys_;
  std::string error_;
};

// A short picture of a value for error texts.
std::string shown(const Value& v) {
  // Strings are cut after 40 bytes and containers are only named, so a large body can't swell the
  // error text.
  switch (v.kind()) {
    case base::Kind::String: {
      const std::string& s = v.AsString();
      return s.size() <= 40 ? fmt::format("\"{}\"", s) : fmt::format("\"{}...\"", s.substr(0, 40));
    }
    case base::Kind::Bool: return v.AsBool() ? "true" : "false";
    case base::Kind::Int: return std::to_string(v.AsInt());
    case base::Kind::Uint: return std::to_string(v.AsUint());
    case base::Kind::Float: return fmt::format("{}", v.AsFloat());
    case base::Kind::List: return "array";
    case base::Kind::Map: return "object";
    default: return "null";
  }
}

// The key is the spelling found in the body, so the sender sees its own name, as in: invalid value
// for uint32 field fPort: "x".
base::Error invalid(std::string_view type, std::string_view key, const Value& v) {
  return base::Error(fmt::format("invalid value for {} field {}: {}", type, key, shown(v)));
}

// How one field is read: `read` takes the (non-null) value given under `key`.
struct Field {
  std::string_view json_name;
  std::string_view proto_name;
  std::function<base::Status(const Value&, std::string_view key)> read;
};

// Takes any of the number kinds or decimal text and writes *out only on success. Booleans and
// containers are refused.
bool parseUnsigned(const Value& v, uint64_t max, uint64_t* out) {
  uint64_t got = 0;
  if (const int64_t* i = v.IfInt()) {
    if (*i < 0) return false;
    got = static_cast<uint64_t>(*i);
  } else if (const uint64_t* u = v.IfUint()) {
    got = *u;
  } else if (const double* f = v.IfFloat()) {
    // 1.0 and 1e2 are whole numbers; 2^64 is the first double past the range.
    if (*f < 0 || std::trunc(*f) != *f || *f >= 18446744073709551616.0) return false;
    got = static_cast<uint64_t>(*f);
  } else if (const std::string* s = v.IfString()) {
    if (s->empty()) return false;
    // The whole text must be digits: "12a" stops early and fails the end check, as do "1.0" and "
    // 7". A number above 64 bits sets ec.
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), got);
    if (ec != std::errc() || end != s->data() + s->size()) return false;
  } else {
    return false;
  }
  // The caller's limit is applied last, so 4294967296 for a 32-bit field is refused and not
  // wrapped to 0.
  if (got > max) return false;
  *out = got;
  return true;
}

// The returned reader holds a raw pointer to its destination, as do the other field makers below,
// so it may run only while the event exists.
Field u64(std::string_view json_name, std::string_view proto_name, uint64_t* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            if (!parseUnsigned(v, std::numeric_limits<uint64_t>::max(), out)) {
              return std::unexpected(invalid("uint64", key, v));
            }
            return base::Ok();
          }};
}

Field u32(std::string_view json_name, std::string_view proto_name, uint32_t* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            // Parsed into a 64-bit local first; the narrowing cast below comes only after the
            // value is known to fit.
            uint64_t got = 0;
            if (!parseUnsigned(v, std::numeric_limits<uint32_t>::max(), &got)) {
              return std::unexpected(invalid("uint32", key, v));
            }
            *out = static_cast<uint32_t>(got);
            return base::Ok();
          }};
}

// No conversion from other kinds: a deviceName of 5 is refused, while "" is accepted.
Field text(std::string_view json_name, std::string_view proto_name, std::string* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const std::string* s = v.IfString();
            if (s == nullptr) return std::unexpected(invalid("string", key, v));
            *out = *s;
            return base::Ok();
          }};
}

// Only the JSON literals true and false count; 1 and "true" are refused.
Field flag(std::string_view json_name, std::string_view proto_name, bool* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const bool* b = v.IfBool();
            if (b == nullptr) return std::unexpected(invalid("bool", key, v));
            *out = *b;
            return base::Ok();
          }};
}

// Standard or URL-safe base64, with or without padding, as the mapping allows.
base::Result<base::Bytes> decodeBase64(std::string_view s) {
  // One '-' or '_' marks the text as URL-safe. It is then mapped to the standard alphabet, so a
  // single decoder serves both.
  const bool url = s.find_first_of("-_") != std::string_view::npos;
  if (url && s.find_first_of("+/") != std::string_view::npos) return base::Fail("mixed base64 alphabets");
  std::string std_form(s);
  if (url) {
    for (char& c : std_form) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
  }
  if (std_form.find('=') == std::string::npos) {
    // Four characters carry three bytes, so one left over holds just 6 bits and can't form a byte.
    // Otherwise "AQI" gains one '=', "AQ" gains two, and the outer % 4 adds none to a full group.
    if (std_form.size() % 4 == 1) return base::Fail("illegal base64 data: bad length");
    std_form.append((4 - std_form.size() % 4) % 4, '=');
  }
  return platform::kvdb::Base64Decode(std_form);
}

Field bytes(std::string_view json_name, std::string_view proto_name, base::Bytes* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const std::string* s = v.IfString();
            if (s == nullptr) return std::unexpected(invalid("bytes", key, v));
            // A decoding failure joins both texts, the field with its value and then the decoder's
            // reason, and leaves *out untouched.
            auto b = decodeBase64(*s);
            if (!b) {
              return std::unexpected(
                  base::Error(fmt::format("{}: {}", invalid("bytes", key, v).Text(), b.error().Text())));
            }
            *out = std::move(*b);
            return base::Ok();
          }};
}

Field timestamp(std::string_view json_name, std::string_view proto_name, std::optional<base::Time>* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const std::string* s = v.IfString();
            if (s == nullptr) return std::unexpected(invalid("Timestamp", key, v));
            // The text may carry any offset but is stored as UTC: 2024-05-01T12:20:30+02:00 is
            // kept as 10:20:30. A parse failure reports the given text, not the parser's own
            // reason.
            auto t = timefmt::Parse(timefmt::kRFC3339Nano, *s);
            if (!t) return std::unexpected(invalid("Timestamp", key, v));
            *out = t->UTC();
            return base::Ok();
          }};
}

Field tags(std::string_view json_name, std::string_view proto_name, TagMap* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const base::ValueMap* m = v.IfMap();
            if (m == nullptr) return std::unexpected(invalid("map<string, string>", key, v));
            // Collected in a local map, so the event's tags change only once every item has proved
            // to be a string.
            TagMap got;
            for (const auto& [k, item] : *m) {
              const std::string* s = item.IfString();
              // A null item is refused here, because decode() skips null only for whole fields.
              // The error names the item, as in tags[site].
              if (s == nullptr) return std::unexpected(invalid("string", fmt::format("{}[{}]", key, k), item));
              got[k] = *s;
            }
            *out = std::move(got);
            return base::Ok();
          }};
}

// A list of objects whose fields this reader does not define: kept as they are.
Field objects(std::string_view json_name, std::string_view proto_name, base::ValueList* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            const base::ValueList* l = v.IfList();
            if (l == nullptr) return std::unexpected(invalid("repeated message", key, v));
            for (size_t i = 0; i < l->size(); ++i) {
              // Each element must be an object, null included in what is refused: [{},5] fails as
              // rxInfo[1]. The list is copied only after all have passed.
              if (!(*l)[i].IsMap()) return std::unexpected(invalid("message", fmt::format("{}[{}]", key, i), (*l)[i]));
            }
            *out = *l;
            return base::Ok();
          }};
}

// Only the kind is checked; the contents are copied unread, so no wrong type inside can refuse the
// event.
Field object(std::string_view json_name, std::string_view proto_name, Value* out) {
  return {json_name, proto_name, [out](const Value& v, std::string_view key) -> base::Status {
            if (!v.IsMap()) return std::unexpected(invalid("message", key, v));
            *out = v;
            return base::Ok();
          }};
}

// Works in three steps: parse the text into a tree, look for fields given twice, then hand each
// known value to its reader. The duplicate check needs the builder's key list, since the map keeps
// only the last value of a repeated key.
base::Status decode(std::string_view body, const std::vector<Field>& fields) {
  Builder b;
  bool ok = false;
  // Ordinary syntax errors come back as false with the builder's text; the catch turns whatever is
  // thrown into a status too.
  try {
    // Not strict: the parse ends after the first value, whatever follows it.
    ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &b, nlohmann::json::input_format_t::json,
                                   false);
  } catch (const std::exception& ex) {
    return base::Fail(fmt::format("invalid JSON: {}", ex.what()));
  }
  if (!ok) return base::Fail(b.error().empty() ? std::string("invalid JSON") : b.error());
  const base::ValueMap* root = b.root().IfMap();
  // A well-formed body of another kind stops here: [] gives "expected a JSON object, got array".
  if (root == nullptr) return base::Fail(fmt::format("invalid event: expected a JSON object, got {}", shown(b.root())));

  // Marks are per field, not per spelling, so "devEUI" together with "dev_eui" is a duplicate,
  // even if one is null. Repeated unknown keys match no field and pass.
  std::vector<bool> seen(fields.size(), false);
  for (const std::string& key : b.topKeys()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].json_name && key != fields[i].proto_name) continue;
      if (seen[i]) return base::Fail(fmt::format("duplicate field {}", key));
      seen[i] = true;
      break;
    }
  }
  // Walks the map, not the body, so with two bad fields the map's order decides which is reported.
  for (const auto& [key, value] : *root) {
    for (const Field& f : fields) {
      if (key != f.json_name && key != f.proto_name) continue;
      if (value.IsNull()) break;  // the field keeps its default
      // The first bad field ends the reading; fields read before it stay written in the event.
      if (auto st = f.read(value, key); !st) return st;
      break;
    }
  }
  return base::Ok();
}

}  // namespace

// The event is reset first because decode() touches only fields that are present; a reused object
// would otherwise keep values of the event before. The field list points into *e and lives just
// for this call.
base::Status unmarshal(std::string_view body, UplinkEvent* e) {
  *e = UplinkEvent{};
  return decode(body, {
                          u64("applicationID", "application_id", &e->ApplicationID),
                          text("applicationName", "application_name", &e->ApplicationName),
                          text("deviceName", "device_name", &e->DeviceName),
                          bytes("devEUI", "dev_eui", &e->DevEUI),
                          objects("rxInfo", "rx_info", &e->RxInfo),
                          object("txInfo", "tx_info", &e->TxInfo),
                          flag("adr", "adr", &e->ADR),
                          u32("dr", "dr", &e->DR),
                          u32("fCnt", "f_cnt", &e->FCnt),
                          u32("fPort", "f_port", &e->FPort),
                          bytes("data", "data", &e->Data),
                          text("objectJSON", "object_json", &e->ObjectJSON),
                          tags("tags", "tags", &e->Tags),
                          flag("confirmedUplink", "confirmed_uplink", &e->ConfirmedUplink),
                          bytes("devAddr", "dev_addr", &e->DevAddr),
                          timestamp("publishedAt", "published_at", &e->PublishedAt),
                          text("deviceProfileID", "device_profile_id", &e->DeviceProfileID),
                          text("deviceProfileName", "device_profile_name", &e->DeviceProfileName),
                      });
}

// The join event has its own shorter list, so an uplink key such as "fPort" is simply unknown here
// and is ignored whatever its value.
base::Status unmarshal(std::string_view body, JoinEvent* e) {
  *e = JoinEvent{};
  return decode(body, {
                          u64("applicationID", "application_id", &e->ApplicationID),
                          text("applicationName", "application_name", &e->ApplicationName),
                          text("deviceName", "device_name", &e->DeviceName),
                          bytes("devEUI", "dev_eui", &e->DevEUI),
                          bytes("devAddr", "dev_addr", &e->DevAddr),
                          objects("rxInfo", "rx_info", &e->RxInfo),
                          object("txInfo", "tx_info", &e->TxInfo),
                          u32("dr", "dr", &e->DR),
                          tags("tags", "tags", &e->Tags),
                          timestamp("publishedAt", "published_at", &e->PublishedAt),
                      });
}

// Leading zeros are kept, so the length is always twice the byte count.
std::string HexOf(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // The high four bits come first: the bytes 0x0a 0xf3 give "0af3".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace vaxo::datacollectors::sensecap
