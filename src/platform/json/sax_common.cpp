#include "platform/json/sax_common.h"

#include <fmt/format.h>

namespace vaxo::platform::json::internal {

DecodeError ParseFailure(std::string_view text, size_t position, const nlohmann::json::exception& ex) {
  DecodeError err;
  // The parser counts reaching the end of the text as one more byte read.
  err.offset = static_cast<int64_t>(std::min(position, text.size()));
  std::string_view what = ex.what();
  if (ex.id == 406) {
    // "number overflow parsing '1e400'": valid syntax, but no float64 holds it.
    err.kind = DecodeError::Kind::Type;
    err.expected = "float64";
    size_t end = std::min(position, text.size());
    size_t begin = end;
    while (begin > 0 && IsNumberChar(text[begin - 1])) --begin;
    if (end > begin && !IsNumberChar(text[end - 1])) --end;
    err.got = fmt::format("number {}", text.substr(begin, end - begin));
    err.offset = static_cast<int64_t>(end);
  }
  if (auto col = what.find("column "); col != std::string_view::npos) {
    if (auto colon = what.find(": ", col); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  } else if (auto close = what.find("] "); close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  err.message = std::string(what);
  return err;
}

DecodeError LimitFailure(size_t position, std::string message) {
  DecodeError err;
  err.kind = DecodeError::Kind::Limit;
  err.offset = static_cast<int64_t>(position);
  err.message = std::move(message);
  return err;
}

DecodeError TooLarge(size_t size, size_t limit) {
  return LimitFailure(0, fmt::format("text of {} bytes is over the limit of {} bytes", size, limit));
}

void ScalarSpan(std::string_view text, size_t read, char kind, size_t literal_size, size_t* begin, size_t* end) {
  read = std::min(read, text.size());
  if (kind == 'n') {
    size_t e = read;
    if (e > 0 && !IsNumberChar(text[e - 1])) --e;
    size_t b = e;
    while (b > 0 && IsNumberChar(text[b - 1])) --b;
    *begin = b, *end = e;
    return;
  }
  *end = read;
  if (kind == 'l') {
    *begin = read >= literal_size ? read - literal_size : 0;
    return;
  }
  // A string: the opening quote is the nearest quote before the closing one that no backslash escapes.
  size_t j = read >= 2 ? read - 2 : 0;
  while (j > 0) {
    if (text[j] == '"') {
      size_t slashes = 0;
      while (slashes < j && text[j - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    --j;
  }
  *begin = j;
}

}  // namespace vaxo::platform::json::internal
