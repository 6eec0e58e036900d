/*
 * Holds the shared rule store behind a reader/writer lock: Initialize builds the new store before
 * touching the pointer, swaps it under the lock and then removes the old store's jobs, while Store
 * gives callers shared ownership.
 */
#include "rulesengine/rulesengine.h"

#include <mutex>
#include <shared_mutex>

#include "rlog/rlog.h"

namespace vaxo::rulesengine {

namespace {

std::shared_mutex g_mu;
std::shared_ptr<RuleStore> g_store;

}  // namespace

Status Initialize(bool new_db, RuleStoreOptions options) {
  rlog::Trace(5, "rulesengine.initialize", "Initializing rules engine, new database {}", new_db);
  auto store = RuleStore::NewRuleStore(std::move(options));
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<RuleStore> old;
  {
    std::unique_lock lock(g_mu);
    old = std::exchange(g_store, *store);
  }
  if (old != nullptr) old->UnregisterJobs();
  return base::Ok();
}

std::shared_ptr<RuleStore> Store() {
  std::shared_lock lock(g_mu);
  return g_store;
}

}  // namespace vaxo::rulesengine
