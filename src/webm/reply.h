// Internal to the web server: answers of handlers that other packages write without knowing the HTTP
// server. Such a handler returns a small struct of its own package with an HTTP status and a body
// (`Status`, `Body`; JSON unless it also has a `ContentType`; a non-empty `Disposition` is sent as
// Content-Disposition). FromReply turns any of them into the server's answer.
#pragma once

#include <string>
#include <utility>

#include "platform/http/message.h"

namespace vaxo::webm {

template <typename R>
platform::http::Response FromReply(R r) {
  namespace http = platform::http;
  std::string content_type = "application/json";
  if constexpr (requires { r.ContentType; }) content_type = std::move(r.ContentType);
  http::Response res;
  if (r.Status == 204 && r.Body.empty()) {
    res = http::NoContent(204);
  } else if (content_type.starts_with("application/json")) {
    res = http::JSONBlob(r.Status, std::move(r.Body));
  } else {
    res = http::Blob(r.Status, std::move(content_type), std::move(r.Body));
  }
  if constexpr (requires { r.Disposition; }) {
    if (!r.Disposition.empty()) res.headers.Set("Content-Disposition", std::move(r.Disposition));
  }
  return res;
}

}  // namespace vaxo::webm
