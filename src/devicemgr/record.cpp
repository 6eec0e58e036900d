/*
 * Describes devices and their metric settings as lists of named fields, and drives record copying,
 * JSON output and the database schemas from those lists. Compiled expressions and the live
 * last-seen counter are not in the lists, so they need steps of their own: CompileAll has to run
 * after a record is loaded, and the copy operations carry the counter over separately. The free
 * functions build aliases and stream paths from received names and decode a record from JSON text.
 */
#include "devicemgr/record.h"

#include <mutex>

#include "platform/kvdb/codec.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::platform::record {

// A specialization has to stand in the template's own namespace and ahead of the first use that
// would instantiate it. program_ is not listed, so a config filled through these fields has no
// program until Compile runs.
template <>
struct Describe<devicemgr::MetricConfig> {
  using M = devicemgr::MetricConfig;
  static constexpr auto fields = Fields<M>(F("alias", "alias", &M::Alias),
                                           F("units", "units", &M::Units),
                                           F("description", "description", &M::Description),
                                           F("type", "type", &M::Type),
                                           F("expression", "expression", &M::Expression),
                                           F("setPrecision", "setPrecision", &M::SetPrecision),
                                           F("precision", "precision", &M::Precision));
};

}  // namespace vaxo::platform::record

namespace vaxo::devicemgr {

namespace record = platform::record;
namespace kvdb = platform::kvdb;
namespace expr = platform::expr;
namespace json = platform::json;

Status MetricConfig::Compile() {
  // Dropping the old program first means a failed compile cannot leave one that belongs to an
  // earlier Expression.
  program_.reset();
  if (Expression.empty()) return platform::base::Ok();
  expr::Options options;
  options.allow_undefined = true;
  auto program = expr::Compile(Expression, options);
  if (!program) return std::unexpected(program.error());
  program_ = std::move(*program);
  return platform::base::Ok();
}

const kvdb::Schema<MetricConfig>& MetricConfig::RecordSchema() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const auto s = record::MakeSchema<MetricConfig>("MetricConfig", record::Describe<MetricConfig>::fields);
  return s;
}

namespace {

using record::F;
using D = DeviceRecord;

// Stored under the JSON keys; every field is copied with the record.
constexpr auto kDeviceFields = record::Fields<D>(
    F("id", "id", &D::ID, record::kKey),
    F("deviceId", "deviceId", &D::DeviceID, record::kUnique),
    F("alias", "alias", &D::Alias),
    F("description", "description", &D::Description),
    F("isEnabled", "isEnabled", &D::IsEnabled),
    F("isRegistered", "isRegistered", &D::IsRegistered),
    F("timeout", "timeout", &D::Timeout),
    F("tags", "tags", &D::Tags),
    F("location", "location", &D::Location),
    F("metrics", "metrics", &D::Metrics),
    F("createdAt", "createdAt", &D::CreatedAt),
    F("updatedAt", "updatedAt", &D::UpdatedAt),
    F("lastSeen", "lastSeen", &D::LastSeen),
    F("lastError", "lastError", &D::LastError));

}  // namespace

// Written out because neither the mutex nor the atomic can be copied; the new object starts with
// an unlocked mutex.
DeviceRecord::DeviceRecord(const DeviceRecord& other) : live_last_seen_(other.GetLastSeen()) {
  record::Copy(kDeviceFields, other, kDeviceFields, this);
}

DeviceRecord& DeviceRecord::operator=(const DeviceRecord& other) {
  if (this == &other) return *this;
  record::Copy(kDeviceFields, other, kDeviceFields, this);
  StoreLastSeen(other.GetLastSeen());
  return *this;
}

void DeviceRecord::SetLastError(std::string text) {
  std::unique_lock lock(mu_);
  LastError = std::move(text);
}

std::string DeviceRecord::GetLastError() const {
  std::shared_lock lock(mu_);
  return LastError;
}

void DeviceRecord::CompileAll() {
  // Exclusive, because Compile replaces each config's program while other threads may be reading
  // it through GetProgram. The caller must not already hold this record's lock.
  std::unique_lock lock(mu_);
  for (auto& [name, config] : Metrics) {
    if (auto st = config.Compile(); !st) {
      rlog::Trace(4, "devicemgr.CompileAll", "Failed to compile expression for {}/{}: {}", DeviceID, name,
                  st.error());
    }
  }
}

void DeviceRecord::WriteJSON(json::Writer& w) const { record::WriteObject(w, kDeviceFields, *this); }

const kvdb::Schema<DeviceRecord>& DeviceRecord::RecordSchema() {
  static const auto s = record::MakeSchema<D>("DeviceRecord", kDeviceFields);
  return s;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 1 when the bytes there do not form one.
size_t utf8Length(std::string_view s, size_t i) {
  // The lead byte gives the length n and the smallest code point that needs that many bytes. A
  // stray continuation byte such as 0x80 matches no pattern and counts as one.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  // The shift leaves just the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for
  // 4. For the bytes E2 82 AC, cp goes 0x2, 0x82, 0x20AC, so the length is 3.
  uint32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are refused. C0 80 decodes to 0,
  // below the minimum 0x80, so each of its two bytes is then counted alone.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string DerivedAlias(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool changed = false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (keeps(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One underscore stands for the whole sequence, so "T°1" gives "T_1" although the degree sign
    // takes two bytes. An underscore already in the name goes through keeps and does not set
    // changed.
    out.push_back('_');
    changed = true;
    i += utf8Length(name, i);
  }
  return changed ? out : std::string();
}

std::string MetricPath(std::string_view node, std::string_view metric) {
  std::string path;
  // The 2 is for the two slashes: "dev" and "t" give the 6 characters of "/dev/t".
  path.reserve(node.size() + metric.size() + 2);
  path.push_back('/');
  path.append(node);
  path.push_back('/');
  path.append(metric);
  return path;
}

Result<DeviceRecord> DecodeDeviceRecord(std::string_view text) {
  // Keys absent from the text keep the defaults set here. Expressions are not compiled by this
  // function; CompileAll does that.
  DeviceRecord rec;
  if (auto st = kvdb::DecodeValue(kvdb::Codec::JSON, text, &rec); !st) return std::unexpected(st.error());
  return rec;
}

}  // namespace vaxo::devicemgr
