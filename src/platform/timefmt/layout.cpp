/*
 * Cuts a time layout into literal text and elements, and holds small helpers that classify
 * elements and quote text. NextChunk scans from the left and, at each position, tries a fraction
 * after a point or comma and otherwise asks ElemAt for a match in its table. Callers feed the
 * returned rest back in until nothing is left, as Format does.
 */
#include "platform/timefmt/layout.h"

#include <string>

namespace vaxo::platform::timefmt::internal {

namespace {

// `at` may equal the size, which compares against empty text, but must not exceed it, because
// substr would throw. A final underscore in a layout reaches that limit.
bool StartsWith(std::string_view s, size_t at, std::string_view what) { return s.substr(at, what.size()) == what; }

bool IsDigitAt(std::string_view s, size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }

// The element that starts at `at`, if any; sets *len to its length in the layout.
Elem ElemAt(std::string_view l, size_t at, size_t* len) {
  struct Entry {
    std::string_view text;
    Elem elem;
  };
  // Longer spellings first wherever one element is a prefix of another.
  static constexpr Entry kEntries[] = {
      {"January", Elem::kLongMonth},   {"Jan", Elem::kMonth},
      {"Monday", Elem::kLongWeekday},  {"Mon", Elem::kWeekday},
      {"MST", Elem::kZoneName},        {"002", Elem::kZeroYearDay},
      {"01", Elem::kZeroMonth},        {"02", Elem::kZeroDay},
      {"03", Elem::kZeroHour12},       {"04", Elem::kZeroMinute},
      {"05", Elem::kZeroSecond},       {"06", Elem::kYear},
      {"15", Elem::kHour},             {"1", Elem::kNumMonth},
      {"2006", Elem::kLongYear},       {"2", Elem::kDay},
      {"__2", Elem::kUnderYearDay},    {"_2", Elem::kUnderDay},
      {"3", Elem::kHour12},            {"4", Elem::kMinute},
      {"5", Elem::kSecond},            {"PM", Elem::kPM},
      {"pm", Elem::kpm},               {"-07:00:00", Elem::kOffsetColonSec},
      {"-070000", Elem::kOffsetSec},   {"-07:00", Elem::kOffsetColon},
      {"-0700", Elem::kOffset},        {"-07", Elem::kOffsetHour},
      {"Z07:00:00", Elem::kZOffsetColonSec}, {"Z070000", Elem::kZOffsetSec},
      {"Z07:00", Elem::kZOffsetColon}, {"Z0700", Elem::kZOffset},
      {"Z07", Elem::kZOffsetHour},
  };
  // "_2006" is a literal underscore before a four-digit year, not a padded day followed by "006".
  if (l[at] == '_' && StartsWith(l, at + 1, "2006")) return Elem::kNone;
  // The first match wins. If "-07:00" stood ahead of "-07:00:00", the seconds would be left behind
  // as literal text.
  for (const Entry& e : kEntries) {
    if (e.text[0] == l[at] && StartsWith(l, at, e.text)) {
      *len = e.text.size();
      return e.elem;
    }
  }
  // *len stays unset here, so callers must look at the element first.
  return Elem::kNone;
}

}  // namespace

Chunk NextChunk(std::string_view l) {
  Chunk c;
  for (size_t i = 0; i < l.size(); ++i) {
    char ch = l[i];
    if (ch == '.' || ch == ',') {
      // A run of zeros or nines after a point or comma is a fraction, unless more digits follow the run.
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        char d = l[i + 1];
        size_t j = i + 1;
        while (j < l.size() && l[j] == d) ++j;
        // In ".09" the run of zeros ends at another digit, so this is no fraction and the scan
        // goes on behind the point.
        if (!IsDigitAt(l, j)) {
          c.prefix = l.substr(0, i);
          c.elem = d == '0' ? Elem::kFraction0 : Elem::kFraction9;
          c.text = l.substr(i, j - i);
          // The separator belongs to the text but is not counted: ".000" is four characters long
          // and has three digits.
          c.digits = static_cast<int>(j - i - 1);
          c.separator = ch;
          c.rest = l.substr(j);
          return c;
        }
      }
      continue;
    }
    size_t len = 0;
    Elem e = ElemAt(l, i, &len);
    if (e != Elem::kNone) {
      c.prefix = l.substr(0, i);
      c.elem = e;
      c.text = l.substr(i, len);
      c.rest = l.substr(i + len);
      return c;
    }
  }
  // No element is left, so everything is literal and the rest stays empty, which ends the loop in
  // Format.
  c.prefix = l;
  return c;
}

// These range tests rely on the order of the enumerators: each family must stay contiguous between
// the two named ends.
bool IsOffsetElem(Elem e) { return e >= Elem::kOffset && e <= Elem::kOffsetColonSec; }
bool IsZOffsetElem(Elem e) { return e >= Elem::kZOffset && e <= Elem::kZOffsetColonSec; }
bool IsFractionElem(Elem e) { return e == Elem::kFraction0 || e == Elem::kFraction9; }

// See layout.h.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // A plain char may be signed, and a byte such as 0xe9 would then give a negative index into
    // kHex.
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      // Escaping the backslash keeps a literal \x in the input distinct from the escapes written
      // above.
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vaxo::platform::timefmt::internal
