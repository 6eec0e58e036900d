// The three fixed data formats: their route handlers and parsing operations.
#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "datainspector/inspector.h"
#include "platform/http/request_values.h"
#include "platform/json/codec.h"
#include "platform/text/escape.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;
namespace json = platform::json;
namespace base = platform::base;

namespace {

constexpr std::string_view kSuccess = "Data sent successfully";
constexpr std::string_view kInvalidJSON = "Invalid JSON data provided";
constexpr std::string_view kInvalidData = "Invalid data provided";
constexpr std::string_view kInvalidDeviceID = "Invalid Device ID provided";
constexpr std::string_view kNoTarget = "Error in request - 'target_id or target_ip must be provided";

// Request bodies nest no deeper than this; a deeper body is not a JSON object the listener takes.
constexpr size_t kMaxDepth = 64;

// Decodes a request body. Numbers arrive as 64-bit floats.
base::Result<base::Value> decodeBody(std::string_view body) {
  return json::Decode(body, json::DecodeOptions{.max_depth = kMaxDepth});
}

std::string trimSpace(std::string_view s) { return std::string(platform::text::TrimSpace(s)); }

http::Response closing(http::Response r) {
  r.headers.Set("Connection", "close");
  return r;
}

http::Response reply(const base::Status& st, std::string_view tag, const std::string& client) {
  if (!st) {
    rlog::Error(tag, "Failed to send data for processing from client {}", client);
    return closing(http::JSONString(500, "Failed to send data for processing : " + st.error().Text()));
  }
  return closing(http::JSONString(200, kSuccess));
}

}  // namespace

bool Controller::keyMatches(std::string_view given) const {
  std::string key;
  {
    std::lock_guard lock(live_mu_);
    key = key_;
  }
  // Constant time in the given text: every byte of the key is compared, whatever matched before.
  unsigned diff = given.size() == key.size() ? 0u : 1u;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(key[i]);
  }
  return diff == 0;
}

void Controller::recordParseFailure(const std::string& label, const base::Error& err, std::string_view device_id,
                                    std::string_view device_ip, std::string_view body) {
  if (!datainspector::IsEnabled()) return;
  inspectInfo info{.Label = label,
                   .ContentType = err.Text() == kInvalidJSON ? "text/" : "application/json",
                   .Metadata = {}};
  recordInspect(info, datainspector::kStatusError, err.Text(), device_id, device_ip, DCName(),
                std::make_shared<const base::Bytes>(body.begin(), body.end()), nullptr);
}

// ---- Route handlers ----

http::Response Controller::postDataTR(http::Request& req) {
  return reply(SendDataTR(req.body), "dapi.SendDataTR", http::ClientAddress(req));
}

http::Response Controller::postDataV2(http::Request& req) {
  const std::string client = http::ClientAddress(req);
  return reply(SendDataV2(client, req.body), "dapi.SendDataV2", client);
}

http::Response Controller::postData(http::Request& req) {
  const std::string target(req.Param("target"));
  if (target.empty()) return http::JSONString(400, "Invalid request URL");
  bool keyed = false;
  {
    std::lock_guard lock(live_mu_);
    keyed = !key_.empty();
  }
  if (keyed && (req.QueryParams().empty() || http::FindParam(req.QueryParams(), "key") == nullptr ||
                !keyMatches(*http::FindParam(req.QueryParams(), "key")))) {
    return http::JSONString(403, "Invalid or missing key");
  }
  std::string payload;
  if (const auto& params = req.QueryParams(); !params.empty()) {
    auto encoded = json::Encode(base::Value(http::TypedQuery(params, keyed ? "key" : "")));
    if (!encoded) return http::JSONString(500, "Invalid data in query params");
    payload = std::move(*encoded);
  } else {
    payload = req.body;
  }
  const std::string client = http::ClientAddress(req);
  return reply(SendData(target, client, payload), "dapi.SendData", client);
}

// ---- Parsing operations ----

base::Status Controller::SendDataTR(std::string_view body) {
  rlog::Trace(1, "dapi.SendDataTR", "Called function with args {}", body);
  const std::string label = "POST /v1/data/tr <- ";
  auto decoded = decodeBody(body);
  if (!decoded || !decoded->IsMap()) {
    rlog::Trace(5, "dapi.SendDataTR", "Sending data failed, error in request data  {}, {}", body,
                decoded ? std::string("not a JSON object") : decoded.error().Text());
    rlog::Error("dapi.SendDataTR", "Failed to process data, invalid trellivox format");
    debug_("", "invalid request payload - " + std::string(body));
    base::Error err(std::string{kInvalidJSON});
    recordParseFailure(label, err, "", "", body);
    return base::Fail(err);
  }
  const base::ValueMap& root = *decoded->IfMap();
  std::string target_id, target_ip;
  auto fail = [&](std::string_view text) -> base::Status {
    base::Error err{std::string(text)};
    recordParseFailure(label + target_ip, err, target_id, target_ip, body);
    return base::Fail(err);
  };
  auto ctx_it = root.find("context");
  auto data_it = root.find("data");
  if (ctx_it == root.end() || !ctx_it->second.IsMap()) return fail(kInvalidData);
  if (data_it == root.end() || !data_it->second.IsMap()) return fail(kInvalidData);
  const base::ValueMap& ctx = *ctx_it->second.IfMap();
  if (auto it = ctx.find("target_id"); it != ctx.end()) {
    if (!it->second.IsString()) return fail(kInvalidData);
    target_id = trimSpace(it->second.AsString());
    if (target_id.empty()) return fail(kInvalidDeviceID);
  }
  if (auto it = ctx.find("target_ip"); it != ctx.end()) {
    if (!it->second.IsString()) return fail(kInvalidData);
    target_ip = trimSpace(it->second.AsString());
  }
  if (target_id.empty() && target_ip.empty()) return fail(kNoTarget);
  base::ValueMap data = *data_it->second.IfMap();
  if (auto it = ctx.find("timestamp"); it != ctx.end()) data["timestamp"] = it->second;
  return sendDataToPubCh(target_id, target_ip, data, body,
                         inspectInfo{.Label = label + target_ip, .ContentType = "application/json", .Metadata = {}});
}

base::Status Controller::SendData(std::string_view target, std::string_view address, std::string_view body) {
  rlog::Trace(3, "dapi.SendData", "Called function with args {}, {}", address, body);
  const std::string label = fmt::format("POST /v1/data/for/{} <- {}", target, address);
  auto decoded = decodeBody(body);
  if (decoded && decoded->IsNull()) decoded = base::Value(base::ValueMap{});
  if (!decoded || !decoded->IsMap()) {
    rlog::Trace(5, "dapi.SendData", "Sending data failed, error in request data {}",
                decoded ? std::string("not a JSON object") : decoded.error().Text());
    rlog::Error("dapi.SendData", "Failed to process data, invalid data format");
    debug_("", "invalid request payload - " + std::string(body));
    base::Error err(std::string{kInvalidJSON});
    recordParseFailure(label, err, target, address, body);
    return base::Fail(err);
  }
  return sendDataToPubCh(std::string(target), std::string(address), *decoded->IfMap(), body,
                         inspectInfo{.Label = label, .ContentType = "application/json", .Metadata = {}});
}

base::Status Controller::SendDataV2(std::string_view address, std::string_view body) {
  rlog::Trace(3, "dapi.SendDataV2", "Called function with args {}, {}", address, body);
  const std::string label = fmt::format("POST /v2/data <- {}", address);
  std::string target;
  auto fail = [&](std::string_view text) -> base::Status {
    base::Error err{std::string(text)};
    recordParseFailure(label, err, target, address, body);
    return base::Fail(err);
  };
  auto decoded = decodeBody(body);
  if (!decoded || !decoded->IsMap()) {
    rlog::Error("dapi.SendDataV2", "Failed to process data, invalid data format from client");
    debug_("", "invalid request payload - " + std::string(body));
    return fail(kInvalidJSON);
  }
  const base::ValueMap& root = *decoded->IfMap();
  auto target_it = root.find("target");
  if (target_it == root.end()) {
    rlog::Error("dapi.SendDataV2", "Error in request data - 'target' field is not provided from client");
    return fail("Field 'target' is mandatory");
  }
  if (!target_it->second.IsString()) return fail(kInvalidData);
  target = trimSpace(target_it->second.AsString());
  if (target.empty()) return fail(kInvalidDeviceID);
  auto content_it = root.find("content");
  if (content_it == root.end()) {
    rlog::Error("dapi.SendDataV2", "Error in request data - 'content' is not provided from client");
    return fail("Field 'content' is mandatory");
  }
  if (!content_it->second.IsMap()) return fail(kInvalidData);
  base::ValueMap content = *content_it->second.IfMap();
  if (auto it = root.find("timestamp"); it != root.end()) content["timestamp"] = it->second;
  return sendDataToPubCh(target, std::string(address), content, body,
                         inspectInfo{.Label = label, .ContentType = "application/json", .Metadata = {}});
}

}  // namespace vaxo::datacollectors::dapi
