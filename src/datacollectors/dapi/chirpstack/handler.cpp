// The webhook: reading the event, dispatching on ?event=, publishing through the DataSender.
#include <string>

#include "datacollectors/dapi/chirpstack/chirpstack.h"
#include "datacollectors/processor/processor.h"
#include "platform/http/acked.h"
#include "platform/http/request_values.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi::chirpstack {

namespace http = platform::http;

namespace {

// Shared by uplink and join, so both give the same answer when neither version is recognised.
constexpr std::string_view kUnknownFormat = "Unknown payload format - could not detect ChirpStack version";

http::Response reply(int status, const Response& r) { return http::JSONBlob(status, r.JSON()); }

// The data path took nothing because it stayed full for the whole wait or the storage cannot write: the
// network server is told to come back later, as every other data route tells its clients.
bool busy(const platform::base::Error& err) { return processor::Refused(err); }

// Answers with the processor's own refusal text, not with the Response members used elsewhere, and
// names the wait in seconds so the sender knows when to try again.
http::Response busyReply(const platform::base::Error& err) {
  http::Response r = http::JSONString(503, processor::RefusedText(err));
  r.headers.Set("Retry-After", std::to_string(processor::kRetryAfterSeconds));
  return r;
}

}  // namespace

// Chooses the branch by the event parameter alone; the body is first looked at inside the uplink
// and join branches.
http::Response Handler::HandleWebhook(http::Request& req) const {
  // The server has read the whole body before the handler runs, so no read failure reaches this point.
  const std::string& body = req.body;
  const std::string event = req.Query("event");
  http::Response res;
  // A missing parameter counts as an uplink. The comparison is exact, so "UP" is acknowledged
  // below and not processed.
  if (event.empty() || event == "up" || event == "uplink") {
    res = handleUplink(req, body);
  } else if (event == "join") {
    res = handleJoin(req, body);
  } else {
    rlog::Trace(5, "chirpstack.handler", "Received event type '{}' - acknowledged but not processed", event);
    // Answers 200 without parsing, so even the body "not json" is accepted for an event such as
    // "status".
    res = reply(200, Response{.Status = "acknowledged", .Event = event});
  }
  // Set after the dispatch so that it covers every branch, the 503 reply included.
  res.headers.Set("Connection", "close");
  return res;
}

// Detects the version, parses, brings version 3 into the version 4 shape, transforms and sends.
// The reply is chosen last, from the result of the send.
http::Response Handler::handleUplink(const http::Request& req, std::string_view body) const {
  const std::string client = http::ClientAddress(req);
  const std::string version = DetectVersion(body);
  rlog::Trace(3, "chirpstack.uplink", "Detected ChirpStack version: {} from {}", version, client);
  // Filled by one of the two version branches; from there on the code does not need to know which.
  UplinkEvent ev;
  if (version == "v3") {
    auto v3 = ParseUplinkEventV3(body);
    if (!v3) {
      rlog::Error("chirpstack.uplink", "Failed to parse v3 uplink: {}", v3.error().Text());
      // The parser's detail goes to the log, while the client sees only this fixed text.
      return reply(400, Response{.Status = "error", .Version = version, .Error = "Invalid v3 uplink payload"});
    }
    ev = ConvertV3ToV4Uplink(*v3);
  } else if (version == "v4") {
    auto v4 = ParseUplinkEvent(body);
    if (!v4) {
      rlog::Error("chirpstack.uplink", "Failed to parse v4 uplink: {}", v4.error().Text());
      return reply(400, Response{.Status = "error", .Version = version, .Error = "Invalid v4 uplink payload"});
    }
    ev = std::move(*v4);
  } else {
    rlog::Error("chirpstack.uplink", "Unknown ChirpStack payload format from {}", client);
    // Version is left unset, so the reply has no version member when detection failed.
    return reply(400, Response{.Status = "error", .Error = std::string(kUnknownFormat)});
  }
  rlog::Trace(3, "chirpstack.uplink", "Processing uplink from device: {} (DevEUI: {}), fCnt: {}, fPort: {}",
              ev.DeviceInfo.DeviceName, ev.DeviceInfo.DevEUI, ev.FCnt, ev.FPort);
  auto [target, metrics] = transformer_.TransformUplink(ev);
  // The outcome of the send decides the reply: 200 when accepted, 503 when refused for the moment,
  // 500 for other failures.
  if (auto st = dataSender_->SendDataToPubCh(target, client, metrics, http::AckOf(req)); !st) {
    rlog::Error("chirpstack.uplink", "Failed to send data for target {}: {}", target, st.error().Text());
    // Must come before the 500 reply, since a refusal is also a failed status and would otherwise
    // look like a lasting error.
    if (busy(st.error())) return busyReply(st.error());
    // Here the sender's own text is part of the reply, for example "Failed to process data:
    // Invalid data provided".
    return reply(500, Response{.Status = "error",
                               .Target = target,
                               .Version = version,
                               .Error = "Failed to process data: " + st.error().Text()});
  }
  rlog::Trace(5, "chirpstack.uplink", "Successfully processed uplink for device {} with {} metrics", target,
              metrics.size());
  // The count is sent as text. An uplink without metrics reports "0", which is not an empty string
  // and so stays in the reply.
  return reply(200, Response{.Status = "success",
                             .Target = target,
                             .Metrics = std::to_string(metrics.size()),
                             .Version = version});
}

// Follows the same order as handleUplink, with the join parsers and conversion; a change to the
// error handling usually belongs in both.
http::Response Handler::handleJoin(const http::Request& req, std::string_view body) const {
  const std::string client = http::ClientAddress(req);
  const std::string version = DetectVersion(body);
  rlog::Trace(3, "chirpstack.join", "Detected ChirpStack version: {} from {}", version, client);
  JoinEvent ev;
  if (version == "v3") {
    auto v3 = ParseJoinEventV3(body);
    if (!v3) {
      rlog::Error("chirpstack.join", "Failed to parse v3 join: {}", v3.error().Text());
      return reply(400, Response{.Status = "error", .Version = version, .Error = "Invalid v3 join payload"});
    }
    ev = ConvertV3ToV4Join(*v3);
  } else if (version == "v4") {
    auto v4 = ParseJoinEvent(body);
    if (!v4) {
      rlog::Error("chirpstack.join", "Failed to parse v4 join: {}", v4.error().Text());
      return reply(400, Response{.Status = "error", .Version = version, .Error = "Invalid v4 join payload"});
    }
    ev = std::move(*v4);
  } else {
    rlog::Error("chirpstack.join", "Unknown ChirpStack payload format from {}", client);
    // Reached for a body such as {"DeviceInfo":{}}, whose key differs in case from the one that
    // detection looks for.
    return reply(400, Response{.Status = "error", .Error = std::string(kUnknownFormat)});
  }
  rlog::Trace(3, "chirpstack.join", "Processing join from device: {} (DevEUI: {}), DevAddr: {}",
              ev.DeviceInfo.DeviceName, ev.DeviceInfo.DevEUI, ev.DevAddr);
  auto [target, metrics] = transformer_.TransformJoin(ev);
  if (auto st = dataSender_->SendDataToPubCh(target, client, metrics, http::AckOf(req)); !st) {
    rlog::Error("chirpstack.join", "Failed to send join data for target {}: {}", target, st.error().Text());
    // Checked ahead of the 500 reply for the same reason as in the uplink branch.
    if (busy(st.error())) return busyReply(st.error());
    return reply(500, Response{.Status = "error",
                               .Target = target,
                               .Version = version,
                               .Error = "Failed to process join: " + st.error().Text()});
  }
  rlog::Trace(5, "chirpstack.join", "Successfully processed join for device {}", target);
  // Names the event in place of a metric count; an empty target is left out by Response::JSON.
  return reply(200, Response{.Status = "success", .Target = target, .Event = "join", .Version = version});
}

}  // namespace vaxo::datacollectors::dapi::chirpstack
