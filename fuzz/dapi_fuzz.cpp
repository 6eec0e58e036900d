// The HTTP data listener's request parsing: the input is "path?query" on the first line and the body
// after it, served through the listener's route table in-process. The three data formats and the query
// typing never crash, and every answer is one the listener documents. No input queue is set, so the
// publish step stops at the hand-off and nothing leaves the process.
#include <string>

#include "datacollectors/dapi/dapi.h"
#include "fuzz_input.h"
#include "platform/http/router.h"

using namespace vaxo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* listener = [] {
    auto* d = new datacollectors::dapi::DAPI();
    d->Init(4);
    d->SetName("fuzz");
    return d;
  }();
  static auto* router = [] {
    auto* r = new platform::http::Router();
    listener->ControllerObj().configRoutes(*r);
    return r;
  }();

  auto [head, body] = fuzz::SplitOnce(fuzz::AsText(data, size), "\n");
  auto [path, query] = fuzz::SplitOnce(head, "?");
  platform::http::Request req;
  req.method = "POST";
  req.path = path.empty() || path.front() != '/' ? "/v1/data/for/" + std::string(path) : std::string(path);
  req.raw_query = std::string(query);
  req.target = req.path + (query.empty() ? "" : "?" + req.raw_query);
  req.body = std::string(body);
  req.remote_addr = "127.0.0.1:1";
  auto res = router->Serve(req);
  fuzz::Require(res.status == 200 || res.status == 400 || res.status == 403 || res.status == 404 ||
                    res.status == 405 || res.status == 500 || res.status == 501,
                "an answer the listener documents");
  listener->ClearTargets();
  return 0;
}
