/*
 * Turns one line of plug-in output into a kind, error or metric, and a map of trimmed key=value
 * pairs, failing on the first element that does not fit.
 */
#include "datacollectors/custom/lineformat.h"

#include <vector>

#include "platform/text/ascii.h"

namespace vaxo::datacollectors::custom {

namespace base = platform::base;

namespace {

// Empty input gives one empty element, so a bare "error:" fails the element check below.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

base::Result<ParsedLine> sanitizeAndParseData(std::string_view line) {
  ParsedLine out;
  std::string rest(line);
  auto cutFirst = [&rest](std::string_view what) {
    if (size_t at = rest.find(what); at != std::string::npos) rest.erase(at, what.size());
  };
  // Found anywhere in the line, "error" takes precedence over "metric".
  if (line.find("error") != std::string_view::npos) {
    out.kind = LineKind::kError;
    cutFirst("error:");
  } else if (line.find("metric") != std::string_view::npos) {
    out.kind = LineKind::kMetric;
    cutFirst("metric:");
  } else {
    return base::Fail("Error in data format from the command");
  }
  // The elements are views into rest, which must stay unchanged from here on.
  std::vector<std::string_view> elements = split(rest, ',');
  // Counts elements before duplicate keys merge, so four elements can leave fewer keys.
  if (out.kind == LineKind::kMetric && (elements.size() < 4 || elements.size() > 5)) {
    return base::Fail("invalid number of elements present in the data");
  }
  for (std::string_view el : elements) {
    std::vector<std::string_view> parts = split(el, '=');
    if (parts.size() < 2) return base::Fail("invalid element format detected in the data");
    // A repeated key keeps its last value; a=b=c stores b under a.
    out.keys.insert_or_assign(std::string(platform::text::ASCIITrimSpace(parts[0])),
                              std::string(platform::text::ASCIITrimSpace(parts[1])));
  }
  return out;
}

}  // namespace vaxo::datacollectors::custom
