// Contextual escaping for Mode::HTML: a small HTML tokenizer that follows the markup as it is written,
// so that each inserted value can be escaped for the place where it lands. Internal to this package;
// docs/templates.md says what each place gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::tmpl::internal {

class HtmlContext {
 public:
  // Follows markup written to the output (template text, or a trusted value inserted as markup).
  void Advance(std::string_view markup);

  // Appends `value` to `out` escaped for the current place and follows what it wrote. `trusted` markup
  // is written unescaped where element text is expected. Fails with a message (no position) where no
  // value may go: inside a tag or attribute name, a script, a style sheet, an event handler or style
  // attribute, or a markup declaration.
  base::Status Insert(std::string_view value, bool trusted, std::string& out);

  enum class State : uint8_t {
    Text,          // element text
    RCData,        // text of <title> or <textarea>: no tags, entities apply
    RawText,       // body of <script> or <style>
    Comment,       // <!-- ... -->
    Declaration,   // <!DOCTYPE ...>, <?...>, or another markup declaration
    TagOpen,       // just after "<" or "</"
    TagName,
    InTag,         // between attributes
    AttrName,
    AfterAttrName,
    BeforeValue,   // after "="
    ValueDouble,   // "..."
    ValueSingle,   // '...'
    ValueBare,     // unquoted value
  };
  State state() const { return state_; }

 private:
  enum class Attr : uint8_t { Plain, Url, Script, Style };
  enum class Element : uint8_t { Other, Script, Style, Title, Textarea };

  void Step(char c);
  void EndOfTag();
  void AttributeNamed();
  void TagNamed();

  State state_ = State::Text;
  Attr attr_ = Attr::Plain;
  Element element_ = Element::Other;  // the element whose tag is open, or whose raw text runs
  bool end_tag_ = false;
  bool value_empty_ = true;           // nothing written yet in the current attribute value
  std::string name_;                  // tag or attribute name being read (lower case, bounded)
  uint8_t match_ = 0;                 // characters matched of "-->" or of the closing tag
};

}  // namespace vaxo::platform::tmpl::internal
