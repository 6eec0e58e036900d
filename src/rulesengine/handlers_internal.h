// Shared pieces of the rules handlers. Internal to the package.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "platform/http/message.h"
#include "rulesengine/handlers.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::internal {

// The rules handlers' lock.
std::shared_mutex& HandlersMutex();

// 500 "Failed : <error>".
platform::http::Response Failed(const base::Error& err);
// 500 {"message":"Internal Server Error"}: no store yet.
platform::http::Response NoStore();

// 403 "Access denied" unless the caller may change the trigger `id`: its author or an administrator
// (a trigger without an author is the administrators'). Nothing (go on) for a trigger that does not
// exist, whose operation then answers its own error.
std::optional<platform::http::Response> RefuseOthersTrigger(const std::optional<Caller>& who, const RuleStore& store,
                                                            std::string_view id);

}  // namespace vaxo::rulesengine::internal
