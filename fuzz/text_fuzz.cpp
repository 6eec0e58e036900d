// Durations and numbers as text: the readers never crash, and what they read prints and reads back to
// the same value.
#include <cmath>

#include "fuzz_input.h"
#include "platform/text/duration.h"
#include "platform/text/number.h"

using namespace vaxo::platform;
using vaxo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = vaxo::fuzz::AsText(data, size);

  if (auto d = text::ParseDuration(s)) {
    auto back = text::ParseDuration(text::FormatDuration(*d));
    // The nanosecond counts are compared, not the texts, so an input spelled differently from the
    // standard text still passes.
    Require(back && back->ns == d->ns, "a duration does not read back from its standard text");
    (void)text::FormatDurationShort(*d);
  }

  if (auto f = text::ParseFloat(s)) {
    std::string shortest = text::FormatFloat(*f);
    auto back = text::ParseFloat(shortest);
    Require(back.has_value(), "the shortest text of a float does not read");
    // NaN is unequal even to itself, so for it only the reading back is required. The sign bit is
    // compared apart because -0.0 == 0.0 holds, and a lost minus sign would otherwise go
    // unnoticed.
    if (!std::isnan(*f)) Require(*back == *f && std::signbit(*back) == std::signbit(*f),
                                 "the shortest text of a float reads back to another value");
    (void)text::FormatFloatPlain(*f);
    (void)text::FormatFixed(*f, static_cast<int>(size % 20));
  }

  for (int base : {0, 10, 16}) {
    for (int bits : {8, 16, 32, 64}) {
      if (auto i = text::ParseInt(s, base, bits); i && base == 10) {
        // std::to_string writes decimal, hence base 10; the same bit width is used again, so the
        // value must still fit it.
        Require(text::ParseInt(std::to_string(*i), 10, bits) == *i, "an integer does not read back");
      }
      (void)text::ParseUint(s, base, bits);
    }
  }
  (void)text::ParseBool(s);
  return 0;
}
