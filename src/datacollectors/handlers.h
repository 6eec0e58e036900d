// The collectors' REST interface: thirty handlers in the token group /v1, mounted by RegisterRoutes.
//
// Every reply is JSON with status 200 or 500 (a text as a JSON string; a collector as its own JSON; a
// target or command as a JSON string holding its JSON). Bodies of adding, updating and validating a
// collector and of adding a target are read only with the Content-Type exactly "application/json".
//
// One reader-writer lock of this package orders the handlers: the ones that change something (and
// validation, the debug status and the serial-port list) take it exclusively, the readers shared, the
// three TLS file uploads not at all. It is taken before the manager's locks and released when the reply
// is made.
#pragma once

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::datacollectors {

namespace http = platform::http;

http::Response HandleAddDataCollector(http::Request& req);
http::Response HandleDelDataCollector(http::Request& req);
http::Response HandleGetDataCollector(http::Request& req);
http::Response HandleUpdateDataCollector(http::Request& req);
http::Response HandleListDataCollectors(http::Request& req);
http::Response HandleListDataCollectorsTypes(http::Request& req);
http::Response HandleListSerialPorts(http::Request& req);
http::Response HandleEnableDataCollector(http::Request& req);
http::Response HandleDisableDataCollector(http::Request& req);
http::Response HandleValidateConfigDataCollector(http::Request& req);
http::Response HandleGetRootCertificate(http::Request& req);
http::Response HandleGetServerCertificate(http::Request& req);
http::Response HandleGetServerKey(http::Request& req);
http::Response HandleAddCommand(http::Request& req);
http::Response HandleDelCommand(http::Request& req);
http::Response HandleGetCommand(http::Request& req);
http::Response HandleUpdateCommand(http::Request& req);
http::Response HandleListCommands(http::Request& req);
http::Response HandleEnableCommand(http::Request& req);
http::Response HandleDisableCommand(http::Request& req);
http::Response HandleAddTarget(http::Request& req);
http::Response HandleDelTarget(http::Request& req);
http::Response HandleGetTarget(http::Request& req);
http::Response HandleUpdateTarget(http::Request& req);
http::Response HandleListTargets(http::Request& req);
http::Response HandleEnableTarget(http::Request& req);
http::Response HandleDisableTarget(http::Request& req);
http::Response HandleClearTargets(http::Request& req);
http::Response HandleGetDebug(http::Request& req);
http::Response HandleStartDebug(http::Request& req);

// Mounts the thirty routes on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::datacollectors
