/*
 * Walks a bulk body once from left to right and hands each scalar to the caller's callbacks.
 * ScanRecords checks the limits and runs a Scanner, whose Run follows the fixed shape and fills
 * one reused event and one reused string buffer. The first mismatch or refusing callback ends the
 * scan with false. Events delivered before that are not taken back, so a caller has to drop what
 * it gathered.
 */
#include "platform/json/records.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vaxo::platform::json {
namespace {

// A cursor over the text for the bulk shape: the outer object, the records' array under its key, flat
// records in it. It reads strings without escapes and of ASCII only, and numbers that fit their kind;
// anything else it leaves to the binder, like any other shape.
class Scanner {
 public:
  // Only views and a reference are kept, so the text, the key and the callbacks must outlive the
  // scanner.
  Scanner(std::string_view text, std::string_view records_key, const RecordScan& scan)
      : p_(text.data()), end_(text.data() + text.size()), records_key_(records_key), scan_(scan) {}

  bool Run() {
    bool seen_records = false;
    size_t records = 0;
    std::string_view key;
    if (!Skip('{')) return false;
    if (!Skip('}')) {
      do {
        if (!Key(&key)) return false;
        if (key == records_key_) {
          // A second array under the records' key is refused here, before any of its records is
          // reported.
          if (seen_records || !Skip('[')) return false;
          seen_records = true;
          if (!Skip(']')) {
            do {
              // The callback gets the index before the increment, so the first record is 0, and it
              // runs before the record's members are read.
              if (!Skip('{') || !scan_.record(records++)) return false;
              // In a do-while, continue jumps to the condition, so an empty record still needs a
              // comma or the closing bracket after it.
              if (Skip('}')) continue;
              do {
                std::string_view member;
                // The order matters: Scalar fills event_ before the callback sees it, and a failed
                // step keeps the callback from running.
                if (!Key(&member) || !Scalar() || !scan_.member(member, event_)) return false;
              } while (Skip(','));
              if (!Skip('}')) return false;
            } while (Skip(','));
            if (!Skip(']')) return false;
          }
        } else if (!Scalar() || !scan_.outer(key, event_)) {
          return false;
        }
      } while (Skip(','));
      if (!Skip('}')) return false;
    }
    SkipSpace();
    // Anything but white space after the outer object fails, and so does an object without the
    // records' array.
    return p_ == end_ && seen_records;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips white space and then `c` when it comes next.
  bool Skip(char c) {
    // The white space stays consumed even when c does not follow, so a caller can try another
    // character next.
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string's text, between the quotes; no escapes, control or non-ASCII bytes.
  bool String(std::string_view* out) {
    // White space is not skipped here; Key and Scalar do that first.
    if (p_ == end_ || *p_ != '"') return false;
    const char* begin = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(begin, static_cast<size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    return false;
  }
  bool Key(std::string_view* key) {
    SkipSpace();
    return String(key) && Skip(':');
  }
  bool Literal(std::string_view word) {
    // The length is compared first so that the view does not reach past end_.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // The scalar that comes next, into event_.
  bool Scalar() {
    SkipSpace();
    if (p_ == end_) return false;
    // The reset clears the last scalar's fields and leaves the kind at Null, which the null
    // literal relies on.
    event_ = ScalarEvent{};
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!String(&s)) return false;
        // The event points into this buffer, which the next string overwrites. A callback that
        // keeps the text must copy or move it.
        text_.assign(s);
        event_.kind = ScalarEvent::Kind::String;
        event_.text = &text_;
        return true;
      }
      case 't':
        event_.kind = ScalarEvent::Kind::Bool;
        event_.boolean = true;
        return Literal("true");
      case 'f': event_.kind = ScalarEvent::Kind::Bool; return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, then a whole number's kind by its sign.
  bool Number() {
    const char* begin = p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - from;
    };
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* int_begin = p_;
    const auto int_digits = digits();
    // "-" has no digits and "01" has a leading zero, so both fail; a lone "0" passes.
    if (int_digits == 0 || (int_digits > 1 && *int_begin == '0')) return false;
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (whole && negative) {
      event_.kind = ScalarEvent::Kind::Negative;
      // Parsing starts at the minus sign, so -9223372036854775808 still fits. One less is out of
      // range and returns false.
      auto [ptr, ec] = std::from_chars(begin, p_, event_.integer);
      return ec == std::errc() && ptr == p_;
    }
    if (whole) {
      event_.kind = ScalarEvent::Kind::Unsigned;
      auto [ptr, ec] = std::from_chars(begin, p_, event_.whole);
      return ec == std::errc() && ptr == p_;
    }
    event_.kind = ScalarEvent::Kind::Float;
    auto [ptr, ec] = std::from_chars(begin, p_, event_.number);
    return ec == std::errc() && ptr == p_ && std::isfinite(event_.number);
  }

  const char* p_;
  const char* end_;
  std::string_view records_key_;
  const RecordScan& scan_;
  ScalarEvent event_;
  std::string text_;
};

}  // namespace

// Whole numbers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992. A string needs a
// set text pointer and is left moved-from, so take it once.
base::Value ScalarEvent::TakeValue() {
  switch (kind) {
    case Kind::Null: return base::Value();
    case Kind::Bool: return base::Value(boolean);
    case Kind::Negative: return base::Value(static_cast<double>(integer));
    case Kind::Unsigned: return base::Value(static_cast<double>(whole));
    case Kind::Float: return base::Value(number);
    case Kind::String: return base::Value(std::move(*text));
  }
  return base::Value();
}

// The output is written only on success.
bool ScalarEvent::ToInt64(int64_t* out) const {
  if (kind == Kind::Negative) {
    *out = integer;
    return true;
  }
  // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
  // 9223372036854775808 does not.
  if (kind == Kind::Unsigned && whole <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(whole);
    return true;
  }
  return false;
}

bool ScanRecords(std::string_view text, std::string_view records_key, const RecordScan& scan,
                 const DecodeOptions& options) {
  // A limit of 0 means no limit, and a text of exactly max_bytes passes.
  if (options.max_bytes != 0 && text.size() > options.max_bytes) return false;
  // The outer object, the array and a record make three levels. A lower limit refuses even a body
  // without records.
  if (options.max_depth < 3) return false;
  return Scanner(text, records_key, scan).Run();
}

}  // namespace vaxo::platform::json
