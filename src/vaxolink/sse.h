// Reading server-sent events: a byte stream cut into lines, lines gathered into events, and the session
// identifier taken from an "endpoint" event.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vaxolink {

// Cuts bytes into lines at each line feed. A line longer than the limit is an error. Not safe to share.
class LineReader {
 public:
  explicit LineReader(size_t maxLine) : maxLine_(maxLine) {}

  // Calls `onLine` with each complete line, without its line feed, until it returns false. Returns false
  // when a line (with its line feed) would pass the limit, or when `onLine` said stop.
  bool Feed(std::string_view bytes, const std::function<bool(std::string_view)>& onLine);
  // True when a line (with its line feed) passed the limit.
  bool TooLong() const { return tooLong_; }
  // The bytes after the last line feed.
  const std::string& Pending() const { return pending_; }

 private:
  size_t maxLine_;
  std::string pending_;
  bool tooLong_ = false;
};

struct SseEvent {
  std::string type;
  std::string data;
};

// Gathers lines into events. Not safe to share.
class SseParser {
 public:
  // Takes one line (its line feed already removed; one trailing carriage return is removed here). Returns
  // the event that an empty line completes, when it has data.
  std::optional<SseEvent> Line(std::string_view line);
  // Bytes of data gathered for the event in progress.
  size_t PendingData() const { return event_.data.size(); }

 private:
  SseEvent event_;
};

// The session identifier in an endpoint event's data: the text after "sessionid=" (in any letter case)
// up to the first "&" or the end; nothing when the data has no "sessionid=".
std::optional<std::string> SessionIdFromEndpoint(std::string_view data);

}  // namespace vaxolink
