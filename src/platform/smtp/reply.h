// Internal to the SMTP client, and its fuzz target: reading the server's replies and EHLO extensions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::smtp::internal {

inline constexpr size_t kMaxReplyBytes = 64 * 1024;
inline constexpr size_t kMaxReplyLines = 1000;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code
  // "<code> <first line>" and the further lines after line breaks.
  std::string Text() const;
};

// Takes one complete reply ("250-a\r\n250 b\r\n") from the front of *buf. Nothing (and *buf untouched)
// while the reply is incomplete; an error for a line without a three-digit code, or a reply over the
// limits above.
base::Result<std::optional<Reply>> TakeReply(std::string* buf);

// The parameters of EHLO extension `ext` (upper case) when the reply offers it.
std::optional<std::string> Offered(const Reply& ehlo, std::string_view ext);

// Whether the blank-separated list `mechs` names `m`.
bool HasMechanism(std::string_view mechs, std::string_view m);

// Standard base64 decoding; characters outside the alphabet are skipped.
std::string DecodeBase64(std::string_view in);

}  // namespace vaxo::platform::smtp::internal
