// Small helpers the fuzz targets share: the input as text, and splitting it into the parts a target
// feeds to a parser (a layout and a text, a schema and a document).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <utility>

namespace vaxo::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `sep` and the text after it; without `sep`, the whole text and "".
inline std::pair<std::string_view, std::string_view> SplitOnce(std::string_view text, std::string_view sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

// Stops the run with a message when a property the parser promises does not hold: libFuzzer keeps the
// input that broke it, as it does for a crash.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace vaxo::fuzz
