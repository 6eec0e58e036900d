// Reading a response: [1, msgid, error, result]; error and result are kept exactly as read.
#include <fmt/format.h>

#include "datacollectors/arduinounoq/internal.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {

Result<Message> decodeResponse(const ValueList& a) {
  if (a.size() != 4) return internal::Protocol(fmt::format("response array length must be 4, got {}", a.size()));
  auto id = internal::MsgID(a[1]);
  if (!id) return internal::Protocol(fmt::format("invalid response msgid: {} ({})", platform::text::V(a[1]),
                                                 platform::text::T(a[1])));
  return Message(Response{*id, a[2], a[3]});
}

}  // namespace vaxo::datacollectors::arduinounoq
