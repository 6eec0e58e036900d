// Outbound HTTP requests: one call sends one request and returns the answer's body and status.
//
//   auto r = httpclient::SendRequest("https://example.org/feed.xml", "GET", {}, {});
//   if (!r) ...                       // no connection, TLS failure, bad option, refused method
//   else if (r->StatusCode == 200) ... r->Body ...
//
// Requests go through one process-wide client (libcurl) that keeps connections open and reuses them.
// Every request is bounded: kConnectTimeout to connect, kTimeout for the whole exchange, and answers
// larger than kMaxBody are refused, so a stalled or hostile server never holds a caller for ever or fills
// its memory. Redirects are followed (at most 10, HTTP and HTTPS only).
//
// Safe to call from any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::httpclient {

namespace base = platform::base;

inline constexpr base::Duration kConnectTimeout = base::Duration::Seconds(10);
inline constexpr base::Duration kTimeout = base::Duration::Seconds(30);
inline constexpr size_t kMaxBody = 32u << 20;

// The answer: its body as received and its status code (any status, 404 and 500 included).
struct Response {
  std::string Body;
  int StatusCode = 0;
};

// Sends one request. `method` is "GET", "POST" or "PUT", exactly so. `headers` are sent as given.
// Each option map adds to the request by its keys (others are ignored):
//   "json"        any value: the body is its JSON, content type "application/json; charset=UTF-8";
//   "param"       a map: its entries (values in their default text form) go into the URL query for GET
//                 and form the body ("application/x-www-form-urlencoded; charset=UTF-8") for POST and PUT;
//   "multipart"   a text: the body is a multipart form with one file part named "thread_input", an
//                 empty file name, content type "application/octet-stream" and the text as content;
//   "queryparams" a map: its entries go into the URL query for every method.
// A later body option replaces an earlier body.
//
// Errors, with nothing sent: "Invalid request data provided" for a "param" or "queryparams" value that is
// not a map or a "multipart" value that is not text; a refused method; a header name or value holding a
// line break or NUL; a URL that does not parse; a "json" value that cannot be encoded. Errors after
// sending began: the transport's failure (no connection, TLS, time-out, answer too large).
base::Result<Response> SendRequest(std::string_view url, std::string_view method,
                                   const std::map<std::string, std::string>& headers,
                                   const std::vector<base::ValueMap>& options);

}  // namespace vaxo::httpclient
