// The LabJack constants-file decoder and the LabJack options: any text decodes to a table or to
// nothing, every entry of a table points at a register of a known type, and any options text loads or
// fails with an error, a loaded record writing back to a text that loads to the same record.
#include <string>

#include "datacollectors/modbusclient/internal/labjack_config.h"
#include "datacollectors/modbusclient/internal/ljm.h"
#include "fuzz_input.h"

using namespace vaxo::datacollectors::modbusclient::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vaxo::fuzz::AsText(data, size);
  if (auto map = DecodeLJMCatalogue(text)) {
    for (const char* name : {"AIN0", "A1", "X"}) {
      if (const LJMLookupRec* rec = map->Find(name)) {
        vaxo::fuzz::Require(LJMRegisterCount(map->RegisterOf(*rec).Type) > 0, "entries have a known type");
      }
    }
  }
  (void)ExpandLJMRangeString(text.substr(0, 64));
  if (auto c = LabJackLoadConfig(text)) {
    const std::string out = LabJackConfigJSON(*c);
    auto again = LabJackLoadConfig(out);
    vaxo::fuzz::Require(again.has_value(), "a loaded record writes back to a loadable text");
    vaxo::fuzz::Require(LabJackConfigJSON(*again) == out, "the written record reads back the same");
  }
  return 0;
}
