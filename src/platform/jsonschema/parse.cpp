/*
 * Turns JSON text into nlohmann values within the caller's bounds, and those values into
 * base::Value. Both parse functions go through ParseAs, which runs CheckShape over the raw text
 * first, so oversized or too deeply nested input is refused without building a tree. Parser
 * exceptions become failed results that name the input through `what`. ToValue recurses once per
 * nesting level, so its stack use follows the nesting that was let through.
 */
#include <fmt/format.h>

#include "platform/jsonschema/internal/node.h"

namespace vaxo::platform::jsonschema {

base::Status CheckShape(std::string_view text, size_t max_bytes, int max_nesting, std::string_view what) {
  if (text.size() > max_bytes) {
    return base::Fail(fmt::format("{} is larger than {} bytes", what, max_bytes));
  }
  // Counts brackets without checking that they pair up; mismatched ones are left for the parser to
  // reject.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped character can't end the string: in `"a\"["` the second quote is skipped, so the
      // bracket after it is text and depth stays 0.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_nesting 2, `[[1]]` passes and the third bracket of `[[[1]]]` fails.
      if (++depth > max_nesting) {
        return base::Fail(fmt::format("{} is nested deeper than {} levels", what, max_nesting));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return base::Ok();
}

}  // namespace vaxo::platform::jsonschema

namespace vaxo::platform::jsonschema::internal {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is what a user needs.
std::string ParseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <typename J>
base::Result<J> ParseAs(std::string_view text, size_t max_bytes, int max_nesting, std::string_view what) {
  if (auto st = CheckShape(text, max_bytes, max_nesting, what); !st) return base::Fail(st.error());
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("{} is not JSON: {}", what, ParseErrorText(e)));
  }
}

}  // namespace

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, size_t max_bytes, int max_nesting,
                                                  std::string_view what) {
  return ParseAs<nlohmann::ordered_json>(text, max_bytes, max_nesting, what);
}

base::Result<nlohmann::json> Parse(std::string_view text, size_t max_bytes, int max_nesting,
                                   std::string_view what) {
  return ParseAs<nlohmann::json>(text, max_bytes, max_nesting, what);
}

base::Value ToValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return base::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers become doubles too, so beyond 2^53 neighbouring values can merge:
      // 9007199254740993 turns into 9007199254740992.
      return base::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return base::Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      base::ValueList list;
      list.reserve(j.size());
      for (const auto& item : j) list.push_back(ToValue(item));
      return base::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      base::ValueMap map;
      for (const auto& [key, item] : j.items()) map.emplace(key, ToValue(item));
      return base::Value(std::move(map));
    }
    // Null ends up here and becomes the default Value.
    default:
      return base::Value();
  }
}

}  // namespace vaxo::platform::jsonschema::internal
