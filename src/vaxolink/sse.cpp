/*
 * Turns a byte stream into server-sent events in two stages that each keep their unfinished part
 * between calls. LineReader hands complete lines to a callback, without the line feed, which is
 * the form SseParser expects. A separate search pulls the session identifier out of an event's
 * data.
 */
#include "vaxolink/sse.h"

namespace vaxolink {

bool LineReader::Feed(std::string_view bytes, const std::function<bool(std::string_view)>& onLine) {
  if (tooLong_) return false;
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    std::string_view part = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
    // The line feed counts towards the limit: with a limit of 10, nine bytes and their line feed
    // pass, ten bytes and theirs do not.
    if (pending_.size() + part.size() + (lf == std::string_view::npos ? 0 : 1) > maxLine_) {
      tooLong_ = true;
      pending_.clear();
      return false;
    }
    if (lf == std::string_view::npos) {
      pending_.append(part);
      return true;
    }
    bytes.remove_prefix(lf + 1);
    bool go;
    if (pending_.empty()) {
      go = onLine(part);
    } else {
      pending_.append(part);
      std::string line = std::move(pending_);
      // A moved-from string has no specified content, so it is emptied before the next line
      // starts.
      pending_.clear();
      go = onLine(line);
    }
    if (!go) return false;
  }
  return true;
}

std::optional<SseEvent> SseParser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (event_.data.empty()) return std::nullopt;
    SseEvent done = std::move(event_);
    event_ = {};
    return done;
  }
  if (line.starts_with("event:")) {
    std::string_view v = line.substr(6);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    event_.type = std::string(v);
  } else if (line.starts_with("data:")) {
    std::string_view v = line.substr(5);
    // Only one space is dropped, and further data lines are joined by a line feed: "data: a" then
    // "data: b" gives "a\nb".
    if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (!event_.data.empty()) event_.data += '\n';
    event_.data.append(v);
  }
  return std::nullopt;
}

std::optional<std::string> SessionIdFromEndpoint(std::string_view data) {
  static constexpr std::string_view kKey = "sessionid=";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Adding to the index, not subtracting from the size, keeps the unsigned arithmetic from
  // wrapping when the data is shorter than the key.
  for (size_t i = 0; i + kKey.size() <= data.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kKey.size() && match; ++k) match = lower(data[i + k]) == kKey[k];
    if (!match) continue;
    size_t end = i + kKey.size();
    while (end < data.size() && data[end] != '&') ++end;
    return std::string(data.data() + i + kKey.size(), end - i - kKey.size());
  }
  return std::nullopt;
}

}  // namespace vaxolink
