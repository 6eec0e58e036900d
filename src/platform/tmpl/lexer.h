// Splits a template text into text runs and the tokens of its actions. Internal to this package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/tree.h"

namespace vaxo::platform::tmpl::internal {

enum class Tok : uint8_t {
  Text,        // literal text between actions (already trimmed by - markers)
  Open,        // {{
  Close,       // }}
  Dot,         // .
  Field,       // .Name (text: Name)
  Variable,    // $ or $name (text: the whole word)
  Ident,       // a word: keyword, function name, true, false, nil
  String,      // "..." or `...` (text: the value)
  Number,      // (value: the number)
  LParen,
  RParen,
  Pipe,        // |
  Declare,     // :=
  Assign,      // =
  Comma,
  End,         // end of the template text
};

struct Token {
  Tok kind = Tok::End;
  bool space_before = false;  // blank (or line break) right before the token, inside an action
  Span span;
  std::string text;
  Value number;
};

// The result of lexing: the tokens, or the offset and text of the first error.
struct LexResult {
  std::vector<Token> tokens;
  bool ok = true;
  uint32_t error_at = 0;
  std::string error;
};

// Lexes the whole text. Comments produce no token; trim markers have already been applied to the
// neighbouring text tokens. The last token is Tok::End.
LexResult Lex(std::string_view text);

// Quoted text of a token's source for error messages ("\"}}\"", "\"if\"").
std::string Describe(std::string_view text, const Token& token);

}  // namespace vaxo::platform::tmpl::internal
