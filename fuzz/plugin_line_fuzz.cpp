// Plug-in output lines: the parser never fails on any byte string, a metric report always has 4 or 5
// elements' worth of keys at most, and no key or value holds the separators it was split at.
#include "datacollectors/custom/lineformat.h"
#include "fuzz_input.h"

using vaxo::datacollectors::custom::LineKind;
using vaxo::datacollectors::custom::sanitizeAndParseData;
using vaxo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = vaxo::fuzz::AsText(data, size);
  auto parsed = sanitizeAndParseData(line);
  if (!parsed) return 0;
  Require(line.find("error") != std::string_view::npos || line.find("metric") != std::string_view::npos,
          "a line without either word was accepted");
  if (parsed->kind == LineKind::kMetric) {
    Require(line.find("error") == std::string_view::npos, "a line naming error was read as a metric report");
    Require(parsed->keys.size() <= 5, "a metric report has more than five keys");
  }
  for (const auto& [k, v] : parsed->keys) {
    Require(k.find_first_of(",=") == std::string::npos, "a key holds a separator");
    Require(v.find_first_of(",=") == std::string::npos, "a value holds a separator");
    Require(k.size() + v.size() <= size, "a key and value hold more than the line");
  }
  return 0;
}
