/*
 * Cuts an expression text into tokens in one pass from left to right: at each position it skips
 * blanks, picks the kind of token from the first character and moves past what it read. Numbers
 * and quoted texts are scanned by the shared lang helpers, and the first error ends the pass.
 * Keywords come out as ordinary identifiers, so telling them apart is left to the parser.
 */
#include "platform/expr/lexer.h"

#include <fmt/format.h>

#include "platform/lang/lang.h"

namespace vaxo::platform::expr {

namespace {

// Operators, longest first so that "**" wins over "*" and "<=" over "<".
constexpr std::string_view kOperators[] = {
    "**", "==", "!=", "<=", ">=", "&&", "||",                                         //
    "+",  "-",  "*",  "/",  "%",  "<",  ">",  "!", "?", ":", ".", ",", "(", ")", "[", "]",  //
};

}  // namespace

base::Result<std::vector<Token>> Lex(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && lang::IsBlank(text[i])) i++;
    Token t;
    t.pos = i;
    if (i >= text.size()) {
      // The End token keeps the text's length as its position, so errors at the end point one
      // column past the last character.
      out.push_back(std::move(t));
      return out;
    }
    char c = text[i];
    if (lang::IsDigit(c)) {
      auto n = lang::ScanNumber(text, i, true);
      if (!n) return std::unexpected(n.error());
      t.kind = n->is_int ? Tok::Int : Tok::Float;
      t.i = n->i;
      t.f = n->f;
      i = n->end;
    } else if (c == '\'' || c == '"') {
      size_t end = 0;
      auto s = lang::ScanQuoted(text, i, lang::Escapes::Full, &end);
      if (!s) return std::unexpected(s.error());
      t.kind = Tok::String;
      t.text = std::move(*s);
      i = end;
    } else if (lang::IsIdentStart(c)) {
      size_t j = i;
      while (j < text.size() && lang::IsIdentChar(text[j])) j++;
      t.kind = Tok::Ident;
      t.text = std::string(text.substr(i, j - i));
      i = j;
    } else if (c == '$') {
      size_t j = i + 1;
      while (j < text.size() && lang::IsIdentChar(text[j])) j++;
      // The whole run of identifier characters is compared, so $envx is refused like $foo.
      if (text.substr(i, j - i) != "$env") return base::Fail(lang::SyntaxError("unexpected \"$\"", i));
      t.kind = Tok::Env;
      t.text = "$env";
      i = j;
    } else {
      bool found = false;
      for (std::string_view op : kOperators) {
        if (text.substr(i, op.size()) == op) {
          t.kind = Tok::Op;
          t.text = std::string(op);
          i += op.size();
          found = true;
          break;
        }
      }
      if (!found) {
        // Control and non-ASCII bytes are shown in hex, since a single byte of a multi-byte
        // character isn't printable text.
        std::string shown = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f
                                ? fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c))
                                : fmt::format("\"{}\"", c);
        return base::Fail(lang::SyntaxError(fmt::format("unexpected {}", shown), i));
      }
    }
    out.push_back(std::move(t));
  }
}

}  // namespace vaxo::platform::expr
