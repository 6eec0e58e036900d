#include "rulesengine/action.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vaxo::rulesengine {

const base::Error ErrInvalidKind = base::Error::Sentinel("Error invalid kind of action");

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<int64_t, ActionFactory> kinds;
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local std::stop_token tlsActionStop;

}  // namespace

std::stop_token ActionStopToken() { return tlsActionStop; }

ActionStopScope::ActionStopScope(std::stop_token stop) : previous_(std::exchange(tlsActionStop, std::move(stop))) {}

ActionStopScope::~ActionStopScope() { tlsActionStop = std::move(previous_); }

void RegisterActionKind(int64_t kind, ActionFactory factory) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  if (factory) {
    r.kinds[kind] = std::move(factory);
  } else {
    r.kinds.erase(kind);
  }
}

base::Result<std::shared_ptr<ActionFunc>> NewAction(int64_t kind, std::string_view options, ActionCacheEntry& entry) {
  ActionFactory factory;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.kinds.find(kind);
    if (it != r.kinds.end()) factory = it->second;
  }
  std::shared_ptr<ActionFunc> action = factory ? factory() : nullptr;
  if (action == nullptr) return std::unexpected(ErrInvalidKind);
  if (auto st = action->Init(options, entry); !st) return std::unexpected(st.error());
  return action;
}

}  // namespace vaxo::rulesengine
