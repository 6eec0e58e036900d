// Tokens of the condition language. Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::cond {

enum class Tok : uint8_t {
  End,
  Number,  // f
  String,  // text
  Var,     // text: a bracketed name without its brackets
  Ident,   // text: a bare name or a keyword (true false in)
  Op,      // text
};

struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;
  std::string text;
  double f = 0;
};

// Splits `text` into tokens, ending with one End token.
base::Result<std::vector<Token>> Lex(std::string_view text);

}  // namespace vaxo::platform::cond
