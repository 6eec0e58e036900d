/*
 * Checks a data point before it is stored, and turns type codes, values and mismatch errors into
 * text and back. An owned point is checked through its by-reference view, so both forms obey one
 * set of rules. A mismatch error travels as plain text around a sentinel and is rebuilt by parsing
 * that text, while value and type-name parsing is handed to the cache's parsers.
 */
#include "tsmem/types.h"

#include <fmt/format.h>

#include "tsmem/internal/cache/cache.h"
#include "tsmem/internal/disk/record.h"

namespace vaxo::tsmem {

const base::Error ErrInvalidTimestamp = base::Error::Sentinel("invalid timestamp");
const base::Error ErrEmptySource = base::Error::Sentinel("source cannot be empty");
const base::Error ErrInvalidSource = base::Error::Sentinel("invalid source name");
const base::Error ErrEmptyAttribute = base::Error::Sentinel("attribute cannot be empty");
const base::Error ErrInvalidDataType = base::Error::Sentinel("invalid data type");
const base::Error ErrNilValue = base::Error::Sentinel("value cannot be nil");
const base::Error ErrTypeMismatch = base::Error::Sentinel("value type does not match data type");
const base::Error ErrStoreClosed = base::Error::Sentinel("store is closed");
const base::Error ErrDataDirRequired = base::Error::Sentinel("tsmem: data directory is required (use WithDataDir)");

namespace {
// Written by ToError and matched by From, so both directions change together.
constexpr std::string_view kMismatchPrefix = "tsmem: value type does not match data type: expected ";
}  // namespace

std::string_view String(DataType t) {
  switch (t) {
    case DataType::Int64: return "int64";
    case DataType::Float64: return "float64";
    case DataType::Bool: return "bool";
    case DataType::String: return "string";
    case DataType::Binary: return "binary";
    default: return "invalid";
  }
}

bool Valid(DataType t) {
  const auto c = static_cast<uint8_t>(t);
  // A new type code needs this range and the switch in String extended together.
  return c >= 1 && c <= 5;
}


base::Status PointRef::Validate() const {
  if (Timestamp <= 0) return base::Fail(ErrInvalidTimestamp);
  if (Source.empty()) return base::Fail(ErrEmptySource);
  if (internal::disk::hasSeparator(Source)) {
    return base::Fail(ErrInvalidSource);
  }
  if (Attr.empty()) return base::Fail(ErrEmptyAttribute);
  if (!Valid(DataType)) return base::Fail(ErrInvalidDataType);
  // The pointer is tested first, so an absent value is never dereferenced.
  if (Value == nullptr || Value->IsNull()) return base::Fail(ErrNilValue);
  return base::Ok();
}

base::Status DataPoint::Validate() const { return Ref().Validate(); }

base::Error TypeMismatchError::ToError() const {
  return base::Error(fmt::format("{}{}, got {}", kMismatchPrefix, String(ExpectedType), ActualType), ErrTypeMismatch);
}

std::optional<TypeMismatchError> TypeMismatchError::From(const base::Error& err) {
  if (!err.Is(ErrTypeMismatch)) return std::nullopt;
  std::string_view text = err.Text();
  // The sentinel alone is not enough: the bare ErrTypeMismatch text lacks this prefix and carries
  // no types to recover.
  if (!text.starts_with(kMismatchPrefix)) return std::nullopt;
  text.remove_prefix(kMismatchPrefix.size());
  // For "int64, got float64" sep is 5, and skipping the six characters of ", got " leaves
  // "float64" from index 11.
  const size_t sep = text.find(", got ");
  if (sep == std::string_view::npos) return std::nullopt;
  TypeMismatchError m;
  m.ExpectedType = ParseDataType(text.substr(0, sep));
  m.ActualType = std::string(text.substr(sep + 6));
  return m;
}

base::Value ParseValue(std::string_view text, std::string_view type_name) {
  return internal::cache::parseValue(text, type_name).first;
}

DataType ParseDataType(std::string_view type_name) {
  return static_cast<DataType>(internal::cache::parseDataType(type_name));
}

}  // namespace vaxo::tsmem
