// The inspector's REST interface, in the token group under /v1/datainspector:
//
//   POST   enable            empty the ring, then switch capture on        204
//   POST   disable           switch capture off, then empty the ring       204
//   POST   start             switch capture on; held events stay          204
//   POST   stop              switch capture off; held events stay         204
//   POST   clear             empty the ring; the switch stays             204
//   GET    status            {"enabled"}                                  200
//   GET    count             {"maxBufferSize","currentRecords","evictedRecords"}   200
//   GET    config            {"enabled","filter"?}                        200
//   POST   config            set switch and filter from the body          200 config, 400 {"error"}
//   DELETE config/filter     remove the filter                            200 config
//   GET    records           {"schema", "data": [row...]}, newest first   200
//   GET    records/:sequenceNumber   one event with its panes            200, 400 {"error"}, 404
//
// A filter is {"match"?: "all"|"any", "conditions": [{"field","operator","value"}...]} (inspector.h).
// Handlers may run on any thread while collectors capture.
#pragma once

#include "datainspector/inspector.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::datainspector {

class HandlerSet {
 public:
  // Handlers over `insp`, which must outlive the set and every route bound to it.
  explicit HandlerSet(Inspector& insp) : insp_(&insp) {}

  platform::http::Response Enable(platform::http::Request& req);
  platform::http::Response Disable(platform::http::Request& req);
  platform::http::Response Start(platform::http::Request& req);
  platform::http::Response Stop(platform::http::Request& req);
  platform::http::Response Clear(platform::http::Request& req);
  platform::http::Response Status(platform::http::Request& req);
  platform::http::Response Count(platform::http::Request& req);
  platform::http::Response GetConfig(platform::http::Request& req);
  // 400 "invalid config body: <why>" for a body that is not a config, 400 with the filter's validation
  // text for a bad filter; neither changes switch or filter. A body without "enabled" switches capture
  // off; one without a filter (or with no conditions) removes the filter.
  platform::http::Response SetConfig(platform::http::Request& req);
  platform::http::Response ClearFilter(platform::http::Request& req);
  platform::http::Response ListRecords(platform::http::Request& req);
  // 400 "invalid sequence: <param>" unless the parameter is an unsigned decimal; 404 (no body) when no
  // held event has that number.
  platform::http::Response GetRecord(platform::http::Request& req);

 private:
  Inspector* insp_;
};

// Handlers over the process's inspector.
HandlerSet DefaultHandlerSet();

// Mounts the twelve routes under "/datainspector" on `v1`, the token group "/v1", bound to
// DefaultHandlerSet().
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::datainspector
