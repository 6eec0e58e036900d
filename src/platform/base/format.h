// fmt support for the base types that callers put into messages: an Error prints its text, so
// `fmt::format("open failed: {}", err)` reads "open failed: <error text>".
#pragma once

#include <fmt/format.h>

#include "platform/base/error.h"

template <>
struct fmt::formatter<vaxo::platform::base::Error> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const vaxo::platform::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(err.Text()), ctx);
  }
};
