/*
 * Turns a template text into a flat list of tokens: runs of literal text, and the pieces of each
 * action. Run alternates between the two, adding the text up to the next opening delimiter and
 * then letting Action consume the action and return the offset where text resumes. All methods
 * append to one shared result, and the first error recorded there stops the loops. Trim markers
 * work in both directions: a left one shortens the text token already pushed, a right one sets a
 * flag for the run that follows. Spans are offsets into the original text, so that messages can
 * point back into it.
 */
#include "platform/tmpl/lexer.h"

#include <fmt/format.h>

#include "platform/lang/lang.h"
#include "platform/text/quote.h"

namespace vaxo::platform::tmpl::internal {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// White space that trim markers remove and that separates operands.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and _ in ASCII, and every byte of a multi-byte character, so that field names may
// be written in any script.
bool IsWordChar(char c) { return lang::IsIdentChar(c) || static_cast<unsigned char>(c) >= 0x80; }
bool IsWordStart(char c) { return lang::IsIdentStart(c) || static_cast<unsigned char>(c) >= 0x80; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds only a view of the text, which must outlive the lexer; the tokens own copies of their
// strings. Run moves the result out, so an object serves for one run.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  LexResult Run() {
    size_t pos = 0;
    bool trim_next = false;
    while (result_.ok) {
      size_t open = s_.find(kOpen, pos);
      size_t text_end = open == std::string_view::npos ? s_.size() : open;
      AddText(pos, text_end, trim_next);
      trim_next = false;
      if (open == std::string_view::npos) break;
      pos = Action(open, &trim_next);
    }
    // The end token is added even after an error and has an empty span. The parser relies on it as
    // the last token and never steps past it.
    Token end;
    end.kind = Tok::End;
    end.span = {Offset(s_.size()), Offset(s_.size())};
    result_.tokens.push_back(std::move(end));
    return std::move(result_);
  }

 private:
  static uint32_t Offset(size_t p) { return static_cast<uint32_t>(p); }

  void AddText(size_t begin, size_t end, bool trim_left) {
    if (trim_left) {
      while (begin < end && IsTrimSpace(s_[begin])) begin++;
    }
    // An empty run makes no token, so two adjacent actions have no text between them.
    if (begin == end) return;
    Token t;
    t.kind = Tok::Text;
    t.span = {Offset(begin), Offset(end)};
    t.text.assign(s_.substr(begin, end - begin));
    result_.tokens.push_back(std::move(t));
  }

  // Removes trailing white space from the text token just before an action opened with "{{- ".
  void TrimPreviousText() {
    // The last token may belong to an earlier action, in which case there is no text to trim.
    if (result_.tokens.empty() || result_.tokens.back().kind != Tok::Text) return;
    Token& t = result_.tokens.back();
    while (!t.text.empty() && IsTrimSpace(t.text.back())) t.text.pop_back();
    // Keeps the span in step with the shortened text: "ab" and two blanks at 0 to 4 becomes 0 to
    // 2.
    t.span.end = t.span.begin + Offset(t.text.size());
    if (t.text.empty()) result_.tokens.pop_back();
  }

  void Fail(size_t at, std::string message) {
    // Only the first error is kept; later ones would be consequences of it.
    if (!result_.ok) return;
    result_.ok = false;
    result_.error_at = Offset(at);
    result_.error = std::move(message);
  }

  // Lexes the action (or comment) that opens at `open`; returns the offset just past it.
  size_t Action(size_t open, bool* trim_next) {
    size_t p = open + kOpen.size();
    // The dash is a trim marker only with white space after it, so {{-3}} still holds the number
    // -3.
    if (p + 1 < s_.size() && s_[p] == '-' && IsTrimSpace(s_[p + 1])) {
      TrimPreviousText();
      p += 2;
    }
    if (s_.substr(p, 2) == "/*") return Comment(open, p, trim_next);

    Token o;
    o.kind = Tok::Open;
    o.span = {Offset(open), Offset(open + 2)};
    result_.tokens.push_back(std::move(o));

    // Records whether a blank came before the next token. The parser needs it to tell the single
    // operand .A.B from the two operands .A .B.
    bool space = false;
    while (result_.ok) {
      if (p >= s_.size()) {
        Fail(open, "unclosed action");
        return s_.size();
      }
      char c = s_[p];
      // Strings are consumed whole by OneToken, so closing braces inside quotes never reach this
      // test.
      if (s_.substr(p, 2) == kClose) {
        Push(Tok::Close, p, p + 2, space);
        return p + 2;
      }
      if (IsTrimSpace(c)) {
        // The blank before the dash is required; the token's span starts at the dash. Without the
        // blank, as in {{.A-}}, the dash is an unexpected character.
        if (s_.substr(p + 1, 3) == "-}}") {
          Push(Tok::Close, p + 1, p + 4, true);
          *trim_next = true;
          return p + 4;
        }
        space = true;
        p++;
        continue;
      }
      size_t start = p;
      p = OneToken(p, space);
      space = false;
      // No progress is how OneToken reports an error.
      if (p == start) return s_.size();  // error recorded
    }
    return s_.size();
  }

  size_t Comment(size_t open, size_t p, bool* trim_next) {
    size_t close = s_.find("*/", p + 2);
    if (close == std::string_view::npos) {
      Fail(open, "unclosed comment");
      return s_.size();
    }
    size_t q = close + 2;
    if (s_.substr(q, kClose.size()) == kClose) return q + 2;
    if (q < s_.size() && IsTrimSpace(s_[q]) && s_.substr(q + 1, 3) == "-}}") {
      *trim_next = true;
      return q + 4;
    }
    Fail(open, "comment ends before closing delimiter");
    return s_.size();
  }

  // The reference returned is good only until the next push, so callers fill in the text or number
  // at once.
  Token& Push(Tok kind, size_t begin, size_t end, bool space) {
    Token t;
    t.kind = kind;
    t.space_before = space;
    t.span = {Offset(begin), Offset(end)};
    result_.tokens.push_back(std::move(t));
    return result_.tokens.back();
  }

  size_t Word(size_t p) const {
    while (p < s_.size() && IsWordChar(s_[p])) p++;
    return p;
  }

  // Lexes one token at p; returns the offset past it, or p itself after recording an error.
  size_t OneToken(size_t p, bool space) {
    char c = s_[p];
    char next = p + 1 < s_.size() ? s_[p + 1] : '\0';
    switch (c) {
      case '.':
        if (IsWordStart(next)) {
          size_t end = Word(p + 1);
          Push(Tok::Field, p, end, space).text.assign(s_.substr(p + 1, end - p - 1));
          return end;
        }
        Push(Tok::Dot, p, p + 1, space);
        return p + 1;
      case '$': {
        // Word may match nothing, which makes a lone $ a variable token of its own.
        size_t end = Word(p + 1);
        Push(Tok::Variable, p, end, space).text.assign(s_.substr(p, end - p));
        return end;
      }
      case '"': return Quoted(p, space);
      case '`': return Raw(p, space);
      case '(': Push(Tok::LParen, p, p + 1, space); return p + 1;
      case ')': Push(Tok::RParen, p, p + 1, space); return p + 1;
      case '|': Push(Tok::Pipe, p, p + 1, space); return p + 1;
      case ',': Push(Tok::Comma, p, p + 1, space); return p + 1;
      case '=': Push(Tok::Assign, p, p + 1, space); return p + 1;
      case ':':
        if (next == '=') {
          Push(Tok::Declare, p, p + 2, space);
          return p + 2;
        }
        break;
      default: break;
    }
    // A sign belongs to a number only if a digit follows directly; otherwise it is reported as
    // unexpected.
    if (lang::IsDigit(c) || ((c == '-' || c == '+') && lang::IsDigit(next))) return NumberToken(p, space);
    if (IsWordStart(c)) {
      size_t end = Word(p);
      Push(Tok::Ident, p, end, space).text.assign(s_.substr(p, end - p));
      return end;
    }
    Fail(p, fmt::format("unexpected {} in action", text::Quote(s_.substr(p, CharLen(p)))));
    return p;
  }

  // Takes the length from the lead byte, such as 3 for 0xE2, counts a stray continuation byte as
  // one, and never reaches past the end of the text.
  size_t CharLen(size_t p) const {
    auto b = static_cast<unsigned char>(s_[p]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, s_.size() - p);
  }

  size_t NumberToken(size_t p, bool space) {
    size_t start = p;
    bool negative = false;
    if (s_[p] == '-' || s_[p] == '+') {
      negative = s_[p] == '-';
      p++;
    }
    size_t end = p;
    // Takes in letters as well, so that 12abc is one malformed number and not a number followed by
    // a word. A sign is accepted only after e or E, as in 1e+5.
    while (end < s_.size() && (IsWordChar(s_[end]) || s_[end] == '.' ||
                               ((s_[end] == '+' || s_[end] == '-') && (s_[end - 1] == 'e' || s_[end - 1] == 'E')))) {
      end++;
    }
    std::string_view digits = s_.substr(p, end - p);
    auto bad = [&] {
      Fail(start, fmt::format("bad number syntax: {}", text::Quote(s_.substr(start, end - start))));
      return start;
    };
    Value value;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      uint64_t u = 0;
      for (char h : digits.substr(2)) {
        int d = HexValue(h);
        // Tested before multiplying, so that u * 16 cannot overflow.
        if (d < 0 || u > (UINT64_MAX >> 4)) return bad();
        u = u * 16 + static_cast<uint64_t>(d);
      }
      // The limit applies to the digits without their sign: 0x7FFFFFFFFFFFFFFF is the largest
      // accepted, and 0x8000000000000000 is refused even with a minus.
      if (u > static_cast<uint64_t>(INT64_MAX)) return bad();
      int64_t i = static_cast<int64_t>(u);
      value = Value(negative ? -i : i);
    } else {
      auto n = lang::ScanNumber(s_.substr(0, end), p, true);
      // The scanner must use up the whole run; leftover characters make the number malformed.
      if (!n || n->end != end) return bad();
      if (n->is_int) {
        value = Value(negative ? -n->i : n->i);
      } else {
        value = Value(negative ? -n->f : n->f);
      }
    }
    Push(Tok::Number, start, end, space).number = std::move(value);
    return end;
  }

  size_t Quoted(size_t p, bool space) {
    size_t q = p + 1;
    while (q < s_.size() && s_[q] != '"' && s_[q] != '\n') {
      // Skips the character after a backslash, so that an escaped quote does not end the string.
      // This may carry q past the end of the text, which the test after the loop covers.
      q += s_[q] == '\\' ? 2 : 1;
    }
    if (q >= s_.size() || s_[q] != '"') {
      Fail(p, "unterminated quoted string");
      return p;
    }
    size_t end = 0;
    auto value = lang::ScanQuoted(s_.substr(0, q + 1), p, lang::Escapes::Full, &end);
    if (!value) {
      Fail(p, fmt::format("bad escape in quoted string {}", s_.substr(p, q + 1 - p)));
      return p;
    }
    Push(Tok::String, p, q + 1, space).text = std::move(*value);
    return q + 1;
  }

  // Nothing is unescaped here and line breaks are allowed, so a raw string can hold anything but a
  // backquote.
  size_t Raw(size_t p, bool space) {
    size_t q = s_.find('`', p + 1);
    if (q == std::string_view::npos) {
      Fail(p, "unterminated raw quoted string");
      return p;
    }
    Push(Tok::String, p, q + 1, space).text.assign(s_.substr(p + 1, q - p - 1));
    return q + 1;
  }

  std::string_view s_;
  LexResult result_;
};

}  // namespace

LexResult Lex(std::string_view text) { return Lexer(text).Run(); }

// Expects the same text that was lexed, since it cuts the source out by the token's span. Sources
// over 30 bytes are shortened and given dots before quoting.
std::string Describe(std::string_view text, const Token& token) {
  switch (token.kind) {
    case Tok::End: return "end of template";
    case Tok::Text: return "text";
    default: break;
  }
  std::string_view src = text.substr(token.span.begin, token.span.end - token.span.begin);
  if (src.size() > 30) return text::Quote(std::string(src.substr(0, 30)) + "...");
  return text::Quote(src);
}

}  // namespace vaxo::platform::tmpl::internal
