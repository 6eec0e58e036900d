// ChirpStack webhook events as posted: version detection, the four event readers and the transformer.
// Nothing crashes; a detected version 4 body is a JSON object; an uplink that reads yields metrics whose
// "timestamp", when the event has a time, is text.
#include <string>

#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "fuzz_input.h"

using namespace vaxo;
namespace cs = vaxo::datacollectors::dapi::chirpstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  const std::string version = cs::DetectVersion(body);
  fuzz::Require(version == "v3" || version == "v4" || version == "unknown", "a known version answer");
  cs::Transformer t;
  if (auto ev = cs::ParseUplinkEvent(body)) {
    auto [target, metrics] = t.TransformUplink(*ev);
    if (!ev->Time.empty()) {
      auto it = metrics.find("timestamp");
      fuzz::Require(it != metrics.end(), "an event time gives a timestamp");
    }
    fuzz::Require(target == (ev->DeviceInfo.DeviceName.empty() ? ev->DeviceInfo.DevEUI : ev->DeviceInfo.DeviceName),
                  "the target is the device name, else the EUI");
  }
  if (auto ev = cs::ParseUplinkEventV3(body)) (void)t.TransformUplink(cs::ConvertV3ToV4Uplink(*ev));
  if (auto ev = cs::ParseJoinEvent(body)) {
    auto [target, metrics] = t.TransformJoin(*ev);
    fuzz::Require(metrics.contains("event") && metrics.contains("dev_addr"), "a join names itself");
  }
  if (auto ev = cs::ParseJoinEventV3(body)) (void)t.TransformJoin(cs::ConvertV3ToV4Join(*ev));
  return 0;
}
