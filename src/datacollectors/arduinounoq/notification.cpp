// Reading a notification: [2, method, params].
#include <fmt/format.h>

#include "datacollectors/arduinounoq/internal.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {

Result<Message> decodeNotification(const ValueList& a) {
  // The count includes the leading kind element, so a valid array has the method at a[1] and the
  // params at a[2]. Checking it first keeps both indexes in range.
  if (a.size() != 3) {
    return internal::Protocol(fmt::format("notification array length must be 3, got {}", a.size()));
  }
  const std::string* method = a[1].IfString();
  if (method == nullptr) {
    return internal::Protocol(fmt::format("notification method must be string, got {}", platform::text::T(a[1])));
  }
  auto params = toParams(a[2]);
  if (!params) return std::unexpected(params.error());
  return Message(Notification{*method, std::move(*params)});
}

}  // namespace vaxo::datacollectors::arduinounoq
