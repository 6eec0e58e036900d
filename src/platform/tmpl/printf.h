// The print, println and printf functions of the language, on the system's value texts. Internal to
// this package; docs/templates.md lists the verbs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/value.h"

namespace vaxo::platform::tmpl::internal {

// Default texts of the values; a blank between two values when neither is a text.
std::string Sprint(std::span<const base::Value> args);

// Default texts of the values, each pair separated by a blank, and a line feed at the end.
std::string Sprintln(std::span<const base::Value> args);

// `format` with each verb replaced by the next value. Problems are written into the result rather
// than failing: "%!d(string=abc)" for a value the verb cannot print, "%!d(MISSING)" when the values
// run out, "%!(EXTRA int64=1, ...)" for values left over, "%!(NOVERB)" for a lone % at the end.
std::string Sprintf(std::string_view format, std::span<const base::Value> args);

}  // namespace vaxo::platform::tmpl::internal
