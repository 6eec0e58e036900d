// The rules engine's package state: the one rule store of the process.
//
//   if (auto st = rulesengine::Initialize(new_db); !st) ...   // after the notification block
//   rulesengine::RegisterRoutes(root, v1, deps);      // handlers.h, in the token group /v1
//
// Safe to call from any thread.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine {

// Opens the rule store over the process's database (db::Handle()) and makes it the process's store,
// replacing one from an earlier start (whose scheduler jobs are removed). `new_db` (the database file
// was created by this start) changes nothing here. On failure the previous store, if any, stays and the
// store's error is returned.
Status Initialize(bool new_db, RuleStoreOptions options = {});

// The process's rule store; nullptr before Initialize.
std::shared_ptr<RuleStore> Store();

}  // namespace vaxo::rulesengine
