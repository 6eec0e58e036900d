// Readings posted for a named node through the web server, in the token group /v1:
//
//   POST /data/for/:target?flow=12.5&on=true      query parameters, or
//   POST /data/for/:target   {"flow": 12.5, "timestamp": "2024-03-01T10:00:00+0100"}
//
// The posted object becomes one data message (source 4, collector "Portal", node `target`) that is sent
// straight to the rules engine's input queue (the one the route was registered with): it is not normalised, so its names and values reach
// the rules and the data cache as posted and the device registry does not learn the node. The engine
// writes it into the cache after evaluation.
//
// Answers, each a JSON string: 200 "Data sent successfully"; 400 "Invalid request URL"; 500 "Invalid data
// in query params"; 500 "Failed to send data for processing : <error>". The 200 and the failed-send
// answers ask the client to close the connection ("Connection: close").
//
// Thread safety: the handler and both operations may run on any number of request threads at once. The
// send waits while the input queue is full.
#pragma once

#include <string>
#include <string_view>

#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::rulesengine {

namespace base = platform::base;

// "Invalid data provided": the body is not a JSON object, or its "timestamp" is not a text.
extern const base::Error ErrInvalidData;

// POST /data/for/:target. With at least one query parameter the object is made of them (the first value
// of each: a number when it reads as a 64-bit float, else a Boolean when it is one of t, T, TRUE, true,
// True, f, F, FALSE, false, False, else the text) and the body is ignored; otherwise the body is the
// object.
// `input` is the rules engine's input queue (not owned; null: every send fails).
platform::http::Response HandleSubmitData(platform::http::Request& req, platform::chan::Chan<msg::MsgPtr>* input);

// Decodes `body` as a JSON object (numbers become 64-bit floats) and sends it (sendDataToPubCh).
// ErrInvalidData when it is not an object.
base::Status SendData(platform::chan::Chan<msg::MsgPtr>* input, std::string_view target, std::string_view client,
                      std::string_view body);

// Builds the data message from `data` and sends it on `input`, waiting while the queue is full. The entry
// "timestamp" (a text in the form 2006-01-02T15:04:05-0700 or 2006-01-02T15:04:05-07:00, a fraction of
// seconds allowed) sets the message's time, turned into UTC; without it the time is now, in UTC. Every
// other entry but "ID" becomes a metric. An empty target takes the client address. Errors: ErrInvalidData
// (a "timestamp" that is not a text), "Invalid timestamp format: <value>", "rules engine input queue
// closed" (no queue, or it is closed). Nothing is sent on error.
base::Status sendDataToPubCh(platform::chan::Chan<msg::MsgPtr>* input, std::string_view target,
                             std::string_view client, const base::ValueMap& data);

// Mounts POST /data/for/:target on `v1`, the token group "/v1", sending into `input` (which must outlive
// the routes).
void RegisterDataRoutes(platform::http::RouteGroup& v1, platform::chan::Chan<msg::MsgPtr>* input);

}  // namespace vaxo::rulesengine
