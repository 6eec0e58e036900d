// vaxolink's event-stream reading, as the bytes of a server's stream arrive in reads of any size: lines,
// events and the session identifier of an endpoint event.
#include "fuzz_input.h"
#include "vaxolink/sse.h"

using namespace vaxolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  // The first byte sets the size of the reads.
  size_t step = text.empty() ? 1 : static_cast<unsigned char>(text[0]) % 17 + 1;
  if (!text.empty()) text.remove_prefix(1);
  LineReader lines(512);
  SseParser parser;
  while (!text.empty()) {
    std::string_view chunk = text.substr(0, step);
    text.remove_prefix(chunk.size());
    bool go = lines.Feed(chunk, [&](std::string_view line) {
      vaxo::fuzz::Require(line.find('\n') == std::string_view::npos, "a line holds no line feed");
      vaxo::fuzz::Require(line.size() < 512, "a line fits the limit");
      if (auto event = parser.Line(line)) {
        vaxo::fuzz::Require(!event->data.empty(), "an event has data");
        if (auto id = SessionIdFromEndpoint(event->data)) {
          vaxo::fuzz::Require(id->find('&') == std::string::npos, "a session id stops at &");
        }
      }
      return true;
    });
    if (!go) {
      vaxo::fuzz::Require(lines.TooLong(), "only an over-long line stops the reader");
      break;
    }
  }
  return 0;
}
