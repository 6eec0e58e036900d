/*
 * Sorts a value into literal, template or expression once, then evaluates it as often as asked.
 * NewComputedValue parses or compiles the text up front, so syntax errors appear when the value is
 * made and Eval only runs the prepared form. The typed evaluations hand Eval's result to the
 * lenient conversions; all integer widths go through toInt or toUint in 64 bits and are narrowed
 * last.
 */
#include "value/value.h"

#include <cmath>
#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"

namespace vaxo::value {

namespace expr = platform::expr;
namespace json = platform::json;
namespace text = platform::text;
namespace tmpl = platform::tmpl;
using base::Kind;
using base::Value;

namespace {

// The Go-syntax form of a value that the conversion errors show: texts quoted, lists and maps spelled
// out with their element types.
void appendGoSyntax(std::string& out, const Value& v) {
  // Nested lists and maps recurse, so a list of the texts a and b shows as []interface {}{"a",
  // "b"}, and an empty one as []interface {}{}.
  switch (v.kind()) {
    case Kind::Null: out += "<nil>"; return;
    case Kind::String: text::AppendQuote(out, v.AsString()); return;
    case Kind::List: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& item : *v.IfList()) {
        if (!first) out += ", ";
        first = false;
        appendGoSyntax(out, item);
      }
      out += "}";
      return;
    }
    case Kind::Map: {
      out += "map[string]interface {}{";
      bool first = true;
      for (const auto& [k, item] : *v.IfMap()) {
        if (!first) out += ", ";
        first = false;
        text::AppendQuote(out, k);
        out += ":";
        appendGoSyntax(out, item);
      }
      out += "}";
      return;
    }
    default: out += text::FormatValue(v); return;
  }
}

// `target` is the type the caller asked for, so a failed int8 evaluation names int8 although the
// work is done in 64 bits.
base::Error castError(const Value& v, std::string_view target) {
  std::string shown;
  appendGoSyntax(shown, v);
  return base::Error(fmt::format("unable to cast {} of type {} to {}", shown, text::TypeName(v), target));
}

const base::Error kNegative("unable to cast negative value");

// A text's integer value as the lenient conversion reads it: a zero fraction ("3.0", "3.") is dropped,
// then the base comes from the prefix.
base::Result<int64_t> parseIntText(const std::string& s) {
  std::string_view t = s;
  // For "3." the search starts at the end of the text and finds nothing, so the dot is cut as for
  // "3.0". "3.50" has a 5 after the dot and stays whole for ParseInt to judge.
  if (auto dot = t.rfind('.'); dot != std::string_view::npos && t.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    t = t.substr(0, dot);
  }
  return text::ParseInt(t, 0, 64);
}

// The conversion to a signed 64-bit integer, whose result narrower types wrap.
base::Result<int64_t> toInt(const Value& v, std::string_view target) {
  switch (v.kind()) {
    case Kind::Null: return 0;
    case Kind::Bool: return v.AsBool() ? 1 : 0;
    case Kind::Int: return v.AsInt();
    // Values above the signed maximum wrap: 18446744073709551615 becomes -1. toUint returns
    // unsigned values before it would call this function, so only signed targets see the wrap.
    case Kind::Uint: return static_cast<int64_t>(v.AsUint());
    case Kind::Float: {
      double f = v.AsFloat();
      // As a double this limit is exactly 2^63, one more than the largest int64_t, hence ">=".
      // Casting a NaN or an out-of-range double to an integer is undefined, so the test must
      // precede the cast.
      if (!std::isfinite(f) || std::fabs(f) >= 9.223372036854775807e18) return std::unexpected(castError(v, target));
      return static_cast<int64_t>(std::trunc(f));
    }
    case Kind::String: {
      auto n = parseIntText(v.AsString());
      if (!n) return std::unexpected(castError(v, target));
      return *n;
    }
    default: return std::unexpected(castError(v, target));
  }
}

base::Result<uint64_t> toUint(const Value& v, std::string_view target) {
  // Unsigned values leave here untouched; going through toInt would turn the upper half of the
  // range negative and have it refused.
  if (v.IsUint()) return v.AsUint();
  if (v.IsFloat()) {
    double f = v.AsFloat();
    // Tested before cutting, so -0.5 is refused instead of becoming 0. Negative infinity also ends
    // here, while NaN and positive infinity fail the next test.
    if (f < 0) return std::unexpected(kNegative);
    if (!std::isfinite(f) || f >= 1.8446744073709551615e19) return std::unexpected(castError(v, target));
    return static_cast<uint64_t>(std::trunc(f));
  }
  // A text with a minus sign skips this, so that "-1" is read by toInt and gets the negative-value
  // error below. A text ParseUint refuses also goes on to toInt, which can drop a zero fraction.
  if (v.IsString() && !v.AsString().empty() && v.AsString()[0] != '-') {
    // Beyond the signed range a plain decimal still reads.
    if (auto u = text::ParseUint(v.AsString(), 0, 64)) return *u;
  }
  auto n = toInt(v, target);
  if (!n) return std::unexpected(n.error());
  if (*n < 0) return std::unexpected(kNegative);
  return static_cast<uint64_t>(*n);
}

// The range check is for 64 bits only; the cast then keeps the low bits, so 300 as int8_t gives 44
// and 200 gives -56.
template <typename T>
base::Result<T> narrowInt(const base::Result<Value>& r, std::string_view target) {
  if (!r) return std::unexpected(r.error());
  auto n = toInt(*r, target);
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

// Negative values are refused in toUint before the cast, so only large ones wrap: 256 as uint8_t
// gives 0.
template <typename T>
base::Result<T> narrowUint(const base::Result<Value>& r, std::string_view target) {
  if (!r) return std::unexpected(r.error());
  auto n = toUint(*r, target);
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

// When evaluation failed, `convert` is not called and the original error goes through. T must be
// spelled out by the caller, as it cannot be deduced from the arguments.
template <typename T, typename F>
base::Result<T> then(const base::Result<Value>& r, F convert) {
  if (!r) return std::unexpected(r.error());
  return convert(*r);
}

}  // namespace

base::Result<std::string> ToString(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return std::string();
    case Kind::String: return v.AsString();
    case Kind::Bool: return std::string(v.AsBool() ? "true" : "false");
    case Kind::Int: return std::to_string(v.AsInt());
    case Kind::Uint: return std::to_string(v.AsUint());
    case Kind::Float: return text::FormatFloatPlain(v.AsFloat());
    // The bytes are copied one for one, with no check that they form valid text.
    case Kind::Bytes: return std::string(v.IfBytes()->begin(), v.IfBytes()->end());
    default: return std::unexpected(castError(v, "string"));
  }
}

base::Result<bool> ToBool(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Uint: return v.AsUint() != 0;
    // NaN compares unequal to 0 and so counts as true.
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::Duration: return v.AsDuration().ns != 0;
    // A text that is no Boolean word gives ParseBool's own error, not the cast error of the
    // default case.
    case Kind::String: return text::ParseBool(v.AsString());
    default: return std::unexpected(castError(v, "bool"));
  }
}

base::Result<double> ToFloat64(const Value& v) {
  auto f = text::ToFloat(v);
  // ToFloat's own error is dropped for one that shows the value and the target type.
  if (!f) return std::unexpected(castError(v, "float64"));
  return *f;
}

base::Result<int64_t> ToInt64(const Value& v) { return toInt(v, "int64"); }
base::Result<uint64_t> ToUint64(const Value& v) { return toUint(v, "uint64"); }

base::Result<std::string> ToJSON(const Value& v) {
  Value object = v;
  if (v.IsString()) {
    auto doc = json::Decode(v.AsString());
    if (!doc) return std::unexpected(doc.error());
    object = std::move(*doc);
  }
  // Tested after decoding, so a text holding a JSON list parses but is refused here, and the error
  // shows the decoded list rather than the text.
  if (!object.IsMap()) return std::unexpected(castError(v, "map[string]interface {}"));
  return json::Encode(object);
}

base::Result<ComputedValue> NewComputedValue(const Value& v, tmpl::FuncMap funcs) {
  ComputedValue cv;
  // Numbers, lists, null and other non-texts are kept as they are, with no trimming or prefix
  // test.
  if (!v.IsString()) {
    cv.value_ = v;
    return cv;
  }
  std::string_view s = text::TrimSpace(v.AsString());
  // The text is already trimmed here, so blanks in front do not hide a prefix.
  if (s.starts_with(kTemplatePrefix) || s.find("{{") != std::string_view::npos ||
      s.find("}}") != std::string_view::npos) {
    if (s.starts_with(kTemplatePrefix)) s.remove_prefix(kTemplatePrefix.size());
    tmpl::Options options;
    options.functions = std::move(funcs);
    auto t = tmpl::Parse("value", s, options);
    if (!t) return base::Fail(base::Error("template error: " + t.error().Text(), t.error()));
    // The source text is kept beside the parsed template because Data returns it and Eval's errors
    // quote it.
    cv.value_ = Value(s);
    cv.isComputed_ = true;
    cv.isTemplate_ = true;
    cv.valueTemplate_ = std::move(*t);
    return cv;
  }
  if (s.starts_with(kExprPrefix)) {
    s.remove_prefix(kExprPrefix.size());
    expr::Options options;
    options.allow_undefined = true;
    auto p = expr::Compile(s, options);
    if (!p) return base::Fail(base::Error("expression error: " + p.error().Text(), p.error()));
    cv.value_ = Value(s);
    cv.isComputed_ = true;
    // isTemplate_ stays false: computed but not a template is how Eval recognizes an expression.
    cv.valueExpr_ = std::move(*p);
    return cv;
  }
  cv.value_ = Value(s);
  return cv;
}

base::Result<Value> ComputedValue::Eval(const Value& env) const {
  if (!isComputed_) return value_;
  if (isTemplate_) {
    // bindings_ is empty until WithTemplateFuncs is called; the functions given at creation went
    // to Parse.
    auto out = valueTemplate_.Execute(env, bindings_);
    if (!out) {
      return base::Fail(base::Error(
          fmt::format("template evaluation error: {}: {}", text::FormatValue(value_), out.error().Text()),
          out.error()));
    }
    // The result is a text even when it looks like a number, so output of " 42\n" becomes "42" and
    // EvalInt64 then parses that text.
    return Value(text::TrimSpace(*out));
  }
  // Gives `names` something to point at when `env` is not a map. It is const and its
  // initialization is thread-safe, so concurrent evaluations can share it.
  static const base::ValueMap kNoNames;
  const base::ValueMap* names = env.IsMap() ? env.IfMap() : &kNoNames;
  auto r = valueExpr_.Run(*names);
  if (!r) {
    return base::Fail(base::Error(
        fmt::format("expression evaluation error: {}: {}", text::FormatValue(value_), r.error().Text()), r.error()));
  }
  return r;
}

ComputedValue& ComputedValue::WithTemplateFuncs(tmpl::FuncMap funcs) {
  // Replaces the earlier bindings as a whole; functions from a previous call are not merged in.
  if (isTemplate_) bindings_ = std::move(funcs);
  return *this;
}

base::Result<std::string> ComputedValue::EvalString(const Value& env) const {
  return then<std::string>(Eval(env), ToString);
}
base::Result<bool> ComputedValue::EvalBool(const Value& env) const { return then<bool>(Eval(env), ToBool); }
base::Result<double> ComputedValue::EvalFloat64(const Value& env) const {
  return then<double>(Eval(env), ToFloat64);
}
base::Result<float> ComputedValue::EvalFloat32(const Value& env) const {
  // Goes through the double conversion, so a value that cannot be converted is reported as a
  // failed cast to float64.
  auto f = EvalFloat64(env);
  if (!f) return std::unexpected(f.error());
  return static_cast<float>(*f);
}
base::Result<int8_t> ComputedValue::EvalInt8(const Value& env) const { return narrowInt<int8_t>(Eval(env), "int8"); }
base::Result<int16_t> ComputedValue::EvalInt16(const Value& env) const {
  return narrowInt<int16_t>(Eval(env), "int16");
}
base::Result<int32_t> ComputedValue::EvalInt32(const Value& env) const {
  return narrowInt<int32_t>(Eval(env), "int32");
}
base::Result<int64_t> ComputedValue::EvalInt64(const Value& env) const {
  return narrowInt<int64_t>(Eval(env), "int64");
}
base::Result<uint8_t> ComputedValue::EvalUint8(const Value& env) const {
  return narrowUint<uint8_t>(Eval(env), "uint8");
}
base::Result<uint16_t> ComputedValue::EvalUint16(const Value& env) const {
  return narrowUint<uint16_t>(Eval(env), "uint16");
}
base::Result<uint32_t> ComputedValue::EvalUint32(const Value& env) const {
  return narrowUint<uint32_t>(Eval(env), "uint32");
}
base::Result<uint64_t> ComputedValue::EvalUint64(const Value& env) const {
  return narrowUint<uint64_t>(Eval(env), "uint64");
}
base::Result<std::string> ComputedValue::EvalJSON(const Value& env) const {
  // A template's output arrives as text, so ToJSON decodes it and encodes it again instead of
  // passing it through.
  return then<std::string>(Eval(env), ToJSON);
}

}  // namespace vaxo::value
