// Record: one value on its way from the engine's front, through the disk writer's queue, into one line of
// an hourly CSV file; and the pool that recycles records and their line buffers so that the write path
// allocates nothing in the usual case.
//
// A Record is owned by one task at a time (not synchronised). A pool is owned by the disk writer, shared
// by every task that writes through it, and safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/ack.h"
#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;

// Data type codes, written into every line by name (TypeName).
inline constexpr uint8_t kTypeInt64 = 1;
inline constexpr uint8_t kTypeFloat64 = 2;
inline constexpr uint8_t kTypeBool = 3;
inline constexpr uint8_t kTypeString = 4;
inline constexpr uint8_t kTypeBinary = 5;  // text value: path of an artifact file, relative to the source folder

// "int64", "float64", "bool", "string", "binary"; "invalid" for any other code.
std::string_view TypeName(uint8_t code);

// The record checks, in the order Validate applies them.
extern const base::Error ErrInvalidTimestamp;  // "disk: invalid timestamp"
extern const base::Error ErrEmptySource;       // "disk: empty source name"
extern const base::Error ErrInvalidSource;     // "disk: invalid source name"
extern const base::Error ErrEmptyAttribute;    // "disk: empty attribute name"
extern const base::Error ErrInvalidDataType;   // "disk: invalid data type"

// Whether a name holds a slash, a backslash or a zero byte (a source name may hold none), in one pass.
bool hasSeparator(std::string_view name);

// The first failing check of a timestamp, source and attribute (checks 1 to 4 of Validate).
base::Status validateKey(int64_t timestamp, std::string_view source, std::string_view attribute);

class RecordPoolState;

class Record {
 public:
  Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  int64_t Timestamp = 0;      // milliseconds since the Unix epoch, UTC
  std::string Source;         // names a folder: see Validate
  std::string Attribute;
  std::string SemanticType;
  std::string Units;
  // The part of its request's acknowledgement that waits for this value's line: done once the line is
  // in its file (write(2) returned), or at once when the value is refused for its own sake (its checks,
  // its time); a record released while still holding it (refused for want of room, lost) fails it.
  base::Ack ack;

  // Set the value and its data type code together.
  void SetInt64(int64_t v);
  void SetFloat64(double v);
  void SetBool(bool v);
  void SetString(std::string_view v);
  void SetBinaryPath(std::string_view relative_path);

  // Metadata from a flat list key, value, key, value...: pairs "key=value" joined by "&", keys and values
  // escaped as URL query components; an empty or odd-length list gives empty metadata.
  void SetMetadata(std::span<const std::string> pairs);
  void SetMetadata(std::span<const std::string_view> pairs);
  // Metadata taken as it is.
  void SetMetadataString(std::string_view metadata);

  int64_t GetTimestamp() const { return Timestamp; }
  const std::string& GetSource() const { return Source; }
  const std::string& GetAttribute() const { return Attribute; }
  const base::Value& GetValue() const { return value_; }
  const base::Value& Value() const { return value_; }
  uint8_t GetDataType() const { return dataType_; }
  uint8_t DataType() const { return dataType_; }
  const std::string& GetSemanticType() const { return SemanticType; }
  const std::string& GetUnits() const { return Units; }
  const std::string& GetMetadata() const { return metadata_; }
  const std::string& Metadata() const { return metadata_; }

  // No error, or the first failing check: ErrInvalidTimestamp (timestamp <= 0), ErrEmptySource,
  // ErrInvalidSource (a slash, backslash or zero byte in it, or exactly "." or ".."),
  // ErrEmptyAttribute, ErrInvalidDataType (code 0 or above 5).
  base::Status Validate() const;

  // The complete line (eight fields and a line feed) in the record's own buffer. The view stays valid
  // until the record is changed, reset or released.
  std::string_view encode();
  // The line of the last encode() when the buffer holds one, else encode(). The writer encodes a record
  // in the task that hands it over, so the one task that appends the lines to the files does not.
  std::string_view line() { return buf_.empty() ? encode() : std::string_view(buf_); }

  // Clears every field and empties the buffer, keeping the buffer's storage.
  void reset();

  // Asks for the start of the line buffer in this core's cache, ahead of encode(): a pooled record comes
  // back from the writer's task, and its buffer was last touched on that task's core.
  void prefetchLine() const {
    __builtin_prefetch(buf_.data(), 1);
    if (buf_.capacity() > 64) __builtin_prefetch(buf_.data() + 64, 1);
  }

  // Room of the line buffer (the pool drops records whose buffer has grown large).
  size_t bufferCapacity() const { return buf_.capacity(); }

 private:
  base::Value value_;
  uint8_t dataType_ = 0;
  std::string metadata_;
  std::string buf_;
  RecordPoolState* home_ = nullptr;  // the pool that made it; null for a record made on its own

  friend class RecordPoolState;
  friend struct RecordReleaser;
};

// Gives a record back to the pool that made it (the deleter of RecordPtr); frees one made on its own.
struct RecordReleaser {
  void operator()(Record* r) const noexcept;
};

// A record taken from a pool; dropping it gives it back.
using RecordPtr = std::unique_ptr<Record, RecordReleaser>;

// The records of one owner (the disk writer) kept for reuse. A record may come back after the pool's
// owner has destroyed it, from any thread: the pool's state lives on until the last record it made is
// freed, and a record given back once the owner has gone is freed at once.
class RecordPool {
 public:
  RecordPool();
  // Frees the idle records; records still out are freed as they come back.
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A cleared record: an idle one, or a new one whose line buffer has room for 256 bytes. Given back
  // when dropped: kept for reuse (cleared when taken again), or freed when its buffer has grown beyond
  // 65,536 bytes of room (or the pool already keeps enough idle records).
  RecordPtr Acquire();

 private:
  RecordPoolState* state_;
};

// Gives the record back; the same as dropping the pointer.
void releaseRecord(RecordPtr r);

}  // namespace vaxo::tsmem::internal::disk
