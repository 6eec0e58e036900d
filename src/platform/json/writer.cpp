/*
 * Builds JSON text straight into a caller's string, with no tree in between. Values pass through
 * BeforeValue and member names through BeforeKey, which check the call order against a stack of
 * open containers and write the commas and line breaks. The first failure is kept in error_, and
 * later calls then write nothing. Raw and Any replay their input through the same steps, so they
 * follow the same layout. Finish comes last: it reports the kept error and cuts the string back to
 * its starting length.
 */
#include "platform/json/writer.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace vaxo::platform::json {
namespace {

// Nesting deeper than this in a dynamic value is refused; it also stops a list or map that contains
// itself from recursing without end.
constexpr int kMaxValueDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends a string literal taken verbatim from valid JSON text, applying the writer's escaping of
// "<", ">", "&" and of U+2028/U+2029 (bytes E2 80 A8 / E2 80 A9), which may appear unescaped there.
void AppendLiteralString(std::string* out, std::string_view lit, bool escape_html) {
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
    } else if (c == '\xE2' && i + 2 < lit.size() && lit[i + 1] == '\x80' &&
               (lit[i + 2] == '\xA8' || lit[i + 2] == '\xA9')) {
      out->append(lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      // Skips the two trailing bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out->push_back(c);
    }
  }
}

// End of the string literal that starts with the quote at text[i] (index just past its closing quote).
size_t StringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Passes over the escaped character, so \" does not end the string: for "a\"b" with i = 0
      // the result is 6.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

// The rollback in Finish goes by length alone, so nothing but the writer should change the string
// until then.
Writer::Writer(std::string* out, WriteOptions options)
    : out_(out), options_(std::move(options)), start_size_(out->size()) {}

void Writer::Fail(std::string text) {
  // A later failure does not replace the first, so Finish reports the earliest broken rule.
  if (!error_) error_.emplace(std::move(text));
}

void Writer::NewLine(size_t depth) {
  out_->push_back('\n');
  out_->append(options_.prefix);
  for (size_t i = 0; i < depth; ++i) out_->append(options_.indent);
}

bool Writer::BeforeValue() {
  if (error_) return false;
  if (stack_.empty()) {
    if (have_root_) {
      Fail("json: more than one top-level value");
      return false;
    }
    have_root_ = true;
    return true;
  }
  // Inside an object BeforeKey has already written the comma and line break, so the value only
  // uses up the pending key.
  if (stack_.back() == Frame::Object) {
    if (!after_key_) {
      Fail("json: object member written without a key");
      return false;
    }
    after_key_ = false;
    return true;
  }
  if (!first_in_container_) out_->push_back(',');
  // The open array is already on the stack, so the stack size is the element's depth: 1 for items
  // of a top-level array.
  if (!options_.indent.empty()) NewLine(stack_.size());
  first_in_container_ = false;
  return true;
}

// Leaves after_key_ alone; AfterKey sets it once the name is written, which makes a second name in
// a row fail here.
bool Writer::BeforeKey() {
  if (error_) return false;
  if (stack_.empty() || stack_.back() != Frame::Object || after_key_) {
    Fail("json: key written outside an object or twice");
    return false;
  }
  if (!first_in_container_) out_->push_back(',');
  if (!options_.indent.empty()) NewLine(stack_.size());
  first_in_container_ = false;
  return true;
}

void Writer::AfterKey() {
  out_->push_back(':');
  if (!options_.indent.empty()) out_->push_back(' ');
  after_key_ = true;
}

void Writer::KeyLiteral(std::string_view quoted) {
  if (!BeforeKey()) return;
  AppendLiteralString(out_, quoted, options_.escape_html);
  AfterKey();
}

Writer& Writer::Key(std::string_view key) {
  if (!BeforeKey()) return *this;
  AppendQuoted(out_, key, options_.escape_html);
  AfterKey();
  return *this;
}

Writer& Writer::BeginObject() {
  // Must run before the push, because it checks and indents the new value by the container around
  // it.
  if (!BeforeValue()) return *this;
  out_->push_back('{');
  stack_.push_back(Frame::Object);
  first_in_container_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_->push_back('[');
  stack_.push_back(Frame::Array);
  first_in_container_ = true;
  return *this;
}

Writer& Writer::EndObject() {
  if (error_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Object || after_key_) {
    Fail("json: object closed where none is open or a key has no value");
    return *this;
  }
  stack_.pop_back();
  // The frame is popped first so that the closing brace lines up with the parent's level; with no
  // elements the line break is skipped.
  if (!first_in_container_ && !options_.indent.empty()) NewLine(stack_.size());
  out_->push_back('}');
  // One flag serves all levels: the container just closed is itself an element of its parent, so
  // the parent is past its first element.
  first_in_container_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  if (error_) return *this;
  // A pending key needs no test here, because it can exist only while an object is innermost.
  if (stack_.empty() || stack_.back() != Frame::Array) {
    Fail("json: array closed where none is open");
    return *this;
  }
  stack_.pop_back();
  if (!first_in_container_ && !options_.indent.empty()) NewLine(stack_.size());
  out_->push_back(']');
  first_in_container_ = false;
  return *this;
}

void Writer::Literal(std::string_view text) {
  if (BeforeValue()) out_->append(text);
}

Writer& Writer::Null() {
  Literal("null");
  return *this;
}

Writer& Writer::Bool(bool b) {
  Literal(b ? "true" : "false");
  return *this;
}

Writer& Writer::Int(int64_t i) {
  if (!BeforeValue()) return *this;
  // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run out
  // of room and ec can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_->append(buf, end);
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  if (!BeforeValue()) return *this;
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out_->append(buf, end);
  return *this;
}

Writer& Writer::Float(double f) {
  if (!BeforeValue()) return *this;
  // A failed AppendFloat has appended nothing; FormatFloat runs again just to supply the message.
  if (!AppendFloat(out_, f)) Fail(FormatFloat(f).error().Text());
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!BeforeValue()) return *this;
  AppendQuoted(out_, s, options_.escape_html);
  return *this;
}

Writer& Writer::Time(const base::Time& t) {
  if (!BeforeValue()) return *this;
  out_->push_back('"');
  if (!AppendTime(out_, t)) {
    // The opening quote is already in the string at this point; Finish removes it with the rest.
    Fail("json: time year outside of range [0,9999]");
    return *this;
  }
  out_->push_back('"');
  return *this;
}

Writer& Writer::Base64(const base::Bytes& b) {
  if (!BeforeValue()) return *this;
  out_->push_back('"');
  AppendBase64(out_, b.data(), b.size());
  out_->push_back('"');
  return *this;
}

Writer& Writer::Put(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Writer& Writer::Raw(std::string_view json) {
  if (error_) return *this;
  // The whole text is checked before anything is written, which lets EmitValidated scan it without
  // syntax checks of its own.
  if (!nlohmann::json::accept(json)) {
    Fail("json: invalid raw JSON value");
    return *this;
  }
  EmitValidated(json);
  return *this;
}

void Writer::EmitValidated(std::string_view text) {
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // a byte order mark the parser accepts
  while (i < text.size() && !error_) {
    char c = text[i];
    // The source's separators are dropped because the Begin, Key and value steps write their own.
    if (IsSpace(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == '{') {
      BeginObject(), ++i;
    } else if (c == '}') {
      EndObject(), ++i;
    } else if (c == '[') {
      BeginArray(), ++i;
    } else if (c == ']') {
      EndArray(), ++i;
    } else if (c == '"') {
      size_t end = StringEnd(text, i);
      std::string_view lit = text.substr(i, end - i);
      // A string is a member name exactly when an object is innermost and no name is waiting for
      // its value.
      if (!stack_.empty() && stack_.back() == Frame::Object && !after_key_) {
        KeyLiteral(lit);
      } else if (BeforeValue()) {
        AppendLiteralString(out_, lit, options_.escape_html);
      }
      i = end;
    } else {
      size_t end = i;
      // Numbers, true, false and null are copied as spelled, so 1.50 stays 1.50. The first
      // character is not a stop character, so the scan moves forward.
      while (end < text.size() && !IsSpace(text[end]) && text[end] != ',' && text[end] != ']' &&
             text[end] != '}') {
        ++end;
      }
      Literal(text.substr(i, end - i));
      i = end;
    }
  }
}

bool Writer::IsEmpty(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::Null: return true;
    case base::Kind::Bool: return !v.AsBool();
    case base::Kind::Int: return v.AsInt() == 0;
    case base::Kind::Uint: return v.AsUint() == 0;
    // -0 equals 0 and counts as empty; NaN does not, so it is still written and records its error.
    case base::Kind::Float: return v.AsFloat() == 0;
    case base::Kind::String: return v.AsString().empty();
    case base::Kind::Bytes: return v.IfBytes()->empty();
    case base::Kind::Time: return false;
    case base::Kind::Duration: return v.AsDuration().ns == 0;
    case base::Kind::List: return v.IfList()->empty();
    case base::Kind::Map: return v.IfMap()->empty();
  }
  return false;
}

Writer& Writer::Any(const base::Value& v) {
  AnyAt(v, 0);
  return *this;
}

void Writer::AnyAt(const base::Value& v, int depth) {
  if (error_) return;
  switch (v.kind()) {
    case base::Kind::Null: Null(); return;
    case base::Kind::Bool: Bool(v.AsBool()); return;
    case base::Kind::Int: Int(v.AsInt()); return;
    case base::Kind::Uint: Uint(v.AsUint()); return;
    case base::Kind::Float: Float(v.AsFloat()); return;
    case base::Kind::String: String(v.AsString()); return;
    case base::Kind::Bytes: Base64(*v.IfBytes()); return;
    case base::Kind::Time: Time(v.AsTime()); return;
    case base::Kind::Duration: Nanos(v.AsDuration()); return;
    case base::Kind::List:
    case base::Kind::Map: break;
  }
  // Scalars have returned above, so the limit counts containers only: depths 0 to 999 pass, and
  // the 1001st nested list or map fails.
  if (depth >= kMaxValueDepth) {
    Fail("json: unsupported value: nested more than 1000 levels deep or containing itself");
    return;
  }
  if (const auto* list = v.IfList()) {
    BeginArray();
    for (const auto& item : *list) AnyAt(item, depth + 1);
    EndArray();
    return;
  }
  BeginObject();
  for (const auto& [key, item] : *v.IfMap()) {
    Key(key);
    AnyAt(item, depth + 1);
  }
  EndObject();
}

base::Status Writer::Finish() {
  if (!error_ && !stack_.empty()) Fail("json: unclosed object or array");
  if (!error_ && after_key_) Fail("json: key without a value");
  if (!error_ && !have_root_) Fail("json: no value written");
  if (error_) {
    // Also drops text that was correct before the failure, so the caller sees all of the document
    // or none.
    out_->resize(start_size_);
    return base::Fail(*error_);
  }
  // Added on each successful call, so call Finish once per writer.
  if (options_.trailing_newline) out_->push_back('\n');
  return base::Ok();
}

}  // namespace vaxo::platform::json
