// Tokens of the expression language. Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::expr {

enum class Tok : uint8_t {
  End,
  Int,     // i
  Float,   // f
  String,  // text
  Ident,   // text (keywords too: true false nil and or not in)
  Env,     // $env
  Op,      // text: + - * / % ** == != < <= > >= ! && || ? : . , ( ) [ ]
};

struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;
  std::string text;
  int64_t i = 0;
  double f = 0;
};

// Splits `text` into tokens, ending with one End token. Fails on a character that starts no token, an
// unterminated or badly escaped text, or an invalid number.
base::Result<std::vector<Token>> Lex(std::string_view text);

}  // namespace vaxo::platform::expr
