// Reading the common shape of bulk bodies without building a document.
//
// A bulk write is an object of a few scalar members and one array of flat records:
//
//   {"dataFormat":"datapoint","data":[{"metric":"boiler/temp","value":21.5,"timestamp":1700000000000}, ...]}
//
// ScanRecords reads exactly that shape in one pass over the text: no tree, no spans, no copy of the keys.
// It is a fast path only, and never reports an error. It returns false, and the caller binds the text
// again with Bind (which applies the whole binding rules and names the error), whenever
//   - the text is not JSON, or has another shape: a nested value where a scalar is expected, no array or
//     two arrays under the records' key, a limit passed;
//   - a string has an escape or a byte outside ASCII, or a whole number does not fit 64 bits (the
//     binder reads those);
//   - a callback gives up. A callback gives up on whatever it would bind differently from Bind: a key in
//     another letter case, a repeated key, a value of the wrong kind.
//
// Thread-safe: it keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/value.h"
#include "platform/json/codec.h"

namespace vaxo::platform::json {

// A scalar as the text spells it.
struct ScalarEvent {
  enum class Kind : uint8_t {
    Null,
    Bool,
    Negative,  // a whole number written with a minus sign: `integer` ("-0" is 0)
    Unsigned,  // a whole number without sign: `whole`
    Float,     // a number with a fraction or an exponent: `number`
    String,    // `text`; it may be moved from
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t whole = 0;
  double number = 0;
  std::string* text = nullptr;

  // The value as a Binder's dynamic field (base::Value) takes it: numbers as float64. A string is moved
  // out of `text`.
  base::Value TakeValue();
  // The number as an int64 field binds it: false for a fraction, an exponent, a value out of range or
  // another kind.
  bool ToInt64(int64_t* out) const;
};

struct RecordScan {
  // Each scalar member of the outer object, in text order.
  std::function<bool(std::string_view key, ScalarEvent& value)> outer;
  // The start of each record, with its index (0, 1, ... in text order).
  std::function<bool(size_t index)> record;
  // Each member of the record last started, in text order.
  std::function<bool(std::string_view key, ScalarEvent& value)> member;
};

// True when `text` is an object whose members are scalars but for one member `records_key`, an array of
// objects whose members are scalars, and every callback returned true. `options.max_bytes` applies; the
// text is never nested deeper than three levels.
bool ScanRecords(std::string_view text, std::string_view records_key, const RecordScan& scan,
                 const DecodeOptions& options = {});

}  // namespace vaxo::platform::json
