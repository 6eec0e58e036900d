#include "devicemgr/record.h"

#include <mutex>

#include "platform/kvdb/codec.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace kvdb = platform::kvdb;
namespace expr = platform::expr;
namespace json = platform::json;

Status MetricConfig::Compile() {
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
  static const auto s = kvdb::Schema<MetricConfig>("MetricConfig")
                            .Field("alias", &MetricConfig::Alias)
                            .Field("units", &MetricConfig::Units)
                            .Field("description", &MetricConfig::Description)
                            .Field("type", &MetricConfig::Type)
                            .Field("expression", &MetricConfig::Expression)
                            .Field("setPrecision", &MetricConfig::SetPrecision)
                            .Field("precision", &MetricConfig::Precision);
  return s;
}

DeviceRecord::DeviceRecord(const DeviceRecord& other)
    : ID(other.ID),
      DeviceID(other.DeviceID),
      Alias(other.Alias),
      Description(other.Description),
      IsEnabled(other.IsEnabled),
      IsRegistered(other.IsRegistered),
      Timeout(other.Timeout),
      Tags(other.Tags),
      Location(other.Location),
      Metrics(other.Metrics),
      CreatedAt(other.CreatedAt),
      UpdatedAt(other.UpdatedAt),
      LastSeen(other.LastSeen),
      LastError(other.LastError),
      live_last_seen_(other.GetLastSeen()) {}

DeviceRecord& DeviceRecord::operator=(const DeviceRecord& other) {
  if (this == &other) return *this;
  ID = other.ID;
  DeviceID = other.DeviceID;
  Alias = other.Alias;
  Description = other.Description;
  IsEnabled = other.IsEnabled;
  IsRegistered = other.IsRegistered;
  Timeout = other.Timeout;
  Tags = other.Tags;
  Location = other.Location;
  Metrics = other.Metrics;
  CreatedAt = other.CreatedAt;
  UpdatedAt = other.UpdatedAt;
  LastSeen = other.LastSeen;
  LastError = other.LastError;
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
  std::unique_lock lock(mu_);
  for (auto& [name, config] : Metrics) {
    if (auto st = config.Compile(); !st) {
      rlog::Trace(4, "devicemgr.CompileAll", "Failed to compile expression for {}/{}: {}", DeviceID, name,
                  st.error());
    }
  }
}

void DeviceRecord::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("id", ID)
      .Member("deviceId", DeviceID)
      .Member("alias", Alias)
      .Member("description", Description)
      .Member("isEnabled", IsEnabled)
      .Member("isRegistered", IsRegistered)
      .Member("timeout", Timeout)
      .Member("tags", Tags)
      .Member("location", Location)
      .Key("metrics")
      .BeginObject();
  for (const auto& [name, m] : Metrics) {
    w.Key(name)
        .BeginObject()
        .Member("alias", m.Alias)
        .Member("units", m.Units)
        .Member("description", m.Description)
        .Member("type", m.Type)
        .Member("expression", m.Expression)
        .Member("setPrecision", m.SetPrecision)
        .Member("precision", m.Precision)
        .EndObject();
  }
  w.EndObject()
      .Member("createdAt", CreatedAt)
      .Member("updatedAt", UpdatedAt)
      .Member("lastSeen", LastSeen)
      .Member("lastError", LastError)
      .EndObject();
}

const kvdb::Schema<DeviceRecord>& DeviceRecord::RecordSchema() {
  static const auto s = kvdb::Schema<DeviceRecord>("DeviceRecord")
                            .Key("id", &DeviceRecord::ID)
                            .Unique("deviceId", &DeviceRecord::DeviceID)
                            .Field("alias", &DeviceRecord::Alias)
                            .Field("description", &DeviceRecord::Description)
                            .Field("isEnabled", &DeviceRecord::IsEnabled)
                            .Field("isRegistered", &DeviceRecord::IsRegistered)
                            .Field("timeout", &DeviceRecord::Timeout)
                            .Field("tags", &DeviceRecord::Tags)
                            .Field("location", &DeviceRecord::Location)
                            .Field("metrics", &DeviceRecord::Metrics)
                            .Field("createdAt", &DeviceRecord::CreatedAt)
                            .Field("updatedAt", &DeviceRecord::UpdatedAt)
                            .Field("lastSeen", &DeviceRecord::LastSeen)
                            .Field("lastError", &DeviceRecord::LastError);
  return s;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 1 when the bytes there do not form one.
size_t utf8Length(std::string_view s, size_t i) {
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
  uint32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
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
    out.push_back('_');
    changed = true;
    i += utf8Length(name, i);
  }
  return changed ? out : std::string();
}

std::string MetricPath(std::string_view node, std::string_view metric) {
  std::string path;
  path.reserve(node.size() + metric.size() + 2);
  path.push_back('/');
  path.append(node);
  path.push_back('/');
  path.append(metric);
  return path;
}

Result<DeviceRecord> DecodeDeviceRecord(std::string_view text) {
  DeviceRecord rec;
  if (auto st = kvdb::DecodeValue(kvdb::Codec::JSON, text, &rec); !st) return std::unexpected(st.error());
  return rec;
}

}  // namespace vaxo::devicemgr
