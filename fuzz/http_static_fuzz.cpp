// Serving a compiled-in file: the input is the request's header values, one a line (If-None-Match,
// Accept-Encoding, Range, If-Range, If-Modified-Since), and the method on a last line. Every answer is a
// status the file server promises, and its body is the file, its compressed copy or a part of the file.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/http/middleware.h"
#include "platform/http/static.h"

using namespace vaxo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kData = "body{color:#123}/* a file long enough to be compressed well */body{color:#123}";
  static const std::string kPacked = [] {
    std::string out;
    http::GzipCompress(kData, 9, &out);
    return out;
  }();
  static const http::EmbeddedFile kFile{kData, 1700000000, kPacked, R"(W/"0123abcd")"};

  std::string_view rest = vaxo::fuzz::AsText(data, size);
  http::Request req;
  req.method = "GET";
  req.path = "/static/style.css";
  for (const char* name : {"If-None-Match", "Accept-Encoding", "Range", "If-Range", "If-Modified-Since", ""}) {
    auto [line, tail] = vaxo::fuzz::SplitOnce(rest, "\n");
    rest = tail;
    if (*name == '\0') {
      if (line == "HEAD" || line == "POST") req.method = std::string(line);
    } else if (!line.empty()) {
      req.headers.Set(name, std::string(line));
    }
  }
  http::Response r = http::ServeEmbeddedFile(req, "/static/style.css", kFile, {.cache_control = "no-cache"});
  const int s = r.status;
  vaxo::fuzz::Require(s == 200 || s == 206 || s == 304 || s == 416, "an unexpected status");
  if (s == 200) vaxo::fuzz::Require(r.body == kData || r.body == kPacked, "a whole answer that is neither copy");
  if (s == 206) vaxo::fuzz::Require(kData.find(r.body) != std::string::npos && !r.body.empty(), "a part not of the file");
  if (s == 304) vaxo::fuzz::Require(r.body.empty(), "a 304 with a body");
  return 0;
}
