// The webhook's JSON reply.
#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::dapi::chirpstack {

// The order of the calls is the order in the text, which the tests compare exactly.
std::string Response::JSON() const {
  std::string out;
  platform::json::Writer w(&out);
  w.BeginObject().Member("status", Status);
  // Leaves out empty members; status bypasses this helper and is written even when empty.
  auto member = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Member(key, value);
  };
  member("target", Target);
  member("metrics", Metrics);
  member("event", Event);
  member("version", Version);
  member("error", Error);
  w.EndObject();
  (void)w.Finish();
  return out;
}

}  // namespace vaxo::datacollectors::dapi::chirpstack
