// Shared pieces of the rules handlers. Internal to the package.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "platform/http/message.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::internal {

// The rules handlers' lock.
std::shared_mutex& HandlersMutex();

// 500 "Failed : <error>".
platform::http::Response Failed(const base::Error& err);
// 500 {"message":"Internal Server Error"}: no store yet.
platform::http::Response NoStore();

}  // namespace vaxo::rulesengine::internal
