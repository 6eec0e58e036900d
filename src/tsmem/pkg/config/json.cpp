// JSON forms of the settings records.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "tsmem/pkg/config/config.h"

namespace vaxo::tsmem::pkg::config {

namespace json = vaxo::platform::json;
namespace text = vaxo::platform::text;

namespace {

// The kind of a JSON value as the dynamic value it decodes to would be named.
std::string_view JSONKindName(const nlohmann::json& v) {
  // DecodeDuration handles numbers and strings before it asks for a name, so its errors show only
  // the other kinds. The number kinds share the default branch.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::string: return "string";
    default: return "float64";
  }
}

// Drops the fraction and holds values outside the 64-bit range at its ends. The range is tested
// first because converting a double that does not fit is undefined behaviour.
int64_t SaturatingTrunc(double f) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (f >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strict, unlike the upper test: -2^63 is itself a valid int64_t.
  if (f < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(f));
}

// Writes `out` only in the branches that succeed, which is what keeps the old value on failure.
// Null is refused here as "<nil>", so a caller that treats null as absent must test for it first.
base::Status DecodeDuration(const nlohmann::json& v, Duration* out) {
  // is_number_integer is true for unsigned numbers too. Those go to the next branch, which holds
  // 9223372036854775808 at the signed maximum, where a plain conversion would turn it negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out->ns = v.get<int64_t>();
    return base::Ok();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    out->ns = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    return base::Ok();
  }
  if (v.is_number_float()) {
    out->ns = SaturatingTrunc(v.get<double>());
    return base::Ok();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto d = text::ParseDuration(s);
    if (!d) {
      return base::Fail(base::Error(fmt::format("invalid duration string {}: {}", text::Quote(s), d.error().Text()),
                                    d.error()));
    }
    out->ns = d->ns;
    return base::Ok();
  }
  return base::Fail(fmt::format("invalid duration type: {}", JSONKindName(v)));
}

// An empty table writes no key at all.
void WriteTable(json::Writer& w, std::string_view key, const RetentionTable& t) {
  if (t.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [name, d] : t) w.Member(name, d.String());
  w.EndObject();
}

// Goes by presence, not by value: a present false or 0 is written.
template <typename T>
void WriteOptional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, Duration>) {
    w.Member(key, v->String());
  } else {
    w.Member(key, *v);
  }
}

// Binding of one record; keeps the first duration error beside the binder's own errors.
class Reader {
 public:
  // A bad duration leaves the field absent and reading goes on; the error waits in first_ until
  // Result.
  void OptionalDuration(const json::Binder& b, std::string_view key, std::optional<Duration>* out) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) return;
    Duration d;
    if (!Keep(DecodeDuration(*v, &d))) return;
    *out = d;
  }

  // Reads into a temporary, because a binder that turns from ok to failed during this call has
  // refused this very field, which then stays absent instead of holding a default.
  template <typename T>
  void Optional(json::Binder& b, std::string_view key, std::optional<T>* out) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) return;
    T tmp{};
    bool was_ok = b.ok();
    b.Field(key, &tmp);
    if (was_ok && !b.ok()) return;
    *out = tmp;
  }

  // A null entry is an error, unlike a null table, because entries go straight to DecodeDuration.
  // The first bad entry ends the table; those read before it stay in `*out`.
  void Table(json::Binder& b, std::string_view key, RetentionTable* out) {
    const nlohmann::json* v = b.Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_object()) {
      // Let the binder report the wrong kind in its usual words.
      b.Object(key, [](json::Binder&) {}, "map[string]config.Duration");
      return;
    }
    for (const auto& [name, item] : v->items()) {
      Duration d;
      if (!Keep(DecodeDuration(item, &d))) return;
      (*out)[name] = d;
    }
  }

  // A kept duration error wins over the binder's errors, even one met earlier.
  base::Status Result(const json::Binder& b) const {
    if (first_) return *first_;
    if (auto done = b.Done(); !done) return base::Fail(done.error().ToError());
    return base::Ok();
  }

 private:
  // True tells the caller that it may store its value. Later failures are dropped, so the first
  // one is reported.
  bool Keep(base::Status st) {
    if (st) return true;
    if (!first_) first_ = std::move(st);
    return false;
  }
  std::optional<base::Status> first_;
};

}  // namespace

std::string Duration::MarshalJSON() const { return json::Quote(String()); }

base::Status Duration::UnmarshalJSON(std::string_view json_text) {
  auto doc = json::Document::Parse(json_text);
  if (!doc) return base::Fail(doc.error().ToError());
  return DecodeDuration(doc->Root(), this);
}

// Hands over the bare text, since the writer adds the quotes; MarshalJSON here would quote it
// twice.
void WriteMember(json::Writer& w, std::string_view key, Duration d) { w.Member(key, d.String()); }

// The error goes only to the caller and is not recorded in `b`, so the returned status must be
// checked as well as the binder's.
base::Status BindMember(const json::Binder& b, std::string_view key, Duration* out) {
  const nlohmann::json* v = b.Find(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  return DecodeDuration(*v, out);
}

// Zero and false settings are written too; only the tables can be missing. The order of the calls
// is the order of the members, so a new setting goes in at its declared place.
std::string ToJSON(const RuntimeConfig& c) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Key("disk").BeginObject();
  const DiskRuntimeConfig& d = c.Disk;
  WriteMember(w, "flushInterval", d.FlushInterval);
  WriteMember(w, "syncInterval", d.SyncInterval);
  w.Member("syncRecordCount", d.SyncRecordCount);
  WriteMember(w, "jitterWindow", d.JitterWindow);
  w.Member("compressionEnabled", d.CompressionEnabled);
  WriteMember(w, "compressionAge", d.CompressionAge);
  WriteMember(w, "retentionDefault", d.RetentionDefault);
  WriteTable(w, "retentionBySource", d.RetentionBySource);
  WriteTable(w, "retentionByPrefix", d.RetentionByPrefix);
  w.EndObject().Key("cache").BeginObject();
  w.Member("enabled", c.Cache.Enabled);
  WriteMember(w, "l2WindowDuration", c.Cache.L2WindowDuration);
  w.Member("l3RetentionHours", c.Cache.L3RetentionHours);
  w.EndObject().EndObject();
  (void)w.Finish();  // only texts, Booleans and integers: cannot fail
  return out;
}

// A part that is present but sets nothing still writes its key with an empty object, as in
// {"disk":{}}.
std::string ToJSON(const RuntimeConfigUpdate& u) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  if (u.Disk) {
    const DiskConfigUpdate& d = *u.Disk;
    w.Key("disk").BeginObject();
    WriteOptional(w, "flushInterval", d.FlushInterval);
    WriteOptional(w, "syncInterval", d.SyncInterval);
    WriteOptional(w, "syncRecordCount", d.SyncRecordCount);
    WriteOptional(w, "jitterWindow", d.JitterWindow);
    WriteOptional(w, "compressionEnabled", d.CompressionEnabled);
    WriteOptional(w, "compressionAge", d.CompressionAge);
    WriteOptional(w, "retentionDefault", d.RetentionDefault);
    WriteTable(w, "retentionBySource", d.RetentionBySource);
    WriteTable(w, "retentionByPrefix", d.RetentionByPrefix);
    // A plain bool has no absent state, so false stands for "not given" and is left out.
    if (d.ClearRetentionOverrides) w.Member("clearRetentionOverrides", true);
    w.EndObject();
  }
  if (u.Cache) {
    w.Key("cache").BeginObject();
    WriteOptional(w, "enabled", u.Cache->Enabled);
    WriteOptional(w, "l2WindowDuration", u.Cache->L2WindowDuration);
    WriteOptional(w, "l3RetentionHours", u.Cache->L3RetentionHours);
    w.EndObject();
  }
  w.EndObject();
  (void)w.Finish();
  return out;
}

// Checks no ranges: a flushInterval of "1ms" is read without complaint and is for Validate to
// refuse. A part that is absent or null is not reset in `*out`, so hand in a fresh record.
base::Status FromJSON(std::string_view json_text, RuntimeConfigUpdate* out) {
  auto doc = json::Document::Parse(json_text);
  if (!doc) return base::Fail(doc.error().ToError());
  json::Binder root(*doc, "config.RuntimeConfigUpdate");
  Reader r;
  if (const auto* v = root.Find("disk"); v != nullptr && !v->is_null()) {
    root.Object(
        "disk",
        [&](json::Binder& b) {
          // Filled aside and moved in whole, so it replaces a disk part already in `*out` and does
          // not merge with it. The move happens even when a field failed, which can leave a
          // half-read part behind an error.
          DiskConfigUpdate d;
          r.OptionalDuration(b, "flushInterval", &d.FlushInterval);
          r.OptionalDuration(b, "syncInterval", &d.SyncInterval);
          r.Optional(b, "syncRecordCount", &d.SyncRecordCount);
          r.OptionalDuration(b, "jitterWindow", &d.JitterWindow);
          r.Optional(b, "compressionEnabled", &d.CompressionEnabled);
          r.OptionalDuration(b, "compressionAge", &d.CompressionAge);
          r.OptionalDuration(b, "retentionDefault", &d.RetentionDefault);
          r.Table(b, "retentionBySource", &d.RetentionBySource);
          r.Table(b, "retentionByPrefix", &d.RetentionByPrefix);
          b.Field("clearRetentionOverrides", &d.ClearRetentionOverrides);
          out->Disk = std::move(d);
        },
        "config.DiskConfigUpdate");
  }
  if (const auto* v = root.Find("cache"); v != nullptr && !v->is_null()) {
    root.Object(
        "cache",
        [&](json::Binder& b) {
          CacheConfigUpdate c;
          r.Optional(b, "enabled", &c.Enabled);
          r.OptionalDuration(b, "l2WindowDuration", &c.L2WindowDuration);
          r.Optional(b, "l3RetentionHours", &c.L3RetentionHours);
          out->Cache = std::move(c);
        },
        "config.CacheConfigUpdate");
  }
  // Asked only after both parts are read, so a bad duration in the cache part is reported ahead of
  // a wrong-kind number in the disk part.
  return r.Result(root);
}

}  // namespace vaxo::tsmem::pkg::config
