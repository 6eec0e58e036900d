// Helpers shared by the package's event-driven parsers. Internal to platform/json; includes nlohmann.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/codec.h"

namespace vaxo::platform::json::internal {

// The error a parser handler reports for nlohmann's parse_error callback: a Syntax error at `position`
// (bytes read) with nlohmann's explanation without its "[json.exception...] ... column N: " preamble, or
// for a number beyond the float64 range a Type error naming that number.
DecodeError ParseFailure(std::string_view text, size_t position, const nlohmann::json::exception& ex);

DecodeError LimitFailure(size_t position, std::string message);
DecodeError TooLarge(size_t size, size_t limit);

// A character iterator over the text that records how far the parser has read, so that handlers know
// the position of each value as they receive it.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** read_to) : p_(p), read_to_(read_to) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *read_to_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_to_ = nullptr;
};

inline bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Where the scalar that the parser just delivered lies in the text, given how far it has read.
// `kind` is 's' for a string, 'n' for a number and 'l' for true/false/null. Only meaningful while the
// text parses: a number is followed by one byte of look-ahead that is not part of it.
void ScalarSpan(std::string_view text, size_t read, char kind, size_t literal_size, size_t* begin, size_t* end);

}  // namespace vaxo::platform::json::internal
