/*
 * Builds middleware as nested functions: the outer call takes the settings once, the Middleware it
 * returns wraps one next handler, and the innermost function runs for each request. A Middleware
 * may be applied to many handlers, so the settings are copied into each wrapped handler and only
 * `next` is moved. Cors and Gzip edit the response on its way back, Recover replaces it after an
 * exception, and RequestLog only measures it. The order of wrapping therefore decides what each
 * one sees.
 */
#include "platform/http/middleware.h"

#include <zlib.h>

#include <chrono>
#include <exception>

namespace vaxo::platform::http {
namespace {

// Items are joined without a blank: {"GET", "HEAD"} gives "GET,HEAD". An empty list gives "",
// which Cors reads as "not configured" for allowed and exposed headers.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

// Only what runs inside `next` is covered, so middleware placed outside this one can still let an
// exception through.
Middleware Recover(std::function<void(const Request&, std::string_view)> report) {
  return [report = std::move(report)](Handler next) -> Handler {
    return [report, next = std::move(next)](Request& req) -> Response {
      try {
        return next(req);
      } catch (const std::exception& e) {
        // The text from what() belongs to the exception, so `report` must copy it if it is needed
        // after the call.
        if (report) report(req, e.what());
      } catch (...) {
        if (report) report(req, "unknown exception");
      }
      return StatusError(500);
    };
  };
}

Middleware Cors(CorsOptions o) {
  auto methods = Join(o.allow_methods);
  auto headers = Join(o.allow_headers);
  auto expose = Join(o.expose_headers);
  return [o, methods, headers, expose](Handler next) -> Handler {
    return [o, methods, headers, expose, next = std::move(next)](Request& req) -> Response {
      std::string origin(req.Header("Origin"));
      // Stays empty when no entry matches; the later checks then leave the allow header out.
      std::string allow;
      for (const auto& a : o.allow_origins) {
        if (a == "*") {
          // With credentials a browser refuses "*", so the caller's origin is echoed.
          allow = o.allow_credentials ? origin : "*";
          break;
        }
        if (a == origin) {
          allow = origin;
          break;
        }
      }
      if (req.method != "OPTIONS") {
        // Headers are added after `next` returns, so a 404 from inside gets them too. An exception
        // skips these lines: a Recover outside Cors answers 500 without them.
        Response r = next(req);
        // Added even when the origin is refused, because a cache must not hand one origin's answer
        // to another.
        r.headers.Add("Vary", "Origin");
        if (!allow.empty()) r.headers.Set("Access-Control-Allow-Origin", allow);
        if (o.allow_credentials) r.headers.Set("Access-Control-Allow-Credentials", "true");
        if (!expose.empty()) r.headers.Set("Access-Control-Expose-Headers", expose);
        return r;
      }
      Response r = NoContent(204);
      r.headers.Add("Vary", "Origin");
      r.headers.Add("Vary", "Access-Control-Request-Method");
      r.headers.Add("Vary", "Access-Control-Request-Headers");
      if (!allow.empty()) r.headers.Set("Access-Control-Allow-Origin", allow);
      r.headers.Set("Access-Control-Allow-Methods", methods);
      if (o.allow_credentials) r.headers.Set("Access-Control-Allow-Credentials", "true");
      if (!headers.empty()) {
        r.headers.Set("Access-Control-Allow-Headers", headers);
      } else if (auto asked = req.Header("Access-Control-Request-Headers"); !asked.empty()) {
        r.headers.Set("Access-Control-Allow-Headers", std::string(asked));
      }
      if (o.max_age > 0) r.headers.Set("Access-Control-Max-Age", std::to_string(o.max_age));
      return r;
    };
  };
}

bool GzipCompress(std::string_view data, int level, std::string* out) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for a gzip wrapper instead of a zlib one. A level zlib does
  // not accept fails here, with `out` untouched.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Room for the worst case lets the single deflate call below finish the whole stream.
  out->resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = out->size() - zs.avail_out;
  deflateEnd(&zs);
  // On this failure `out` keeps its enlarged size, so callers must not use its contents.
  if (rc != Z_STREAM_END) return false;
  out->resize(written);
  return true;
}

Middleware Gzip(GzipOptions o) {
  return [o](Handler next) -> Handler {
    return [o, next = std::move(next)](Request& req) -> Response {
      Response r = next(req);
      // Comes before the early returns, since the uncompressed answer depends on the header as
      // well.
      r.headers.Add("Vary", "Accept-Encoding");
      if (req.Header("Accept-Encoding").find("gzip") == std::string_view::npos) return r;
      // The test for an empty body is needed beside min_length: with min_length 0, a size of 0 is
      // not below the limit.
      if (!r.InMemory() || r.body.empty() || r.body.size() < o.min_length || r.headers.Has("Content-Encoding")) {
        return r;
      }
      std::string packed;
      if (!GzipCompress(r.body, o.level, &packed)) return r;
      r.body = std::move(packed);
      r.headers.Set("Content-Encoding", "gzip");
      // A length set earlier counts the uncompressed bytes.
      r.headers.Del("Content-Length");
      return r;
    };
  };
}

Middleware RequestLog(std::function<void(const RequestLogEntry&)> log) {
  return [log = std::move(log)](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req) -> Response {
      auto start = std::chrono::steady_clock::now();
      // If `next` throws, nothing is logged; a Recover inside this middleware turns the exception
      // into a 500 that is.
      Response r = next(req);
      RequestLogEntry e;
      // The text fields are views of the request, so `log` must copy what it keeps.
      e.method = req.method;
      e.path = req.path;
      e.route = req.route;
      e.remote_addr = req.remote_addr;
      e.status = r.status;
      // Counts the body as it leaves `next`: with Gzip inside, this is the compressed size.
      e.bytes = r.body.size();
      e.elapsed = base::Duration::From(std::chrono::steady_clock::now() - start);
      log(e);
      return r;
    };
  };
}

}  // namespace vaxo::platform::http
