// Middleware that most servers put in front of their routes: panic recovery, cross-origin headers,
// compression and request logging. Each function returns a Middleware (message.h) for Router::Use, a
// group or a single route. The returned functions are safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {

// Catches an exception thrown by any later middleware or handler and answers 500
// {"message":"Internal Server Error"}. `report` (when set) receives the request and the exception's
// text; it runs on the worker thread and must not throw.
Middleware Recover(std::function<void(const Request&, std::string_view what)> report = nullptr);

struct CorsOptions {
  // "*" allows every origin; otherwise the request's Origin must be one of these exactly.
  std::vector<std::string> allow_origins = {"*"};
  std::vector<std::string> allow_methods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  // Empty: a preflight is answered with the headers the request asks for.
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  // Seconds a browser may keep a preflight answer; 0 sends no "Access-Control-Max-Age".
  int max_age = 0;
};

// Cross-origin resource sharing. An OPTIONS request is a preflight: it is answered 204 with the allowed
// origin, methods and headers and goes no further. Other requests get "Access-Control-Allow-Origin"
// (the matching origin, or "*") and go on. A request whose Origin is not allowed gets no
// "Access-Control-Allow-Origin", so browsers refuse the answer.
Middleware Cors(CorsOptions options);

struct GzipOptions {
  int level = 5;  // zlib level, 1 (fast) to 9 (small)
  // Bodies shorter than this are sent as they are; 0 compresses every non-empty body.
  size_t min_length = 0;
};

// Compresses in-memory bodies for clients whose "Accept-Encoding" contains "gzip". Always adds
// "Vary: Accept-Encoding"; sets "Content-Encoding: gzip" only when the body was compressed (never for an
// empty body, a file, a stream, or a body that already has a Content-Encoding).
Middleware Gzip(GzipOptions options);

// Compresses `data` as one gzip member at `level`. Returns false when zlib fails.
bool GzipCompress(std::string_view data, int level, std::string* out);

struct RequestLogEntry {
  std::string_view method;
  std::string_view path;
  std::string_view route;  // the matched pattern, "" when none matched
  std::string_view remote_addr;
  int status = 0;
  size_t bytes = 0;        // body bytes of an in-memory answer
  base::Duration elapsed;  // time spent in the later middleware and the handler
};

// Calls `log` after each request (on the worker thread; it must not block for long).
Middleware RequestLog(std::function<void(const RequestLogEntry&)> log);

}  // namespace vaxo::platform::http
