// Turning uplink and join events into a target and a map of metrics, SenseCAP message lists included.
#include <cmath>
#include <cstdint>

#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi::chirpstack {

namespace base = platform::base;
namespace timefmt = platform::timefmt;

// Maps measurement identifiers to metric names. Numbers without a row, such as 4114, 4132 and
// 4149, get a generated name. These names become keys of the published metrics, so renaming one
// changes what receivers see.
const std::map<int32_t, std::string_view> measurementNames = {
    {4097, "temperature"},
    {4098, "humidity"},
    {4099, "light_intensity"},
    {4100, "co2"},
    {4101, "barometric_pressure"},
    {4102, "soil_temperature"},
    {4103, "soil_moisture"},
    {4104, "wind_direction"},
    {4105, "wind_speed"},
    {4106, "ph"},
    {4107, "light_quantum"},
    {4108, "electrical_conductivity"},
    {4109, "dissolved_oxygen"},
    {4110, "soil_volumetric_water_content"},
    {4111, "soil_electrical_conductivity"},
    {4112, "soil_temperature_vwc_ec_sensor"},
    {4113, "rainfall_hourly"},
    {4115, "distance"},
    {4116, "water_leak"},
    {4117, "liquid_level"},
    {4118, "nh3"},
    {4119, "h2s"},
    {4120, "flow_rate"},
    {4121, "total_flow"},
    {4122, "oxygen_concentration"},
    {4123, "water_electrical_conductivity"},
    {4124, "water_temperature"},
    {4125, "soil_heat_flux"},
    {4126, "sunshine_duration"},
    {4127, "total_solar_radiation"},
    {4128, "water_surface_evaporation"},
    {4129, "photosynthetically_active_radiation_par"},
    {4130, "accelerometer"},
    {4131, "volume"},
    {4133, "soil_tension"},
    {4134, "salinity"},
    {4135, "tds"},
    {4136, "leaf_temperature"},
    {4137, "leaf_wetness"},
    {4138, "soil_moisture_10cm"},
    {4139, "soil_moisture_20cm"},
    {4140, "soil_moisture_30cm"},
    {4141, "soil_moisture_40cm"},
    {4142, "soil_temperature_10cm"},
    {4143, "soil_temperature_20cm"},
    {4144, "soil_temperature_30cm"},
    {4145, "soil_temperature_40cm"},
    {4146, "pm2_5"},
    {4147, "pm10"},
    {4148, "noise"},
    {4150, "accelerometer_x"},
    {4151, "accelerometer_y"},
    {4152, "accelerometer_z"},
    {5100, "switch"},
};

namespace {

// The device name wins over the EUI. With both empty the target is empty too, and the event is
// still sent.
std::string targetOf(const DeviceInfo& d) { return d.DeviceName.empty() ? d.DevEUI : d.DeviceName; }

// An empty time adds no key, whereas unreadable text adds the current time through parseTimestamp.
void addTime(const std::string& time, base::ValueMap* metrics) {
  if (time.empty()) return;
  (*metrics)["timestamp"] = base::Value(timefmt::Format(parseTimestamp(time), timefmt::kOffsetTime));
}

// Gives null both when the key is missing and when its value is not text. The pointer refers into
// the map and must not outlive it.
const std::string* typeOf(const base::ValueMap& m) {
  auto it = m.find("type");
  return it == m.end() ? nullptr : it->second.IfString();
}

// A measurement identifier truncated toward zero, held in 64 bits so that no value overflows.
int64_t measurementID(double x) {
  double t = std::trunc(x);
  // The comparison is negated so that a NaN, which fails every ordering test, also ends here and
  // does not reach the cast.
  if (!(t > static_cast<double>(INT32_MIN) - 1)) return INT32_MIN;
  // Limits large values before the cast, which would be undefined out of range: 1e300 becomes
  // 2147483647, while 4117.9 has been cut to 4117.
  if (!(t < static_cast<double>(INT32_MAX) + 1)) return INT32_MAX;
  return static_cast<int64_t>(t);
}

// Integers above 2^53 lose precision here, which does not matter because measurementID limits them
// to 32 bits. The final 0 is for values that are not numbers, which the caller has already ruled
// out.
double numberOf(const base::Value& v) {
  if (const double* f = v.IfFloat()) return *f;
  if (const int64_t* i = v.IfInt()) return static_cast<double>(*i);
  if (const uint64_t* u = v.IfUint()) return static_cast<double>(*u);
  return 0;
}

}  // namespace

// Writes in a fixed order: time, object, reception values. A later write replaces an earlier one
// of the same name, so an object's own timestamp replaces the event's, and the gateway's rssi
// replaces the object's.
std::pair<std::string, base::ValueMap> Transformer::TransformUplink(const UplinkEvent& ev) const {
  std::string target = targetOf(ev.DeviceInfo);
  base::ValueMap metrics;
  addTime(ev.Time, &metrics);
  if (!ev.Object.IsNull()) extractObjectData(ev.Object, &metrics);
  // Takes the first reception record and ignores the others, so with rssi -57 and -99 the metric
  // is -57. Without records neither key is written.
  if (!ev.RxInfo.empty()) {
    metrics["rssi"] = base::Value(ev.RxInfo.front().Rssi);
    metrics["snr"] = base::Value(ev.RxInfo.front().Snr);
  }
  rlog::Trace(3, "chirpstack.TransformUplink", "Transformed uplink for target {} with {} metrics", target,
              metrics.size());
  return {std::move(target), std::move(metrics)};
}

std::pair<std::string, base::ValueMap> Transformer::TransformJoin(const JoinEvent& ev) const {
  std::string target = targetOf(ev.DeviceInfo);
  base::ValueMap metrics;
  addTime(ev.Time, &metrics);
  metrics["event"] = base::Value("join");
  // Written even when empty, unlike the three identifiers below, which are left out when the event
  // does not have them.
  metrics["dev_addr"] = base::Value(ev.DevAddr);
  if (!ev.DeviceInfo.TenantID.empty()) metrics["tenant_id"] = base::Value(ev.DeviceInfo.TenantID);
  if (!ev.DeviceInfo.ApplicationID.empty()) metrics["app_id"] = base::Value(ev.DeviceInfo.ApplicationID);
  if (!ev.DeviceInfo.DeviceProfileID.empty()) metrics["profile_id"] = base::Value(ev.DeviceInfo.DeviceProfileID);
  rlog::Trace(3, "chirpstack.TransformJoin", "Transformed join event for target {}", target);
  return {std::move(target), std::move(metrics)};
}

// Adds to the map it is given and does not clear it. A value that is not an object adds nothing.
void Transformer::extractObjectData(const base::Value& object, base::ValueMap* metrics) const {
  const base::ValueMap* obj = object.IfMap();
  if (obj == nullptr) return;
  if (auto it = obj->find("messages"); it != obj->end()) {
    if (const base::ValueList* list = it->second.IfList()) {
      bool sensecap = false;
      // Looks for one message that marks the list as SenseCAP. Entries that are not objects are
      // skipped, but the first object without a text type ends the search, so
      // [7,{"a":1},{"type":"upload_battery"}] is kept as plain data.
      for (const base::Value& item : *list) {
        const base::ValueMap* m = item.IfMap();
        if (m == nullptr) continue;
        const std::string* type = typeOf(*m);
        if (type == nullptr) break;
        if (*type == "upload_battery" || *type == "upload_interval" || *type == "report_telemetry" ||
            m->contains("measurementId")) {
          sensecap = true;
          break;
        }
      }
      if (sensecap) {
        rlog::Trace(5, "chirpstack.extractObjectData", "Detected SenseCap payload format");
        // Once the list is recognised, the messages alone supply the metrics; other keys beside
        // "messages" are not copied.
        ExtractSenseCapMessages(*list, metrics);
        return;
      }
    }
  }
  for (const auto& [k, v] : *obj) {
    // Drops these names at the top level only; the same names inside nested values stay.
    if (k == "err" || k == "valid" || k == "payload") continue;
    (*metrics)[k] = v;
  }
}

// Messages are handled in list order, so when two give the same metric name the later value stays.
void ExtractSenseCapMessages(const base::ValueList& messages, base::ValueMap* metrics) {
  for (const base::Value& item : messages) {
    const base::ValueMap* m = item.IfMap();
    if (m == nullptr) continue;
    const std::string* t = typeOf(*m);
    // A missing type becomes empty text and so falls to the last branch, which copies the
    // message's fields.
    const std::string type = t == nullptr ? std::string() : *t;
    if (type == "upload_battery") {
      if (auto it = m->find("battery"); it != m->end()) (*metrics)["battery"] = it->second;
    } else if (type == "upload_interval") {
      // Stored under another name than it was sent: interval 3600 becomes upload_interval 3600.
      if (auto it = m->find("interval"); it != m->end()) (*metrics)["upload_interval"] = it->second;
    } else if (type == "report_telemetry") {
      auto id = m->find("measurementId");
      // An identifier sent as text, such as "4098", skips the message even though the table has
      // that number.
      if (id == m->end() || !id->second.IsNumber()) continue;
      const int64_t n = measurementID(numberOf(id->second));
      // The narrowing cast keeps the value, because measurementID has already brought it into the
      // 32-bit range.
      auto row = measurementNames.find(static_cast<int32_t>(n));
      std::string name = row != measurementNames.end() ? std::string(row->second) : "measurement_" + std::to_string(n);
      // A reading without a value still produces its key, holding null, so the receiver sees that
      // the measurement was reported.
      auto value = m->find("measurementValue");
      (*metrics)[name] = value == m->end() ? base::Value() : value->second;
    } else {
      for (const auto& [k, v] : *m) {
        if (k != "type") (*metrics)[k] = v;
      }
    }
  }
}

// Tries two layouts and falls back to the current time, so a caller cannot tell from the result
// that the text was unreadable.
base::Time parseTimestamp(std::string_view text) {
  std::string s(text);
  // Rewrites a zero offset as Z. The offset has six characters: the plus sign is overwritten and
  // the five after it are erased, so 12:30:45+00:00 becomes 12:30:45Z.
  if (size_t at = s.find("+00:00"); at != std::string::npos) {
    s[at] = 'Z';
    s.erase(at + 1, 5);
  }
  if (auto t = timefmt::Parse(timefmt::kRFC3339, s)) return *t;
  // Accepts offsets without a colon, such as -0330, which the first layout does not.
  if (auto t = timefmt::Parse("2006-01-02T15:04:05Z0700", s)) return *t;
  rlog::Trace(5, "chirpstack.parseTimestamp", "Failed to parse timestamp: {}, using current time", text);
  return base::Time::Now();
}

}  // namespace vaxo::datacollectors::dapi::chirpstack
