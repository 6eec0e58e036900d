/*
 * Builds the error texts for template parsing and execution from byte offsets into the template
 * source. Both kinds start with the position prefix from Where; execution errors add an excerpt of
 * the failing source through ExecText. Offsets past the end of the text are clamped, so a bad span
 * still gives a message.
 */
#include "platform/tmpl/errors.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace vaxo::platform::tmpl::internal {

namespace {

std::string Where(std::string_view name, std::string_view text, size_t at) {
  at = std::min(at, text.size());
  size_t line = 1;
  size_t col = 1;
  for (size_t i = 0; i < at; i++) {
    char c = text[i];
    if (c == '\n') {
      line++;
      col = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      col++;  // count lead bytes only, so a column is a character
    }
  }
  return fmt::format("template: {}:{}:{}: ", name, line, col);
}

std::string ExecText(std::string_view name, std::string_view text, size_t begin, size_t end,
                     std::string_view message) {
  begin = std::min(begin, text.size());
  // An end before begin gives an empty excerpt instead of a wrapped length.
  end = std::clamp(end, begin, text.size());
  std::string_view src = text.substr(begin, end - begin);
  std::string shown(src.substr(0, 40));
  if (src.size() > 40) {
    // Do not cut a character in two.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    // The loop above removed trailing continuation bytes; this drops their lead byte. With 39
    // ASCII bytes and then é, byte 40 is a lead byte, so 39 characters and the dots are shown.
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "...";
  }
  return fmt::format("{}at <{}>: {}", Where(name, text, begin), shown, message);
}

}  // namespace

base::Error ParseError(std::string_view name, std::string_view text, size_t at, std::string_view message) {
  return base::Error(Where(name, text, at) + std::string(message));
}

base::Error ExecError(std::string_view name, std::string_view text, size_t begin, size_t end,
                      std::string_view message) {
  return base::Error(ExecText(name, text, begin, end, message));
}

base::Error ExecError(std::string_view name, std::string_view text, size_t begin, size_t end,
                      std::string_view message, const base::Error& cause) {
  return base::Error(ExecText(name, text, begin, end, message), cause);
}

}  // namespace vaxo::platform::tmpl::internal
