// The three fixed data formats: their route handlers and parsing operations.
#include <fmt/format.h>

#include <algorithm>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "datacollectors/dapi/parse.h"
#include "datainspector/inspector.h"
#include "platform/http/request_values.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;
namespace base = platform::base;

namespace {

constexpr std::string_view kSuccess = "Data sent successfully";

// Shared by the three format handlers. The reply carries the error's own text behind a fixed
// prefix, so changing an error text changes what clients receive. Busy has to be tested before the
// 500 is built.
http::Response reply(const base::Status& st, std::string_view tag, const std::string& client) {
  if (!st) {
    rlog::Error(tag, "Failed to send data for processing from client {}", client);
    if (isBusy(st.error())) return busyReply(st.error());
    return closing(http::JSONString(500, "Failed to send data for processing : " + st.error().Text()));
  }
  return closing(http::JSONString(200, kSuccess));
}

}  // namespace

// Gathers differences in `diff` and decides only at the end. A wrong length sets it from the
// start: "s3crett" against the key "s3cret" agrees in all six key bytes and still fails.
bool Controller::keyMatches(std::string_view given) const {
  std::string key;
  {
    // `key_` is read under live_mu_; working on a copy lets the comparison run without holding the
    // lock.
    std::lock_guard lock(live_mu_);
    key = key_;
  }
  // Constant time in the given text: every byte of the key is compared, whatever matched before.
  unsigned diff = given.size() == key.size() ? 0u : 1u;
  for (size_t i = 0; i < key.size(); ++i) {
    // Past the end of a shorter text a zero byte stands in, which keeps the index in range without
    // cutting the loop short.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(key[i]);
  }
  return diff == 0;
}

void Controller::recordParseFailure(const std::string& label, const base::Error& err, std::string_view device_id,
                                    std::string_view device_ip, std::string_view body) {
  // Leaves before the body is copied when the inspector is off.
  if (!datainspector::IsEnabled()) return;
  // The content type is derived from the error text: a body that is not JSON is recorded as
  // "text/", one refused for another reason as "application/json".
  inspectInfo info{.Label = label,
                   .ContentType = err.Text() == kInvalidJSON ? "text/" : "application/json",
                   .Metadata = {}};
  // `body` is only a view of the request, so the record gets a shared copy that can outlive it. No
  // normalised values are passed, since parsing yielded none.
  recordInspect(info, datainspector::kStatusError, err.Text(), device_id, device_ip, DCName(),
                std::make_shared<const base::Bytes>(body.begin(), body.end()), nullptr);
}

// ---- Route handlers ----

http::Response Controller::postDataTR(http::Request& req) {
  // The client address serves only the log line here; the device's address is read from the body
  // by ParseTR.
  return reply(SendDataTR(req.body, ackOf(req)), "dapi.SendDataTR", http::ClientAddress(req));
}

http::Response Controller::postDataV2(http::Request& req) {
  const std::string client = http::ClientAddress(req);
  return reply(SendDataV2(client, req.body, ackOf(req)), "dapi.SendDataV2", client);
}

http::Response Controller::postData(http::Request& req) {
  const std::string target(req.Param("target"));
  if (target.empty()) return http::JSONString(400, "Invalid request URL");
  bool keyed = false;
  {
    std::lock_guard lock(live_mu_);
    keyed = !key_.empty();
  }
  // The order matters: the parameter is dereferenced only once FindParam has found it. While a key
  // is set, a request without any query is refused even when its body is valid.
  if (keyed && (req.QueryParams().empty() || http::FindParam(req.QueryParams(), "key") == nullptr ||
                !keyMatches(*http::FindParam(req.QueryParams(), "key")))) {
    return http::JSONString(403, "Invalid or missing key");
  }
  // The key is never a reading, whether this listener asks for one or not (a device may still send the
  // key it was given before the key was removed). The query is the payload when it holds anything
  // besides the key, else the body is.
  std::string payload;
  const auto& params = req.QueryParams();
  // With "?t=1&key=s3cret" the payload is built from t alone and the body is ignored; with
  // "?key=s3cret" the body is the payload.
  if (std::ranges::any_of(params, [](const auto& p) { return p.first != "key"; })) {
    // A value that JSON cannot hold, such as x=NaN, ends here with a 500 before anything is parsed
    // or recorded in the inspector.
    auto encoded = QueryPayload(params, "key");
    if (!encoded) return http::JSONString(500, "Invalid data in query params");
    payload = std::move(*encoded);
  } else {
    payload = req.body;
  }
  const std::string client = http::ClientAddress(req);
  return reply(SendData(target, client, payload, ackOf(req)), "dapi.SendData", client);
}

// ---- Parsing operations ----

base::Status Controller::SendDataTR(std::string_view body, base::Ack* ack) {
  rlog::Trace(1, "dapi.SendDataTR", "Called function with args {}", body);
  const std::string label = "POST /v1/data/tr <- ";
  auto p = ParseTR(body);
  if (!p) {
    // Only unreadable JSON is logged and passed to debug_; the other parse failures are just
    // recorded and returned below.
    if (p.error().error == kInvalidJSON) {
      rlog::Trace(5, "dapi.SendDataTR", "Sending data failed, error in request data  {}, {}", body, kInvalidJSON);
      rlog::Error("dapi.SendDataTR", "Failed to process data, invalid trellivox format");
      debug_("", "invalid request payload - " + std::string(body));
    }
    base::Error err(p.error().error);
    // The label is completed with the address the parser reports, because this operation is not
    // given the client's.
    recordParseFailure(label + p.error().ip, err, p.error().id, p.error().ip, body);
    return base::Fail(err);
  }
  // The acknowledgement travels only with a parsed reading; the failure path above hands none to
  // the inspector.
  return sendDataToPubCh(p->id, p->ip, p->metrics, body,
                         inspectInfo{.Label = label + p->ip,
                                     .ContentType = "application/json",
                                     .Metadata = {},
                                     .Acknowledge = ack});
}

base::Status Controller::SendData(std::string_view target, std::string_view address, std::string_view body,
                                  base::Ack* ack) {
  rlog::Trace(3, "dapi.SendData", "Called function with args {}, {}", address, body);
  const std::string label = fmt::format("POST /v1/data/for/{} <- {}", target, address);
  // A plain body does not name its device: target and address come from the caller, and only the
  // metrics are taken from the parse.
  auto p = ParsePlain(body);
  if (!p) {
    rlog::Trace(5, "dapi.SendData", "Sending data failed, error in request data {}", kInvalidJSON);
    rlog::Error("dapi.SendData", "Failed to process data, invalid data format");
    debug_("", "invalid request payload - " + std::string(body));
    base::Error err(p.error().error);
    recordParseFailure(label, err, target, address, body);
    return base::Fail(err);
  }
  return sendDataToPubCh(std::string(target), std::string(address), p->metrics, body,
                         inspectInfo{.Label = label, .ContentType = "application/json", .Metadata = {},
                                     .Acknowledge = ack});
}

base::Status Controller::SendDataV2(std::string_view address, std::string_view body, base::Ack* ack) {
  rlog::Trace(3, "dapi.SendDataV2", "Called function with args {}, {}", address, body);
  const std::string label = fmt::format("POST /v2/data <- {}", address);
  auto p = ParseV2(body);
  if (!p) {
    // The failure is told apart by its text. One that matches none of the three constants gets no
    // log line, but it is still recorded and returned.
    const std::string& text = p.error().error;
    if (text == kInvalidJSON) {
      rlog::Error("dapi.SendDataV2", "Failed to process data, invalid data format from client");
      debug_("", "invalid request payload - " + std::string(body));
    } else if (text == kNoTargetField) {
      rlog::Error("dapi.SendDataV2", "Error in request data - 'target' field is not provided from client");
    } else if (text == kNoContentField) {
      rlog::Error("dapi.SendDataV2", "Error in request data - 'content' is not provided from client");
    }
    base::Error err(text);
    // The identifier comes from the parser's error and the address from the caller, since this
    // format carries its target in the body.
    recordParseFailure(label, err, p.error().id, address, body);
    return base::Fail(err);
  }
  return sendDataToPubCh(p->id, std::string(address), p->metrics, body,
                         inspectInfo{.Label = label, .ContentType = "application/json", .Metadata = {},
                                     .Acknowledge = ack});
}

}  // namespace vaxo::datacollectors::dapi
