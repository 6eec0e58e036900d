// The broker bridge's reading of a published payload: the first line is the timestamp key, the rest the
// payload. Nothing crashes; a reading never keeps the timestamp key and always names a device.
#include <string>

#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"
#include "fuzz_input.h"

using namespace vaxo;
namespace bridge = vaxo::datacollectors::mqttbroker::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [key, payload] = fuzz::SplitOnce(fuzz::AsText(data, size), "\n");
  const auto now = platform::base::Time::Unix(1700000000, 0).UTC();
  auto r = bridge::ReadPayload(payload, key, "client", now);
  if (!r) return 0;
  if (!key.empty()) fuzz::Require(!r->data.contains(std::string(key)), "the timestamp key is no metric");
  fuzz::Require(!r->deviceID.IsNull(), "a device is named");
  return 0;
}
