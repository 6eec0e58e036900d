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

#include <memory>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::datacollectors {

class DataCollectors;

namespace http = platform::http;

http::Response HandleAddDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleDelDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleGetDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleUpdateDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleListDataCollectors(DataCollectors& mgr, http::Request& req);
http::Response HandleListDataCollectorsTypes(DataCollectors& mgr, http::Request& req);
http::Response HandleListSerialPorts(DataCollectors& mgr, http::Request& req);
http::Response HandleEnableDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleDisableDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleValidateConfigDataCollector(DataCollectors& mgr, http::Request& req);
http::Response HandleGetRootCertificate(DataCollectors& mgr, http::Request& req);
http::Response HandleGetServerCertificate(DataCollectors& mgr, http::Request& req);
http::Response HandleGetServerKey(DataCollectors& mgr, http::Request& req);
http::Response HandleAddCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleDelCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleGetCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleUpdateCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleListCommands(DataCollectors& mgr, http::Request& req);
http::Response HandleEnableCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleDisableCommand(DataCollectors& mgr, http::Request& req);
http::Response HandleAddTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleDelTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleGetTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleUpdateTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleListTargets(DataCollectors& mgr, http::Request& req);
http::Response HandleEnableTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleDisableTarget(DataCollectors& mgr, http::Request& req);
http::Response HandleClearTargets(DataCollectors& mgr, http::Request& req);
http::Response HandleGetDebug(DataCollectors& mgr, http::Request& req);
http::Response HandleStartDebug(DataCollectors& mgr, http::Request& req);

// Mounts the thirty routes on `v1`, the token group "/v1", over the server's collector manager (the
// routes keep it alive).
void RegisterRoutes(http::Router& root, http::RouteGroup& v1, std::shared_ptr<DataCollectors> manager);

}  // namespace vaxo::datacollectors
