// Reading a request: [0, msgid, method, params].
#include <fmt/format.h>

#include "datacollectors/arduinounoq/internal.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {

Result<Message> decodeRequest(const ValueList& a) {
  // The length is checked first because the lines below index up to a[3].
  if (a.size() != 4) return internal::Protocol(fmt::format("request array length must be 4, got {}", a.size()));
  // The id must fit in 32 bits: 4294967295 is accepted, while 4294967296, -1 or a text gives no id
  // and so a recoverable error that shows the value and its type.
  auto id = internal::MsgID(a[1]);
  if (!id) return internal::Protocol(fmt::format("invalid request msgid: {} ({})", platform::text::V(a[1]),
                                                 platform::text::T(a[1])));
  const std::string* method = a[2].IfString();
  if (method == nullptr) {
    return internal::Protocol(fmt::format("request method must be string, got {}", platform::text::T(a[2])));
  }
  auto params = toParams(a[3]);
  if (!params) return std::unexpected(params.error());
  return Message(Request{*id, *method, std::move(*params)});
}

}  // namespace vaxo::datacollectors::arduinounoq
