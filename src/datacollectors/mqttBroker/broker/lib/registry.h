// A process-wide registry of store providers by name, one per provider kind (topic stores, session
// stores): a broker registers its providers under its id and drops them when it stops.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace vaxo::datacollectors::mqttbroker {

template <typename Provider>
class ProviderRegistry {
 public:
  // Keeps an entry that is there already.
  void Register(const std::string& name, std::shared_ptr<Provider> p) {
    std::lock_guard l(mu_);
    map_.emplace(name, std::move(p));
  }
  void Unregister(const std::string& name) {
    std::lock_guard l(mu_);
    map_.erase(name);
  }
  // "session: unknown provider \"<name>\"" for a name not registered.
  platform::base::Result<std::shared_ptr<Provider>> Find(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return platform::base::Fail(fmt::format("session: unknown provider \"{}\"", name));
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>> map_;
};

}  // namespace vaxo::datacollectors::mqttbroker
