// SenseCAP integration events as posted: both event readers and the record a session keeps. Nothing
// crashes; an event that reads is written back as one JSON object.
#include <string>

#include "datacollectors/sensecap/events.h"
#include "fuzz_input.h"
#include "platform/json/codec.h"

using namespace vaxo;
namespace sc = vaxo::datacollectors::sensecap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  sc::UplinkEvent up;
  if (sc::unmarshal(body, &up)) {
    const std::string raw = sc::RawDataJSON(up);
    fuzz::Require(platform::json::Valid(raw) && raw.front() == '{', "an uplink is written as a JSON object");
    fuzz::Require(sc::HexOf(up.DevEUI).size() == 2 * up.DevEUI.size(), "two digits per byte");
  }
  sc::JoinEvent join;
  if (sc::unmarshal(body, &join)) {
    const std::string raw = sc::RawDataJSON(join);
    fuzz::Require(platform::json::Valid(raw) && raw.front() == '{', "a join is written as a JSON object");
  }
  return 0;
}
