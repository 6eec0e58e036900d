// Computed values: a value a user types as text that is used as it stands, filled from a template, or
// computed by an expression each time it is needed.
//
//   auto v = value::NewComputedValue(base::Value("expr://temp * 2"));
//   auto f = v->EvalFloat64(base::Value(base::ValueMap{{"temp", 21}}));   // 42
//
// Which of the three forms a text is gets decided once, when the value is made:
//   - a text that starts with "tmpl://" or holds "{{" or "}}" anywhere is a template named "value"
//     (the prefix, when present, is cut off); the template test comes first, so "expr://{{x}}" is a
//     template whose text still starts with the expression prefix;
//   - else a text that starts with "expr://" is an expression, compiled with undefined names allowed
//     (a name the environment lacks evaluates to nil);
//   - else the text, trimmed of white space at both ends, is a literal.
// A value that is not a text is a literal with that very value (a number stays a number).
//
// Eval runs the value against an environment: the template's data, or, when the environment is a map,
// the expression's names. The typed evaluations convert the result leniently (see each one).
//
// Thread safety: a ComputedValue is read-only after it is made, except WithTemplateFuncs. Several
// threads may evaluate one value at once; binding functions must not overlap an evaluation of the same
// value, so a caller that evaluates from several threads binds and evaluates under one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/expr/expr.h"
#include "platform/tmpl/tmpl.h"

namespace vaxo::value {

namespace base = platform::base;

inline constexpr std::string_view kTemplatePrefix = "tmpl://";
inline constexpr std::string_view kExprPrefix = "expr://";

class ComputedValue;

// Makes a computed value from `v`. `funcs` are the template functions a template may call, with their
// first bindings. Errors: "template error: <parser's error>" and "expression error: <compiler's
// error>".
base::Result<ComputedValue> NewComputedValue(const base::Value& v, platform::tmpl::FuncMap funcs = {});

class ComputedValue {
 public:
  // A value made from nothing: a null literal (IsEmpty true).
  ComputedValue() = default;

  // Evaluates the value. An expression runs with `env`'s entries as its names (no names when `env` is
  // not a map); errors read "expression evaluation error: <expression>: <cause>". A template executes
  // with `env` as its data and gives its output trimmed of white space at both ends; errors read
  // "template evaluation error: <template>: <cause>". A literal gives its value.
  base::Result<base::Value> Eval(const base::Value& env) const;

  // Eval, then a lenient conversion. An error of Eval is passed on unchanged.
  // Text: texts unchanged, Booleans "true"/"false", numbers in plain decimal without exponent or
  // trailing zeros (2.5, 100), nil the empty text; anything else fails.
  base::Result<std::string> EvalString(const base::Value& env) const;
  // Booleans; nil false; numbers "not zero"; the twelve Boolean words (1 t T TRUE true True and
  // 0 f F FALSE false False); anything else fails.
  base::Result<bool> EvalBool(const base::Value& env) const;
  // Numbers of any width; true 1 and false 0; nil 0; texts in decimal or exponent form.
  base::Result<double> EvalFloat64(const base::Value& env) const;
  base::Result<float> EvalFloat32(const base::Value& env) const;
  // Numbers (floats cut toward zero, wider values wrap), integer texts (decimal, or with a 0x, 0o, 0b or
  // 0 prefix; a zero fraction such as "3.0" allowed), Booleans 1 and 0, nil 0. The unsigned ones refuse
  // negative values.
  base::Result<int64_t> EvalInt(const base::Value& env) const { return EvalInt64(env); }
  base::Result<int8_t> EvalInt8(const base::Value& env) const;
  base::Result<int16_t> EvalInt16(const base::Value& env) const;
  base::Result<int32_t> EvalInt32(const base::Value& env) const;
  base::Result<int64_t> EvalInt64(const base::Value& env) const;
  base::Result<uint64_t> EvalUint(const base::Value& env) const { return EvalUint64(env); }
  base::Result<uint8_t> EvalUint8(const base::Value& env) const;
  base::Result<uint16_t> EvalUint16(const base::Value& env) const;
  base::Result<uint32_t> EvalUint32(const base::Value& env) const;
  base::Result<uint64_t> EvalUint64(const base::Value& env) const;
  // A map, or a text holding one JSON object, as compact JSON with sorted keys and <, > and & escaped
  // as \u003c, \u003e and \u0026; anything else fails.
  base::Result<std::string> EvalJSON(const base::Value& env) const;

  // Binds `funcs` for the later evaluations of a template (names the template was not made with are
  // ignored); does nothing for a literal or an expression. Returns this value.
  ComputedValue& WithTemplateFuncs(platform::tmpl::FuncMap funcs);

  // The literal value, or the template's or expression's text without its prefix.
  const base::Value& Data() const { return value_; }
  bool IsComputed() const { return isComputed_; }
  // True for a value made from nothing (null).
  bool IsEmpty() const { return value_.IsNull(); }

 private:
  friend base::Result<ComputedValue> NewComputedValue(const base::Value& v, platform::tmpl::FuncMap funcs);

  base::Value value_;
  bool isComputed_ = false;
  bool isTemplate_ = false;
  platform::tmpl::Template valueTemplate_;
  platform::tmpl::FuncMap bindings_;
  platform::expr::Program valueExpr_;
};

// The lenient conversions on their own, as the typed evaluations apply them.
base::Result<std::string> ToString(const base::Value& v);
base::Result<bool> ToBool(const base::Value& v);
base::Result<double> ToFloat64(const base::Value& v);
base::Result<int64_t> ToInt64(const base::Value& v);
base::Result<uint64_t> ToUint64(const base::Value& v);
base::Result<std::string> ToJSON(const base::Value& v);

}  // namespace vaxo::value
