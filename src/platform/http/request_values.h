// What the data routes of several servers read from a request in the same way: the client address and
// the typed query parameters.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/value.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {

// The address a client posts from: the text before the first ", " of X-Forwarded-For (the whole header
// when it holds none) when that header is not empty; else X-Real-IP when not empty; else the host of the
// connection's remote address ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1").
std::string ClientAddress(const Request& req);

// A query parameter's value typed: a 64-bit float when the whole text reads as one within range
// (decimal or hexadecimal, "inf"/"nan" words in any case), else a Boolean when it is one of t, T, true,
// TRUE, True, f, F, false, FALSE, False, else the text. So "1" is a number, "1e999" stays text and
// "nan" is a (not encodable) number.
base::Value QueryValue(std::string_view text);

// The query parameters as typed values: the first value of each name, `skip` (when not empty) left out.
base::ValueMap TypedQuery(const Params& params, std::string_view skip = {});

}  // namespace vaxo::platform::http
