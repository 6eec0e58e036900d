// The REST interface of the transforms, in the token group /v1:
//
//   POST   /v1/transforms       HandleAddTransform     201 {"status":"success","message":...,"data":{"id":...}}
//   GET    /v1/transforms       HandleListTransforms   200, data: the stored records in key order
//   GET    /v1/transforms/:id   HandleGetTransform     200, data: the stored record (indented)
//   PUT    /v1/transforms/:id   HandleUpdateTransform  200
//   DELETE /v1/transforms/:id   HandleDeleteTransform  200 (indented)
//
// Bodies are TransformConfig records ({"id", "transformType", "config"}) that must match the transform
// schema. Every answer is the envelope {"status", "message", "data", "error": {"code", "message"}};
// failures have status "error" and the codes and texts of each handler below.
//
// The handlers work on the engine they are mounted with and may run on any thread; without one they
// answer 500 "Internal Server Error".
#pragma once

#include <memory>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::transforms {

class Transforms;

// 400 "Configuration Error" (schema or decoding), 500 "Error Adding" ("error while adding transform: ...").
platform::http::Response HandleAddTransform(Transforms* engine, platform::http::Request& req);
// Never fails: a store error lists what was read.
platform::http::Response HandleListTransforms(Transforms* engine, platform::http::Request& req);
// 500 "Transform not found".
platform::http::Response HandleGetTransform(Transforms* engine, platform::http::Request& req);
// 502 "Configuration Error" (schema), 500 "Transform not found", 502 "Configfuration Error" (decoding),
// 500 "Error Update".
platform::http::Response HandleUpdateTransform(Transforms* engine, platform::http::Request& req);
// 400 "Transform not found", 500 "Error Delete".
platform::http::Response HandleDeleteTransform(Transforms* engine, platform::http::Request& req);

// Mounts the five routes on `v1`, the token group "/v1", over `engine` (the routes keep it alive).
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1, std::shared_ptr<Transforms> engine);

}  // namespace vaxo::transforms
