// What the decoder routes read from outside, without side effects: the Node-RED message, a decoder's
// decoded reading and the status written into a reply document. Shared by the handlers (jsroutes.cpp)
// and the fuzz target.
//
// A decoded reading, as a decoder returns it:
//   {"nodeID":"room1", "timestamp":"2024-05-01T13:45:00+0200",
//    "metrics":{"t":{"value":21.57, "ptype":"float64", "precision":1}}}
// becomes the hand-off map {"ID":"room1", "timestamp":"2024-05-01T13:45:00+0200", "t":21.5}.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::dapi {

// Why a decoded reading was refused.
enum class ReadingFault { kNodeID, kMetrics };

// The hand-off map of a decoded reading (see above). "timestamp" is kept when it is text in the compact
// offset layout, else it becomes `now` in that layout; a float64 metric with a numeric precision is cut
// (never rounded) to that many decimals, the precision's own fraction dropped first; a metric that is
// not an object is left out; a metric without "value" is null. Metric entries are written after "ID"
// and "timestamp" and replace them.
std::expected<platform::base::ValueMap, ReadingFault> HandOffMap(const platform::base::ValueMap& reading,
                                                                 const platform::base::Time& now);

// A Node-RED message, classified.
struct NodeRedRequest {
  enum class Kind {
    kInvalidBody,        // not a JSON object
    kNoContext,          // "trellivox_context" absent or not an object: answered as it came
    kNoIdentifier,       // "unique_identifier" absent
    kBadIdentifier,      // "unique_identifier" not text
    kDecode,             // decode with "nodered-" + identifier
  };
  Kind kind = Kind::kInvalidBody;
  std::string identifier;
  platform::base::Value identifier_value;  // as sent (kBadIdentifier)
  platform::base::Value message;           // the whole object (kDecode)
};
NodeRedRequest ParseNodeRedRequest(std::string_view body);

// `document` with "trellivox_context.status" set to {"code","message"}, indented by two spaces. Objects
// are made where the path is missing and put in place of any other value on it; a document that is not
// a JSON object becomes an object holding only the path. Fails when an array stands on the path.
platform::base::Result<std::string> WithStatus(std::string_view document, std::string_view code,
                                               std::string_view message);

}  // namespace vaxo::datacollectors::dapi
