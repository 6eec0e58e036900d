// The HTTP request binder: the input is a small request, a first line "METHOD content-type?query" and
// the body after it. Binding a record of the usual field kinds from JSON, form and multipart bodies and
// from the query never crashes and fails only with a 4xx error.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/http/bind.h"
#include "platform/json/bind.h"

using namespace vaxo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [head, body] = vaxo::fuzz::SplitOnce(vaxo::fuzz::AsText(data, size), "\n");
  auto [method, rest] = vaxo::fuzz::SplitOnce(head, " ");
  auto [content_type, query] = vaxo::fuzz::SplitOnce(rest, "?");

  http::Request req;
  req.method = std::string(method);
  req.raw_query = std::string(query);
  req.path = "/v1/fuzz";
  req.target = req.path + (query.empty() ? "" : "?" + req.raw_query);
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  req.body = std::string(body);

  std::string name;
  bool on = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::vector<std::string> tags;
  uint16_t port = 0;
  auto st = http::Bind(
      req,
      [&](json::Binder& b) {
        b.Field("name", &name).Field("on", &on).Field("i32", &i32).Field("port", &port).Field("tags", &tags);
      },
      [&](http::FormBinder& f) {
        f.Field("name", &name).Field("on", &on).Field("i32", &i32).Field("i64", &i64).Field("u32", &u32)
            .Field("u64", &u64).Field("d", &d).Field("tags", &tags);
      });
  if (!st) {
    vaxo::fuzz::Require(st.error().status >= 400 && st.error().status < 500, "binding failed without a 4xx");
    (void)st.error().Text();
  }
  (void)req.QueryParams();
  (void)http::ParseFormBody(req.body);
  if (auto form = http::ParseMultipart(req)) (void)form->File("file");
  (void)http::HeaderParam(content_type, "boundary");
  return 0;
}
