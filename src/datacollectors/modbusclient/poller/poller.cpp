/*
 * Holds the parts of the polling collector that do not depend on the options or engine type.
 */
#include "datacollectors/modbusclient/poller/poller.h"

#include <nlohmann/json.hpp>

namespace vaxo::datacollectors::modbusclient::poller {

namespace json = platform::json;

bool NullController(const std::string& text) {
  bool refused = false;
  auto st = json::Bind(text, [&](json::Binder& b) {
    const nlohmann::json* c = b.Find("controller");
    if (c == nullptr) return;
    if (c->is_null()) {
      refused = true;
      return;
    }
    // A controller of another wrong kind is left to the real binding to refuse.
    if (!c->is_object()) return;
    json::Binder cb(*c);
    const nlohmann::json* o = cb.Find("options");
    if (o != nullptr && o->is_null()) refused = true;
  });
  // Text that is not JSON gives false here; the caller's own binding reports it.
  return st && refused;
}

base::Error InvalidConfig(const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", ErrInvalidConfig.Text(), cause.Text()), cause);
}

const platform::chan::Context& Background() {
  // Engines are handed a pointer to this context, so it is static and outlives the call.
  static const platform::chan::Context ctx;
  return ctx;
}

}  // namespace vaxo::datacollectors::modbusclient::poller
