// Stored password forms.
//
// Current form: an Argon2id hash in libsodium's self-describing text
// ("$argon2id$v=19$m=16384,t=3,p=1$<salt>$<digest>"), written by every operation that sets a password.
// The cost is sized for a 32-bit board with little memory: 3 passes over 16 MiB (kDefaultCost), above
// the usual minimum for Argon2id (12 MiB, 3 passes) while one check holds only 16 MiB. A check takes
// about 14 ms on an x86-64 development machine (bench/users_bench.cpp) and some ten times that on a small
// ARMv7 board. Verification reads the parameters from the stored text, so a change of the cost leaves
// older hashes readable.
//
// Legacy form: the 16-byte MD5 digest of the password written as a double-quoted literal with backslash
// escapes (printable characters as themselves, \a \b \t \n \v \f \r, \xHH for other bytes). Records of
// older installations still hold it; it is verified, never written, and replaced by the current form at
// the account's next successful sign-in.
//
// Pure functions, safe to call from any thread. A hash holds a little more than `cost.mem_bytes` of
// memory while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::users {

// The work factor of new hashes.
struct PasswordCost {
  uint64_t ops = 3;                  // passes over the memory
  size_t mem_bytes = 16u << 20;      // memory per hash
};

inline constexpr PasswordCost kDefaultCost{};

// The current form of `password`. Fails only when the hash cannot be computed (out of memory).
platform::base::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost = kDefaultCost);

// Whether `stored` is in the legacy form (it begins with a double quote).
bool IsLegacyForm(std::string_view stored);

// Whether `password` matches `stored`, in either form. A stored text that is neither a well-formed
// current hash nor a legacy literal of exactly 16 bytes matches nothing. The digests are compared in
// constant time.
bool VerifyPassword(std::string_view stored, std::string_view password);

}  // namespace vaxo::users
