/*
 * Indent checks the text first and then copies it in one pass, token by token, writing its own
 * white space. The loop has no error paths because it relies on that check: brackets balance, so
 * depth never drops below zero, and every string has a closing quote.
 */
#include "platform/json/indent.h"

#include "platform/json/codec.h"

namespace vaxo::platform::json {

namespace {

void newline(std::string* out, std::string_view indent, int depth) {
  out->push_back('\n');
  for (int i = 0; i < depth; ++i) out->append(indent);
}

}  // namespace

base::Result<std::string> Indent(std::string_view text, std::string_view indent) {
  if (!Valid(text)) return base::Fail("invalid JSON text");
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int depth = 0;
  bool opened = false;  // the last token was { or [: the line break waits for the next token
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // A closing bracket right after its opener skips this break and the one below, which keeps {}
    // and [] together.
    if (opened && c != '}' && c != ']') {
      newline(&out, indent, depth);
    }
    const bool was_opened = opened;
    opened = false;
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        opened = true;
        break;
      case '}':
      case ']':
        --depth;
        if (!was_opened) newline(&out, indent, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(&out, indent, depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '"': {
        out.push_back('"');
        for (++i; i < text.size(); ++i) {
          const char s = text[i];
          // The escaped byte is copied along with its backslash, so the quote in \" does not end
          // the string. Valid text has a byte after each backslash.
          if (s == '\\') {
            out.push_back(s);
            out.push_back(text[++i]);
          } else if (s == '"') {
            break;
          } else if (s == '<') {
            out.append("\\u003c");
          } else if (s == '>') {
            out.append("\\u003e");
          } else if (s == '&') {
            out.append("\\u0026");
          } else if (s == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                     (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            // U+2028 and U+2029 take three bytes in UTF-8; the loop's own ++i steps over the
            // third.
            i += 2;
          } else {
            out.push_back(s);
          }
        }
        out.push_back('"');
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vaxo::platform::json
