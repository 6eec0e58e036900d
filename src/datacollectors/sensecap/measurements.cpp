// The measurement table of SenseCAP sensors.
#include "datacollectors/sensecap/events.h"

namespace vaxo::datacollectors::sensecap {

// These names are metric names of stored data: they stay exactly as written, the odd ones included
// (4112 with its closing parenthesis, "liguid_level", "water_eletrical_conductivity", the accelerometer
// axes without an underscore).
const std::map<int64_t, std::string_view> measurementNames = {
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
    {4112, "soil_temperature_vwc_ec_sensor)"},
    {4113, "rainfall_hourly"},
    {4115, "distance"},
    {4116, "water_leak"},
    {4117, "liguid_level"},
    {4118, "nh3"},
    {4119, "h2s"},
    {4120, "flow_rate"},
    {4121, "total_flow"},
    {4122, "oxygen_concentration"},
    {4123, "water_eletrical_conductivity"},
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
    {4150, "accelerometerx"},
    {4151, "accelerometery"},
    {4152, "accelerometerz"},
    {5100, "switch"},
};

// The result is used as a metric name by the uplink handler, which passes the whole part of the
// number in the message: 4097.9 arrives here as 4097 and gives "temperature". There is no failure
// result, so a reading with an unknown identifier still gets a name. Two identifiers with the same
// text would overwrite each other within one uplink.
std::string MeasurementName(int64_t id) {
  // The table is const and is searched with find, so an unknown identifier adds nothing to it. The
  // string is a copy that the caller owns.
  if (auto it = measurementNames.find(id); it != measurementNames.end()) return std::string(it->second);
  // Gaps in the table and negative numbers end here: 4114 gives "4114" and -3 gives "-3".
  return std::to_string(id);
}

}  // namespace vaxo::datacollectors::sensecap
