// Reading the start of a text the way a scanf-style scan does, and splitting a text into its fields.
// Used by the lenient readers of request values (filter thresholds, interval counts, filter expressions).
//
// Pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vaxo::platform::text {

// The number at the start of a text, as a "%f" scan reads it: white space (IsSpace) is skipped, then an
// optional sign, decimal digits with an optional point and fraction (at least one digit) and an optional
// exponent (e or E, optional sign, digits; an "e" without digits is not part of the number); whatever
// follows is ignored. No value when no number stands there or it is beyond the range of a double
// ("12abc" -> 12, " -1.5e3x" -> -1500, ".5" -> 0.5, "abc" and "1e999" -> none).
std::optional<double> ScanFloat(std::string_view s);

// The integer at the start of a text, as a "%d" scan reads it: white space (IsSpace) is skipped, then an
// optional sign and decimal digits; whatever follows is ignored. No value when no digit stands there or
// the number does not fit a signed integer of `bits` bits (1 to 64) ("5m" -> 5, "1.5" -> 1, "x" -> none).
std::optional<int64_t> ScanInt(std::string_view s, int bits = 64);

// The fields of the text: the pieces between runs of white space (IsSpace), none of them empty
// ("  a \t b " -> "a", "b"). The results view `s`.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace vaxo::platform::text
