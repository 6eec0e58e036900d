/*
 * Follows HTML output one character at a time to know where the next value will land, then escapes
 * the value for that place or refuses it. Literal markup goes through Advance and values through
 * Insert, in the order they appear in the output, because each relies on the state left by the
 * calls before. Advance writes nothing; Insert appends to out, and leaves it untouched when it
 * fails. The tag and attribute names collected along the way decide how the text or value after
 * them is treated.
 */
#include "platform/tmpl/html.h"

#include <array>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "platform/text/escape.h"

namespace vaxo::platform::tmpl::internal {

namespace {

constexpr size_t kMaxName = 24;  // longer names are cut; no name we look for is that long

// ASCII only, so a "<" before a digit, a blank or a non-ASCII byte is taken as text, not as a tag.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Attributes whose value is a URL: a value inserted at their start may not choose a scheme that runs
// code (javascript:, data:, vbscript:, ...).
constexpr std::array<std::string_view, 17> kUrlAttributes{
    "action",  "archive", "background", "cite",   "classid", "codebase", "data",   "formaction", "href",
    "icon",    "longdesc", "manifest",  "poster", "profile", "src",      "usemap", "xmlns",
};

// Schemes a URL value inserted at the start of a URL attribute may have.
constexpr std::array<std::string_view, 4> kSafeSchemes{"http", "https", "mailto", "tel"};

// What a URL attribute gets instead of a value with another scheme.
constexpr std::string_view kBlockedUrl = "about:invalid#blocked";

bool SafeUrl(std::string_view url) {
  // A colon marks a scheme only if it comes before any slash, question mark or hash: "mailto:x"
  // has one, "/a:b" does not.
  size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;  // no scheme: a relative URL
  // Browsers drop blanks and control characters inside a scheme ("java\tscript:"), so compare without them.
  std::string scheme;
  for (char c : url.substr(0, end)) {
    // "HTTP" compares as "http", and "java\tscript" as "javascript", which is not in the list.
    if (static_cast<unsigned char>(c) > 0x20) scheme += text::ASCIILower(c);
  }
  for (std::string_view safe : kSafeSchemes) {
    if (scheme == safe) return true;
  }
  return false;
}

// Escaping for an unquoted attribute value, which also ends at blanks, = and the backquote.
void AppendBare(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // These are written as decimal references, such as &#32; for a blank and &#61; for =, so
      // none of them can end the value.
      case '"':
      case '\'':
      case '=':
      case '`':
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '\0': fmt::format_to(std::back_inserter(out), "&#{};", static_cast<int>(c)); break;
      default: out += c;
    }
  }
}

// The numbers are the values of Element cast to int, so a change to the order of that enum must be
// matched here. Textarea takes the default.
std::string_view ClosingTag(int element) {
  switch (element) {
    case 1: return "</script";
    case 2: return "</style";
    case 3: return "</title";
    default: return "</textarea";
  }
}

}  // namespace

// State, partial names and match counts carry over between calls, so markup may be split anywhere,
// even as "<scr" and "ipt>".
void HtmlContext::Advance(std::string_view markup) {
  for (char c : markup) Step(c);
}

// Runs once the name is complete. Names are collected in lower case, so <SCRIPT> matches too. An
// end tag resets the element to Other, since it opens no content of its own.
void HtmlContext::TagNamed() {
  element_ = Element::Other;
  if (end_tag_) return;
  if (name_ == "script") element_ = Element::Script;
  if (name_ == "style") element_ = Element::Style;
  if (name_ == "title") element_ = Element::Title;
  if (name_ == "textarea") element_ = Element::Textarea;
}

void HtmlContext::AttributeNamed() {
  attr_ = Attr::Plain;
  // The prefix alone decides, so event handlers need no list; an unknown name that starts with
  // "on" is treated as script as well.
  if (name_.starts_with("on")) {
    attr_ = Attr::Script;
  } else if (name_ == "style") {
    attr_ = Attr::Style;
  } else {
    for (std::string_view u : kUrlAttributes) {
      if (name_ == u) attr_ = Attr::Url;
    }
  }
}

// Text is the default, replaced when a start tag opens an element with special content. A slash
// before the > makes no difference: <script/> still switches to raw text, as in HTML.
void HtmlContext::EndOfTag() {
  match_ = 0;
  state_ = State::Text;
  if (end_tag_) return;
  if (element_ == Element::Script || element_ == Element::Style) state_ = State::RawText;
  if (element_ == Element::Title || element_ == Element::Textarea) state_ = State::RCData;
}

void HtmlContext::Step(char c) {
  switch (state_) {
    case State::Text:
      if (c == '<') {
        state_ = State::TagOpen;
        end_tag_ = false;
        name_.clear();
      }
      return;
    case State::TagOpen:
      if (IsLetter(c)) {
        state_ = State::TagName;
        name_ = text::ASCIILower(c);
      } else if (c == '/' && !end_tag_) {
        end_tag_ = true;
      } else if (c == '!' && !end_tag_) {
        state_ = State::Declaration;
        match_ = 0;
      } else if (c == '?' && !end_tag_) {
        state_ = State::Declaration;
        // Starts at the "not a comment" mark, so dashes after <? don't open a comment.
        match_ = 3;
      } else {
        state_ = State::Text;  // the "<" was text
        // The character is looked at again as text because it may itself open a tag, as the second
        // < does in "<<b>".
        Step(c);
      }
      return;
    case State::TagName:
      if (IsSpace(c) || c == '/' || c == '>') {
        TagNamed();
        state_ = State::InTag;
        if (c == '>') EndOfTag();
      } else if (name_.size() < kMaxName) {
        name_ += text::ASCIILower(c);
      }
      return;
    case State::InTag:
      if (c == '>') {
        EndOfTag();
      } else if (!IsSpace(c) && c != '/') {
        state_ = State::AttrName;
        name_ = text::ASCIILower(c);
      }
      return;
    case State::AttrName:
      if (IsSpace(c) || c == '=' || c == '>' || c == '/') {
        AttributeNamed();
        // Must come before the two checks below, which replace this state when the name ends in >
        // or a slash.
        state_ = c == '=' ? State::BeforeValue : State::AfterAttrName;
        if (c == '>') EndOfTag();
        if (c == '/') state_ = State::InTag;
      } else if (name_.size() < kMaxName) {
        name_ += text::ASCIILower(c);
      }
      return;
    case State::AfterAttrName:
      if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        EndOfTag();
      } else if (c == '/') {
        state_ = State::InTag;
      } else if (!IsSpace(c)) {
        state_ = State::AttrName;
        name_ = text::ASCIILower(c);
      }
      return;
    case State::BeforeValue:
      value_empty_ = true;
      if (c == '"') {
        state_ = State::ValueDouble;
      } else if (c == '\'') {
        state_ = State::ValueSingle;
      } else if (c == '>') {
        EndOfTag();
      } else if (!IsSpace(c)) {
        state_ = State::ValueBare;
        value_empty_ = false;
      }
      return;
    case State::ValueDouble:
    case State::ValueSingle:
      // The other kind of quote is ordinary content, as in title="it's".
      if (c == (state_ == State::ValueDouble ? '"' : '\'')) {
        state_ = State::InTag;
      } else {
        value_empty_ = false;
      }
      return;
    case State::ValueBare:
      if (IsSpace(c)) {
        state_ = State::InTag;
      } else if (c == '>') {
        EndOfTag();
      } else {
        value_empty_ = false;
      }
      return;
    case State::RCData:
    case State::RawText: {
      std::string_view closing = ClosingTag(static_cast<int>(element_));
      if (text::ASCIILower(c) == closing[match_]) {
        if (++match_ == closing.size()) {
          state_ = State::TagName;
          end_tag_ = true;
          // Drops the "</", leaving "script" for example, and goes on as if TagName had read an
          // end tag; its > then leads back to Text.
          name_.assign(closing.substr(2));
          match_ = 0;
        }
      } else {
        // The only < in a closing tag is its first character, so a failed match can restart only
        // there: in "<</script" the second < sets the count to 1 and the match succeeds.
        match_ = c == '<' ? 1 : 0;
      }
      return;
    }
    case State::Comment:
      if (c == '-') {
        // Counts the dashes in a row and stops at 2, so "--->" ends the comment just as "-->"
        // does.
        match_ = match_ < 2 ? static_cast<uint8_t>(match_ + 1) : uint8_t{2};
      } else if (c == '>' && match_ == 2) {
        state_ = State::Text;
        match_ = 0;
      } else {
        match_ = 0;
      }
      return;
    case State::Declaration:
      if (c == '>') {
        state_ = State::Text;
        match_ = 0;
      } else if (match_ < 2 && c == '-') {
        // Two dashes straight after "<!" open a comment. In <!DOCTYPE html> the D sets the count
        // to 3, and later dashes no longer matter.
        if (++match_ == 2) {
          state_ = State::Comment;
          match_ = 0;
        }
      } else {
        match_ = 3;  // not a comment
      }
      return;
  }
}

// The trusted flag has an effect in Text only; everywhere else a vouched-for value is escaped or
// refused like any other.
base::Status HtmlContext::Insert(std::string_view value, bool trusted, std::string& out) {
  switch (state_) {
    case State::Text:
      if (trusted) {
        out += value;
        // Vouched-for markup may open tags or elements, so the state has to follow it. An escaped
        // value contains no < and leaves the state at Text.
        Advance(value);
      } else {
        out += text::HTMLEscape(value);
      }
      return base::Ok();
    case State::RCData:
    // With < and > escaped, a value can't write the start of a closing tag or the end of a
    // comment.
    case State::Comment: out += text::HTMLEscape(value); return base::Ok();
    // Browsers don't decode character references in these elements, so HTML escaping would change
    // the value's meaning there.
    case State::RawText: return base::Fail("cannot insert a value into a script or style element");
    case State::Declaration: return base::Fail("cannot insert a value into a markup declaration");
    case State::TagOpen:
    case State::TagName:
    case State::InTag:
    case State::AttrName:
    case State::AfterAttrName: return base::Fail("cannot insert a value inside a tag, only into an attribute value");
    case State::BeforeValue:
      // No quote came after the =, so the value counts as unquoted and needs the wider escaping of
      // AppendBare.
      state_ = State::ValueBare;
      value_empty_ = true;
      break;
    case State::ValueDouble:
    case State::ValueSingle:
    case State::ValueBare: break;
  }
  // Browsers decode references in an attribute before running it as script or style, so escaping
  // would not keep the value from being read as code.
  if (attr_ == Attr::Script || attr_ == Attr::Style) {
    return base::Fail("cannot insert a value into an event handler or style attribute");
  }
  // The value is replaced, not refused, so rendering continues, and the replacement is escaped
  // like any other value.
  if (attr_ == Attr::Url && value_empty_ && !SafeUrl(value)) value = kBlockedUrl;
  if (state_ == State::ValueBare) {
    AppendBare(out, value);
  } else {
    out += text::HTMLEscape(value);
  }
  // An empty value leaves the attribute at its start, so the next one inserted still has its
  // scheme checked.
  if (!value.empty()) value_empty_ = false;
  return base::Ok();
}

}  // namespace vaxo::platform::tmpl::internal
