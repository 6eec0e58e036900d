#include "stats/handlers.h"

#include <nlohmann/json.hpp>

#include "stats/registry.h"

namespace vaxo::stats {
namespace {

std::string encode(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Reply HandleGetDiagStats() {
  auto array = nlohmann::ordered_json::array();
  for (const Counter& c : CurrentStats()->GetStatsAsArray()) {
    array.push_back({{"name", c.Name}, {"disp_name", c.DispName}, {"desc", c.Desc}, {"val", c.Val}});
  }
  return {200, encode(array)};
}

Reply HandleClearDiagStats() {
  CurrentStats()->ResetAll();
  return {200, encode("Reset Stats successful")};
}

}  // namespace vaxo::stats
