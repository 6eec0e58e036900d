/*
 * Turns condition text into tokens for the parser in one left-to-right pass, where the first
 * character after any blanks decides how a token is read. Each branch leaves the index just past
 * its token, and the first malformed piece ends the whole pass with an error. A leading sign is
 * not part of a number: "-5" gives an operator and a number, which the parser joins.
 */
#include "platform/cond/lexer.h"

#include <fmt/format.h>

#include "platform/lang/lang.h"

namespace vaxo::platform::cond {

namespace {

// Longest first, so that "**" wins over "*", "<<" and "<=" over "<", "=~" and "!~" over "!".
constexpr std::string_view kOperators[] = {
    "**", "==", "!=", "<=", ">=", "=~", "!~", "&&", "||", "<<", ">>",                                //
    "+",  "-",  "*",  "/",  "%",  "<",  ">",  "!",  "~",  "&",  "|",  "^", "?", ":", ",", "(", ")",  //
};

// Bare names: a letter or underscore, then letters, digits, underscores and dots ("temp.1").
bool IsNameChar(char c) { return lang::IsIdentChar(c) || c == '.'; }

}  // namespace

base::Result<std::vector<Token>> Lex(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && lang::IsBlank(text[i])) i++;
    Token t;
    t.pos = i;
    // The End token sits at text.size(), so an error about a text that stops too early points just
    // past its last byte.
    if (i >= text.size()) {
      out.push_back(std::move(t));
      return out;
    }
    char c = text[i];
    if (lang::IsDigit(c)) {
      auto n = lang::ScanNumber(text, i, false);
      if (!n) return std::unexpected(n.error());
      t.kind = Tok::Number;
      t.f = n->f;
      i = n->end;
    } else if (c == '\'' || c == '"') {
      size_t end = 0;
      auto s = lang::ScanQuoted(text, i, lang::Escapes::Minimal, &end);
      if (!s) return std::unexpected(s.error());
      t.kind = Tok::String;
      t.text = std::move(*s);
      i = end;
    } else if (c == '[') {
      size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return base::Fail(lang::SyntaxError("unterminated bracketed name", i));
      if (close == i + 1) return base::Fail(lang::SyntaxError("empty bracketed name", i));
      t.kind = Tok::Var;
      t.text = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (lang::IsIdentStart(c)) {
      size_t j = i;
      while (j < text.size() && IsNameChar(text[j])) j++;
      t.kind = Tok::Ident;
      t.text = std::string(text.substr(i, j - i));
      i = j;
    } else {
      bool found = false;
      for (std::string_view op : kOperators) {
        // substr cuts the length at the end of the text, so a final "<" fails against "<<" and
        // "<=" and then matches "<".
        if (text.substr(i, op.size()) == op) {
          t.kind = Tok::Op;
          t.text = std::string(op);
          i += op.size();
          found = true;
          break;
        }
      }
      if (!found) {
        // Held in a signed char, a byte such as 0xc2 would be negative; the unsigned value lets it
        // be shown as "byte 0xc2".
        auto u = static_cast<unsigned char>(c);
        std::string shown = u < 0x20 || u >= 0x7f ? fmt::format("byte 0x{:02x}", u) : fmt::format("\"{}\"", c);
        return base::Fail(lang::SyntaxError(fmt::format("unexpected {}", shown), i));
      }
    }
    out.push_back(std::move(t));
  }
}

}  // namespace vaxo::platform::cond
