// The values the time-series store takes and gives: the five stored types, one data point, the errors
// callers compare against, and the conversion of a stored value's text back into a value.
//
// Plain values and pure functions: safe to copy and to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::tsmem {

namespace base = vaxo::platform::base;

// The code of a stored type. Codes other than 1 to 5 are representable (and invalid).
enum class DataType : uint8_t { Invalid = 0, Int64 = 1, Float64 = 2, Bool = 3, String = 4, Binary = 5 };

// "int64", "float64", "bool", "string", "binary"; "invalid" for any other code.
std::string_view String(DataType t);
// True for the codes 1 to 5.
bool Valid(DataType t);

// The errors of the store, exactly these texts; compare with Error::Is.
extern const base::Error ErrInvalidTimestamp;  // "invalid timestamp"
extern const base::Error ErrEmptySource;       // "source cannot be empty"
extern const base::Error ErrInvalidSource;     // "invalid source name"
extern const base::Error ErrEmptyAttribute;    // "attribute cannot be empty"
extern const base::Error ErrInvalidDataType;   // "invalid data type"
extern const base::Error ErrNilValue;          // "value cannot be nil"
extern const base::Error ErrTypeMismatch;      // "value type does not match data type"
extern const base::Error ErrStoreClosed;       // "store is closed"
extern const base::Error ErrDataDirRequired;   // "tsmem: data directory is required (use WithDataDir)"

struct DataPoint;

// One value to store, by reference: the texts and the value stay where the caller holds them, and the
// store copies them once, into the disk writer's record (Store::WriteAll). What it refers to must stay
// valid for the call that takes it.
struct PointRef {
  int64_t Timestamp = 0;
  std::string_view Source;
  std::string_view Attr;
  const base::Value* Value = nullptr;  // null, or a null value: absent
  tsmem::DataType DataType = tsmem::DataType::Invalid;
  std::string_view SemanticType;
  std::string_view Units;
  std::string_view Metadata;

  // DataPoint::Validate's checks, in its order.
  base::Status Validate() const;
};

// One stored value.
struct DataPoint {
  int64_t Timestamp = 0;  // ms since the Unix epoch, UTC
  std::string Source;     // the owner of the series; names a folder
  std::string Attr;
  base::Value Value;      // null: absent
  tsmem::DataType DataType = tsmem::DataType::Invalid;
  std::string SemanticType;
  std::string Units;
  std::string Metadata;

  // The first failing check, in this order: ErrInvalidTimestamp (0 or less), ErrEmptySource,
  // ErrInvalidSource (a slash, a backslash or a zero byte), ErrEmptyAttribute, ErrInvalidDataType (not
  // 1 to 5), ErrNilValue. The attribute is only tested for emptiness.
  base::Status Validate() const;
  // The point by reference (valid while the point is unchanged).
  PointRef Ref() const {
    return PointRef{Timestamp, Source, Attr, &Value, DataType, SemanticType, Units, Metadata};
  }
};

// A value whose kind the point's type does not take. Its error reads "tsmem: value type does not match
// data type: expected <type name>, got <kind name>" and wraps ErrTypeMismatch.
struct TypeMismatchError {
  tsmem::DataType ExpectedType = tsmem::DataType::Invalid;
  std::string ActualType;  // the value's kind name (base::KindName): "float64", "[]uint8", ...

  base::Error ToError() const;
  // The mismatch an error of ToError describes, or nothing for any other error.
  static std::optional<TypeMismatchError> From(const base::Error& err);
};

// A stored value's text by its type name, as every read types it: "int64"/"i" a base-10 integer (else
// 0), "float64"/"f" a decimal number or "NaN", "+Inf", "-Inf" (else 0), "bool"/"b" true only for "true"
// and "1", "string"/"s" and "binary"/"x" the text; any other name gives the text and type code 0.
base::Value ParseValue(std::string_view text, std::string_view type_name);
DataType ParseDataType(std::string_view type_name);

}  // namespace vaxo::tsmem
