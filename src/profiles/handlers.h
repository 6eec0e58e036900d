// The profile packages' REST routes, mounted in the token group "/v1":
//
//   GET  /v1/profiles             HandleListTRXProfiles  200 {"profiles": [summary rows] or null}
//   GET  /v1/profiles/onboarding  HandleGetSetupState    200 {"state": ...}
//   GET  /v1/profiles/:name       HandleGetTRXProfile    200 the package's JSON form; a trailing ".trx"
//                                                        of the name is cut; 400, 404
//   POST /v1/profile              HandleApplyTRXProfile  body {"profile_id","include_types","resource_ids",
//                                                        "simulator_settings"}; 200 ImportResult or null
//   POST /v1/profiles/onboarding  HandleSetSetupState    body {"state": "applied" | "skipped"}
//
// The 200 answers of the list, show and apply routes carry "Connection: close" and end the connection.
// Errors are {"error": <text>} and leave the connection open.
//
// The set-up state lives in the settings store under "Profiles"/"SetupState": "not_initialized" (nothing
// stored), "applied", "skipped", or "not_applicable" when the database was made by an older version.
// Safe from any number of request threads.
#pragma once

#include <string>

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::profiles {

namespace http = platform::http;

http::Response HandleListTRXProfiles(http::Request& req);
http::Response HandleGetTRXProfile(http::Request& req);
http::Response HandleApplyTRXProfile(http::Request& req);
http::Response HandleGetSetupState(http::Request& req);
http::Response HandleSetSetupState(http::Request& req);

// The current set-up state; writes "not_applicable" back when the database is older than the program.
std::string GetSetupState();

void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::profiles
