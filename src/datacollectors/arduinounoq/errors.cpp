// The package's error types and the integer conversions the decoder and the error type share.
#include <fmt/format.h>

#include <limits>

#include "datacollectors/arduinounoq/messages.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {

namespace text = platform::text;

const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrClosed = Error::Sentinel("use of closed network connection");
const Error ErrRPC = Error::Sentinel("rpc error");
const Error ErrRecoverable = Error::Sentinel("protocol error");

std::string_view KindName(const Message& m) {
  // The cases follow the order of the variant's alternatives, so reordering those would silently
  // change the names.
  switch (m.index()) {
    case 0: return "Request";
    case 1: return "Response";
    default: return "Notification";
  }
}

std::string RPCError::Error() const {
  const ValueList* l = Data.IfList();
  // Elements after the second are ignored. Data that is no list, or a shorter one, is printed
  // whole: "refused" gives "rpc error: refused".
  if (l != nullptr && l->size() >= 2) return fmt::format("rpc error [{}]: {}", text::V((*l)[0]), text::V((*l)[1]));
  return fmt::format("rpc error: {}", text::V(Data));
}

// The flag must be checked, because 0 is also returned when Data has no integer code in first
// place.
std::pair<ErrorCode, bool> RPCError::Code() const {
  const ValueList* l = Data.IfList();
  if (l == nullptr || l->size() < 2) return {0, false};
  return ToInt64((*l)[0]);
}

std::string RPCError::Message() const {
  const ValueList* l = Data.IfList();
  if (l != nullptr && l->size() >= 2) {
    // If the second element is not a string, the whole of Data is printed instead: [5, 7] gives
    // "[5 7]".
    if (const std::string* s = (*l)[1].IfString()) return *s;
  }
  return text::V(Data);
}

base::Error ProtocolError::ToError() const {
  static const base::Error fatal = base::Error::Sentinel("fatal protocol error");
  return base::Error(Msg, Recoverable ? ErrRecoverable : fatal);
}

Result<ValueList> toParams(const Value& v) {
  // Null params count as an empty list; other values that are not lists are refused.
  if (v.IsNull()) return ValueList{};
  if (const ValueList* l = v.IfList()) return *l;
  return std::unexpected(ProtocolError{fmt::format("params must be array, got {}", text::T(v))}.ToError());
}

std::pair<int64_t, bool> ToInt64(const Value& v) {
  if (const int64_t* i = v.IfInt()) return {*i, true};
  if (const uint64_t* u = v.IfUint()) {
    // Values from 2^63 up do not fit and yield {0, false} rather than wrapping to a negative
    // number.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {static_cast<int64_t>(*u), true};
  }
  return {0, false};
}

std::pair<uint64_t, bool> ToUint64(const Value& v) {
  if (const uint64_t* u = v.IfUint()) return {*u, true};
  if (const int64_t* i = v.IfInt()) {
    // A negative number such as -1 yields {0, false} instead of turning into a huge unsigned one.
    if (*i >= 0) return {static_cast<uint64_t>(*i), true};
  }
  return {0, false};
}

}  // namespace vaxo::datacollectors::arduinounoq
