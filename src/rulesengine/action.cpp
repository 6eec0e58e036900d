/*
 * Turns a kind number into an initialised action through its table row, and keeps a stop token per
 * thread that nested scopes replace and put back.
 */
#include "rulesengine/action.h"

#include <algorithm>
#include <utility>

namespace vaxo::rulesengine {

const base::Error ErrInvalidKind = base::Error::Sentinel("Error invalid kind of action");

namespace {

thread_local std::stop_token tlsActionStop;

}  // namespace

std::stop_token ActionStopToken() { return tlsActionStop; }

ActionStopScope::ActionStopScope(std::stop_token stop) : previous_(std::exchange(tlsActionStop, std::move(stop))) {}

// Must run on the thread that made the scope, innermost scope first, or a wrong token is put back.
ActionStopScope::~ActionStopScope() { tlsActionStop = std::move(previous_); }

const ActionKind* FindActionKind(ActionKinds kinds, int64_t kind) {
  auto it = std::find_if(kinds.begin(), kinds.end(), [kind](const ActionKind& k) { return k.kind == kind; });
  return it == kinds.end() ? nullptr : &*it;
}

base::Result<std::shared_ptr<ActionFunc>> NewAction(ActionKinds kinds, const ActionDeps& deps, int64_t kind,
                                                    std::string_view options, ActionCacheEntry& entry) {
  const ActionKind* row = FindActionKind(kinds, kind);
  // A missing row, an empty factory and a factory that returns null all give null, so one check
  // refuses them.
  std::shared_ptr<ActionFunc> action = row != nullptr && row->factory ? row->factory(deps) : nullptr;
  if (action == nullptr) return std::unexpected(ErrInvalidKind);
  if (auto st = action->Init(options, entry); !st) return std::unexpected(st.error());
  return action;
}

}  // namespace vaxo::rulesengine
