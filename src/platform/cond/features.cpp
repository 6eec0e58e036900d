// The metric paths a condition text names, found by scanning the text the way the lexer reads it, so
// that it works on texts that do not compile too.
#include <algorithm>

#include "platform/cond/cond.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::cond {

std::vector<std::string> Features(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view path) {
    if (path.empty()) return;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.emplace_back(path);
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '[') {
      size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) break;
      add(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '\'' || c == '"') {
      size_t end = 0;
      auto s = lang::ScanQuoted(text, i, lang::Escapes::Minimal, &end);
      if (!s) break;
      std::string_view inner = *s;
      if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']' &&
          inner.find(']') == inner.size() - 1) {
        add(inner.substr(1, inner.size() - 2));
      }
      i = end;
    } else {
      i++;
    }
  }
  return out;
}

}  // namespace vaxo::platform::cond
