// Record identifiers: 20-character texts, unique across machines and processes, that sort by creation.
//
// An ID is 12 bytes: the creation time in whole seconds since 1970 (4 bytes, big-endian, so it lasts
// until 2106), 3 bytes that identify the machine (from a hash of /etc/machine-id, or of the host name when
// that is missing), the process id (2 bytes, its low 16 bits) and a counter (3 bytes, big-endian) that
// starts at a random value in each process and grows by one for every id. Its text is those 96 bits in
// base32hex with the lower-case digits 0-9 a-v, most significant first, no padding: 20 characters, where
// the last one carries a single bit. Since the digits sort in the same order as their values, the texts
// sort exactly as the bytes do.
//
// Order. Ids of one process sort in creation order: by second first, and within one second by the
// counter. The counter is 24 bits, and it wraps from 0xffffff to 0 after 16,777,216 ids (the first wrap
// comes at a random moment, since the counter starts at random). Ids made in the same second as a wrap
// sort out of creation order: those after the wrap sort before those made earlier in that second. They stay
// unique unless more than 16,777,216 ids are made within one second. Ids of different processes or
// machines made in the same second sort by machine and process, not by time. A wall clock that is set
// back makes later ids sort before earlier ones.
//
// ID is a plain value. Generator and the free functions are safe to use from any number of threads.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::ids {

inline constexpr size_t kRawLen = 12;
inline constexpr size_t kTextLen = 20;

class ID {
 public:
  ID() = default;  // the zero id (all bytes 0), text "00000000000000000000"
  explicit ID(const std::array<uint8_t, kRawLen>& bytes) : bytes_(bytes) {}

  // Reads an id's text: exactly 20 characters from 0-9 a-v, whose last character is 0 or g (the one bit
  // it carries, then zero bits; anything else would be a second text for the same id). Fails with
  // "invalid ID" otherwise.
  static base::Result<ID> Parse(std::string_view text);

  // The 20-character text.
  std::string String() const;

  // The creation time, in whole seconds, in UTC.
  base::Time Time() const;
  uint32_t Seconds() const;
  std::array<uint8_t, 3> Machine() const { return {bytes_[4], bytes_[5], bytes_[6]}; }
  uint16_t Pid() const { return static_cast<uint16_t>(bytes_[7] << 8 | bytes_[8]); }
  uint32_t Counter() const { return uint32_t{bytes_[9]} << 16 | uint32_t{bytes_[10]} << 8 | bytes_[11]; }

  const std::array<uint8_t, kRawLen>& Bytes() const { return bytes_; }
  bool IsZero() const { return *this == ID(); }

  // The order of the bytes, which is the order of the texts.
  auto operator<=>(const ID&) const = default;

 private:
  std::array<uint8_t, kRawLen> bytes_{};
};

// Makes ids for one machine and process. The process-wide one (New) is what the system uses; separate
// generators exist for tests and tools that need fixed parts.
class Generator {
 public:
  // Machine bytes, process id and the counter's first value (only its low 24 bits count).
  Generator(std::array<uint8_t, 3> machine, uint16_t pid, uint32_t counter_start);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // An id for the time `t` (its whole seconds since 1970, truncated to 32 bits).
  ID NewAt(base::Time t);

 private:
  const std::array<uint8_t, 3> machine_;
  const uint16_t pid_;
  std::atomic<uint32_t> counter_;
};

// A new id for now, from the process-wide generator (this machine, this process, a random counter start).
ID New();
// New().String().
std::string NewString();
// The 3 machine bytes this process puts into its ids.
std::array<uint8_t, 3> MachineBytes();

}  // namespace vaxo::platform::ids
