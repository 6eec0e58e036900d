// Helpers the message files share; not for other packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datacollectors/arduinounoq/messages.h"

namespace vaxo::datacollectors::arduinounoq::internal {

// A recoverable protocol error with this text.
inline std::unexpected<Error> Protocol(std::string msg) {
  return std::unexpected(ProtocolError{std::move(msg), true}.ToError());
}

// A message id: an unsigned integer (or a signed one >= 0) of at most 32 bits.
inline std::optional<uint32_t> MsgID(const Value& v) {
  auto [u, ok] = ToUint64(v);
  if (!ok || u > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(u);
}

}  // namespace vaxo::datacollectors::arduinounoq::internal
