/*
 * Turns request bodies, query parameters and timestamps into checked values or a refusal, without
 * logging or publishing. The three body parsers share decodeObject, which settles whether the text
 * is a JSON object at all; ParseTR and ParseV2 then check members in a fixed order, and the first
 * fault decides the reply's text. Both move a timestamp found outside the metrics in among them
 * without checking it. ParseStamp does that check later, when the reading is published.
 */
#include "datacollectors/dapi/parse.h"

#include "platform/http/request_values.h"
#include "platform/json/codec.h"
#include "platform/text/escape.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dapi {

namespace base = platform::base;
namespace json = platform::json;

namespace {

// Request bodies nest no deeper than this; a deeper body is not a JSON object the listener takes.
constexpr size_t kMaxDepth = 64;

// Broken JSON, nesting beyond kMaxDepth and a value that is not an object all get the same text. A
// body of null passes as an empty object just where the caller asks for it, as ParsePlain does.
std::expected<base::Value, Refused> decodeObject(std::string_view body, bool null_is_empty) {
  auto decoded = json::Decode(body, json::DecodeOptions{.max_depth = kMaxDepth});
  if (decoded && null_is_empty && decoded->IsNull()) return base::Value(base::ValueMap{});
  if (!decoded || !decoded->IsMap()) return std::unexpected(Refused{std::string(kInvalidJSON), "", ""});
  return std::move(*decoded);
}

std::string trimmed(const std::string& s) { return std::string(platform::text::TrimSpace(s)); }

}  // namespace

std::expected<Parsed, Refused> ParseTR(std::string_view body) {
  auto root_value = decodeObject(body, false);
  if (!root_value) return std::unexpected(root_value.error());
  const base::ValueMap& root = *root_value->IfMap();
  Parsed p;
  // Holds p by reference, so a refusal carries what was read up to that point: target_id " a "
  // with target_ip 5 is refused with id "a" and an empty address.
  auto refuse = [&](std::string_view text) { return std::unexpected(Refused{std::string(text), p.id, p.ip}); };
  auto ctx_it = root.find("context");
  auto data_it = root.find("data");
  if (ctx_it == root.end() || !ctx_it->second.IsMap()) return refuse(kInvalidData);
  if (data_it == root.end() || !data_it->second.IsMap()) return refuse(kInvalidData);
  const base::ValueMap& ctx = *ctx_it->second.IfMap();
  if (auto it = ctx.find("target_id"); it != ctx.end()) {
    if (!it->second.IsString()) return refuse(kInvalidData);
    p.id = trimmed(it->second.AsString());
    // A blank target_id is refused even when target_ip is given; leaving it out is fine as long as
    // there is an address.
    if (p.id.empty()) return refuse(kInvalidDeviceID);
  }
  if (auto it = ctx.find("target_ip"); it != ctx.end()) {
    if (!it->second.IsString()) return refuse(kInvalidData);
    p.ip = trimmed(it->second.AsString());
  }
  // Reached with an empty id when target_id is absent; a blank target_ip counts as none.
  if (p.id.empty() && p.ip.empty()) return refuse(kNoTarget);
  p.metrics = *data_it->second.IfMap();
  // Replaces a "timestamp" inside data, so the context's one wins.
  if (auto it = ctx.find("timestamp"); it != ctx.end()) p.metrics["timestamp"] = it->second;
  return p;
}

std::expected<Parsed, Refused> ParsePlain(std::string_view body) {
  auto root = decodeObject(body, true);
  if (!root) return std::unexpected(root.error());
  return Parsed{.id = {}, .ip = {}, .metrics = *root->IfMap()};
}

std::expected<Parsed, Refused> ParseV2(std::string_view body) {
  auto root_value = decodeObject(body, false);
  if (!root_value) return std::unexpected(root_value.error());
  const base::ValueMap& root = *root_value->IfMap();
  Parsed p;
  // This format has no address, so a refusal carries the identifier at most.
  auto refuse = [&](std::string_view text) { return std::unexpected(Refused{std::string(text), p.id, ""}); };
  auto target_it = root.find("target");
  if (target_it == root.end()) return refuse(kNoTargetField);
  if (!target_it->second.IsString()) return refuse(kInvalidData);
  p.id = trimmed(target_it->second.AsString());
  if (p.id.empty()) return refuse(kInvalidDeviceID);
  auto content_it = root.find("content");
  if (content_it == root.end()) return refuse(kNoContentField);
  if (!content_it->second.IsMap()) return refuse(kInvalidData);
  p.metrics = *content_it->second.IfMap();
  // The top-level timestamp wins over one inside content.
  if (auto it = root.find("timestamp"); it != root.end()) p.metrics["timestamp"] = it->second;
  return p;
}

base::Result<std::string> QueryPayload(const platform::http::Params& params, std::string_view skip) {
  return json::Encode(base::Value(platform::http::TypedQuery(params, skip)));
}

base::Result<base::Time> ParseStamp(const base::Value& v) {
  const std::string* text = v.IfString();
  if (text == nullptr) return base::Fail(std::string(kInvalidData));
  auto parsed = platform::timefmt::ParseTwoOffsets(*text);
  if (!parsed) return base::Fail("Invalid timestamp format");
  return parsed->UTC();
}

}  // namespace vaxo::datacollectors::dapi
