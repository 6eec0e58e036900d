/*
 * Byte-wise ASCII lowering, comparison and trimming, with the per-character ASCILower underneath
 * the first two.
 */
#include "platform/text/ascii.h"

namespace vaxo::platform::text {

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIILower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ASCIILower(a[i]) != ASCIILower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  // A kept byte exists here, so the last search succeeds: " x\r" cut by " \t" has b = 1, last = 2,
  // length 2.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

}  // namespace vaxo::platform::text
