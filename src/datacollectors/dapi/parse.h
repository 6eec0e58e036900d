// The three data formats read from a request body, without side effects: what the parsing operations
// (formats.cpp) and the fuzz target share. Texts of failures are the replies' texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/http/message.h"

namespace vaxo::datacollectors::dapi {

inline constexpr std::string_view kInvalidJSON = "Invalid JSON data provided";
inline constexpr std::string_view kInvalidData = "Invalid data provided";
inline constexpr std::string_view kInvalidDeviceID = "Invalid Device ID provided";
inline constexpr std::string_view kNoTarget = "Error in request - 'target_id or target_ip must be provided";
inline constexpr std::string_view kNoTargetField = "Field 'target' is mandatory";
inline constexpr std::string_view kNoContentField = "Field 'content' is mandatory";

// One request's reading: the device identifier and address the format carries, and the metrics (with
// "timestamp" moved in where the format puts it elsewhere).
struct Parsed {
  std::string id;
  std::string ip;
  platform::base::ValueMap metrics;
};

// A refused body: the reply's error text, and the identifier and address as far as they were read.
struct Refused {
  std::string error;
  std::string id;
  std::string ip;
};

// {"context":{"target_id","target_ip","timestamp"},"data":{...}}.
std::expected<Parsed, Refused> ParseTR(std::string_view body);
// A JSON object of metrics; null is an empty one.
std::expected<Parsed, Refused> ParsePlain(std::string_view body);
// {"target","timestamp","content":{...}}.
std::expected<Parsed, Refused> ParseV2(std::string_view body);

// The payload of a plain post made of query parameters (`skip` left out): their typed values as a JSON
// object with its members sorted; fails for a value that cannot be encoded (NaN, infinity).
platform::base::Result<std::string> QueryPayload(const platform::http::Params& params, std::string_view skip);

// The time of a "timestamp" value: "Invalid data provided" when it is not text, "Invalid timestamp format"
// when it is in neither time form. In UTC.
platform::base::Result<platform::base::Time> ParseStamp(const platform::base::Value& v);

}  // namespace vaxo::datacollectors::dapi
