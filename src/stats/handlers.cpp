#include "stats/handlers.h"

#include "platform/json/writer.h"
#include "stats/registry.h"

namespace vaxo::stats {

Reply HandleGetDiagStats() {
  std::string body;
  platform::json::Writer w(&body);
  w.BeginArray();
  for (const Counter& c : CurrentStats()->GetStatsAsArray()) {
    w.BeginObject()
        .Member("name", c.Name)
        .Member("disp_name", c.DispName)
        .Member("desc", c.Desc)
        .Member("val", c.Val)
        .EndObject();
  }
  w.EndArray();
  // Texts and integers always encode.
  (void)w.Finish();
  return {200, std::move(body)};
}

Reply HandleClearDiagStats() {
  CurrentStats()->ResetAll();
  return {200, platform::json::Quote("Reset Stats successful")};
}

}  // namespace vaxo::stats
