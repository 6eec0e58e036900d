// The listener's own parts of start, its one route and its sessions.
#include <cstdio>

#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/processor/processor.h"
#include "datacollectors/sensecap/internal.h"
#include "datacollectors/sensecap/sensecap.h"
#include "platform/http/acked.h"
#include "platform/http/request_values.h"
#include "platform/http/router.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::sensecap {

namespace http = platform::http;

namespace {

constexpr std::string_view kReceived = "Data received successfully";
constexpr std::string_view kFailed = "Failed to send data for processing : ";

}  // namespace

// All wiring goes to the Listener base, which gets the publisher and the listener set from the
// collector's dependencies.
Controller::Controller(DebugFn debug, std::function<bool()> debug_on, const CollectorDeps& deps)
    : Listener("sensecap", std::move(debug), std::move(debug_on), deps.publisher, deps.listeners) {}

// Shutdown is called here because the route's handler uses this object, and once this destructor
// ends calls no longer reach this class's overrides.
Controller::~Controller() { shutdown(); }


void Controller::beforeStart() { rlog::Trace(3, "sensecap.Start", "Starting data API server"); }

void Controller::listening() {
  // The flush below matters when stdout is a pipe or file: the line would otherwise wait in the
  // buffer.
  std::fprintf(stdout, "http server started on %s\n", BoundAddress().c_str());
  std::fflush(stdout);
}

void Controller::configRoutes(http::Router& router) {
  // Answered success once the event's readings are written.
  router.POST("/", track(http::AnswerWhenAcked([this](http::Request& r) { return handleData(r); }, [] {
    // A 503 with Retry-After tells the sender to post the same event again later.
    http::Response res = http::JSONString(503, processor::kStorageText);
    res.headers.Set("Retry-After", std::to_string(processor::kRetryAfterSeconds));
    res.headers.Set("Connection", "close");
    return res;
  })));
}

http::Response Controller::handleData(http::Request& req) {
  const std::string event = req.Query("event");
  // The server has read the whole body before the handler runs, so there is no read error to report.
  const std::string client = http::ClientAddress(req);
  // Starting from a failure means a missing or unknown event name needs no branch of its own:
  // ?event=status answers 500 with unknown event "status" after the prefix.
  base::Status st = base::Fail(fmt::format("unknown event \"{}\"", event));
  if (event == "up") {
    // The request's ack goes along with the body, so that the answer can be tied to the readings
    // this event produces.
    st = up(req.body, client, http::AckOf(req));
  } else if (event == "join") {
    st = join(req.body, client, http::AckOf(req));
  }
  // Every failure from the parsers or the publisher gets the same 500; only the text after the
  // prefix tells them apart.
  http::Response res = st ? http::JSONString(200, kReceived)
                          : http::JSONString(500, std::string(kFailed) + st.error().Text());
  res.headers.Set("Connection", "close");
  return res;
}

// ---- Sessions ----

Result<std::string> Controller::AddSession(bool, const std::string& name, const controllerConfig& options) {
  Session s{.ID = platform::ids::NewString(), .Name = name, .DCName = DCName(), .Addr = options.Addr};
  // The id is copied out first because the session is moved away in the next call and is still
  // needed for the return value.
  std::string id = s.ID;
  setSession(id, std::move(s));
  return id;
}

}  // namespace vaxo::datacollectors::sensecap
