/*
 * Packs the time, machine, process and a counter into 12 bytes and turns them into text and back.
 * New reads the clock and hands it to one process-wide Generator, whose NewAt fills the bytes;
 * String and Parse convert them, five bits per digit. The machine bytes come from a hash of the
 * machine's identity. Once the function-local statics are set up, the atomic counter is the only
 * state that changes.
 */
#include "platform/ids/ids.h"

#include <unistd.h>

#include <fstream>
#include <random>

namespace vaxo::platform::ids {

namespace {

// In ASCII these digits ascend with their values, which makes text order equal byte order.
// DigitValue is the inverse and has to change along with this table.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";

// The value of a base32hex digit, or -1.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

uint64_t Hash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Mixes the high bits into the low ones, which are the ones kept.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::string MachineIdentity() {
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (file && std::getline(file, id) && !id.empty()) return id;
  // Zeroed and passed one byte short, so a host name cut to fit still ends in a NUL.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "localhost";
}

Generator& ProcessGenerator() {
  // Built once by the first caller while others wait, and never deleted, so ids can still be made
  // while static objects are destroyed at exit.
  static Generator* generator = [] {
    std::random_device random;
    return new Generator(MachineBytes(), static_cast<uint16_t>(getpid()), random());
  }();
  return *generator;
}

}  // namespace

base::Result<ID> ID::Parse(std::string_view text) {
  if (text.size() != kTextLen) return base::Fail("invalid ID");
  std::array<uint8_t, kRawLen> bytes{};
  uint32_t acc = 0;  // bits not yet stored, at most 12 of them
  int bits = 0;
  size_t out = 0;
  for (size_t i = 0; i < kTextLen; ++i) {
    int v = DigitValue(text[i]);
    if (v < 0) return base::Fail("invalid ID");
    acc = acc << 5 | static_cast<uint32_t>(v);
    bits += 5;
    // A byte is ready. After "10" acc is 32 with 10 bits: 32 >> 2 stores 0x08, and two bits stay
    // for the next digit.
    if (bits >= 8) {
      bits -= 8;
      bytes[out++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 100 bits were read for 96: the 4 left over are padding and must be zero.
  if (acc != 0) return base::Fail("invalid ID");
  return ID(bytes);
}

std::string ID::String() const {
  std::string text(kTextLen, '0');
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (uint8_t b : bytes_) {
    acc = acc << 8 | b;
    bits += 8;
    // At most 4 bits carry over, so a byte gives one or two digits: 0x80 first gives 128 >> 3 =
    // 16, 'g', and keeps 3 bits.
    while (bits >= 5) {
      bits -= 5;
      text[out++] = kDigits[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  text[out] = kDigits[(acc << (5 - bits)) & 31];  // the last bit, padded with zeros
  return text;
}

uint32_t ID::Seconds() const {
  return uint32_t{bytes_[0]} << 24 | uint32_t{bytes_[1]} << 16 | uint32_t{bytes_[2]} << 8 | bytes_[3];
}

base::Time ID::Time() const { return base::Time::Unix(Seconds(), 0); }

Generator::Generator(std::array<uint8_t, 3> machine, uint16_t pid, uint32_t counter_start)
    : machine_(machine), pid_(pid), counter_(counter_start) {}

ID Generator::NewAt(base::Time t) {
  const uint32_t sec = static_cast<uint32_t>(t.UnixSec());
  // Relaxed order is enough, since only distinct values matter. The mask turns 0x01000000 into 0,
  // and the wrap of the 32-bit counter lands on such a zero too.
  const uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) & 0xffffff;
  return ID({static_cast<uint8_t>(sec >> 24), static_cast<uint8_t>(sec >> 16), static_cast<uint8_t>(sec >> 8),
             static_cast<uint8_t>(sec), machine_[0], machine_[1], machine_[2], static_cast<uint8_t>(pid_ >> 8),
             static_cast<uint8_t>(pid_), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)});
}

std::array<uint8_t, 3> MachineBytes() {
  static const std::array<uint8_t, 3> bytes = [] {
    uint64_t h = Hash(MachineIdentity());
    return std::array<uint8_t, 3>{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                  static_cast<uint8_t>(h >> 16)};
  }();
  return bytes;
}

ID New() { return ProcessGenerator().NewAt(base::Time::Now()); }

std::string NewString() { return New().String(); }

}  // namespace vaxo::platform::ids
