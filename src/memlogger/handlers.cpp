/*
 * Answers the memory logger's REST calls. A handler for one entry turns the id in the path into a
 * signature and then calls the store by it; these are two separately locked steps, so one shared
 * pointer is held across both to stay on the same store even if Reset swaps it meanwhile. Reads of
 * an id without entry give 500, while clears and size changes then do nothing and still give 204.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "memlogger/memlogger.h"

namespace vaxo::memlogger {

namespace http = platform::http;

namespace {

// The signature of the path's entry id ("" for an id without entry, which no entry has).
std::string signatureOf(const MemoryLogger& m, const http::Request& req) { return m.SignatureOf(req.Param("id")); }

std::shared_ptr<MemoryLogger> store() {
  if (auto m = Default()) return m;
  Reset("");  // no store yet: an empty one answers as a store without entries
  return Default();
}

}  // namespace

http::Response HandleListSignatures(http::Request&) { return http::JSONBlob(200, store()->GetAllSignatures()); }

http::Response HandleGetBuffer(http::Request& req) {
  auto m = store();
  auto buf = m->GetBuffer(signatureOf(*m, req));
  if (!buf) return http::JSONBlob(500, "null");
  return http::JSONBlob(200, std::move(*buf));
}

http::Response HandleGetCounters(http::Request& req) {
  auto m = store();
  auto c = m->GetCounters(signatureOf(*m, req));
  if (!c) return http::JSONBlob(500, "null");
  return http::JSONBlob(200, std::move(*c));
}

http::Response HandleSetBufferSize(http::Request& req) {
  const std::string raw = req.Query("size");
  std::string_view digits(raw);
  // from_chars takes a minus but no plus sign, so one plus is removed: "+20" reads as 20, while
  // "++20" is refused below, as is "20x", where p stops before the end.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t size = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || digits.starts_with("+") ||
      digits.starts_with("-+")) {
    return http::JSONString(400, "Invalid size provided");
  }
  auto m = store();
  // Clamping before the cast keeps a large int64_t from overflowing int. The ring then clamps to
  // 1..50, so 5000 becomes 1000 and then 50.
  m->SetBufferSize(signatureOf(*m, req), static_cast<int>(std::clamp<int64_t>(size, -1, 1000)));
  return http::NoContent(204);
}

http::Response HandleClearCounters(http::Request& req) {
  auto m = store();
  m->ClearAllCounters(signatureOf(*m, req));
  return http::NoContent(204);
}

http::Response HandleClearBuffer(http::Request& req) {
  auto m = store();
  m->ClearLogBuffer(signatureOf(*m, req));
  return http::NoContent(204);
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/memorylogger/signatures", HandleListSignatures);
  v1.GET("/memorylogger/signature/:id/buffer", HandleGetBuffer);
  v1.GET("/memorylogger/signature/:id/counters", HandleGetCounters);
  v1.POST("/memorylogger/signature/:id/buffer/size", HandleSetBufferSize);
  v1.POST("/memorylogger/signature/:id/counters/clear", HandleClearCounters);
  v1.GET("/memorylogger/signature/:id/buffer/clear", HandleClearBuffer);
}

}  // namespace vaxo::memlogger
