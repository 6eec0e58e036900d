/*
 * Checks how text, numbers, maps, templates and expressions evaluate into each typed form. The
 * main test is a table: every row makes a value from its input, evaluates it six times against one
 * environment and compares the outcomes as text, with a failure reduced to a marker. The shorter
 * tests cover what the table leaves out: the wording of evaluation errors, the functions bound to
 * a template, and a value's data and emptiness. No test changes anything another one reads, so
 * they can run in any order.
 */
#include "value/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vaxo::value {
namespace {

using base::Value;
using base::ValueMap;

// What each typed evaluation gives as text ("2.5", "true"), or "ERR" when it fails.
template <typename T>
std::string shown(const base::Result<T>& r) {
  if (!r) return "ERR";
  // The Boolean branch has to come before the last one: std::to_string would take a bool as an int
  // and print 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, double>) {
    // fmt prints the shortest text that reads back as the same double, so 3.0 gives "3" and 1e21
    // gives "1e+21"; std::to_string would print six decimals.
    return fmt::format("{}", *r);
  } else {
    // An 8-bit unsigned result is promoted to int here, so 44 prints as two digits and not as a
    // character.
    return std::to_string(*r);
  }
}

// Rows are filled by position, so the field order is the column order. A row that expects a making
// error stops after `computed` and leaves the other columns empty.
struct Case {
  Value input;
  ValueMap env;
  // The error of NewComputedValue's start when making it fails; then the other columns are not read.
  std::string makeError;
  bool computed = false;
  std::string str, boolean, f64, i64, u8, js;
};

// The two temperatures differ, 21 and 21.5, so a result shows which key was read. The key with
// slashes is no identifier: templates reach it through index and expressions through $env.
const ValueMap kBoiler{{"TargetID", Value("boiler")}, {"temp", Value(21)}, {"/boiler/temp", Value(21.5)}};

TEST(ComputedValue, TableOfFormsAndConversions) {
  // Text and numbers convert by different rules. The number 2.5 is cut to 2, but the text "21.5"
  // has no integer form. The number 300 wraps to 44 in eight bits (300 - 256), while 1e21 is
  // beyond 64 bits and fails.
  const std::vector<Case> cases = {
      // A literal is the trimmed text: a number text converts, a Boolean does not.
      {Value(" 42 "), {}, "", false, "42", "ERR", "42", "42", "42", "ERR"},
      {Value("3.0"), {}, "", false, "3.0", "ERR", "3", "3", "3", "ERR"},
      {Value("true"), {}, "", false, "true", "true", "ERR", "ERR", "ERR", "ERR"},
      {Value("yes"), {}, "", false, "yes", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("-5"), {}, "", false, "-5", "ERR", "-5", "-5", "ERR", "ERR"},
      {Value("1e21"), {}, "", false, "1e21", "ERR", "1e+21", "ERR", "ERR", "ERR"},
      // Values that are not text stay what they are.
      {Value(2.5), {}, "", false, "2.5", "true", "2.5", "2", "2", "ERR"},
      {Value(1e21), {}, "", false, "1000000000000000000000", "true", "1e+21", "ERR", "ERR", "ERR"},
      {Value(false), {}, "", false, "false", "false", "0", "0", "0", "ERR"},
      {Value(), {}, "", false, "", "false", "0", "0", "0", "ERR"},
      {Value(300), {}, "", false, "300", "true", "300", "300", "44", "ERR"},
      // Templates, with and without the prefix; output is trimmed; a missing key prints <no value>.
      {Value("tmpl://{{.TargetID}}"), kBoiler, "", true, "boiler", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("{{.TargetID}}"), kBoiler, "", true, "boiler", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("{{index . \"/boiler/temp\"}}"), kBoiler, "", true, "21.5", "ERR", "21.5", "ERR", "ERR", "ERR"},
      {Value("{{\"   \"}}"), kBoiler, "", true, "", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("{{.nothing}}"), kBoiler, "", true, "<no value>", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("  {{if .TargetID}} 1 {{end}}  "), kBoiler, "", true, "1", "true", "1", "1", "1", "ERR"},
      // The template test comes first: the expression prefix stays in the template's text.
      {Value("expr://{{.temp}}"), kBoiler, "", true, "expr://21", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("expr://{{x}}"), {}, "template error: ", false},
      {Value("{{"), {}, "template error: ", false},
      {Value("}}"), {}, "", true, "}}", "ERR", "ERR", "ERR", "ERR", "ERR"},
      // Expressions; names the environment lacks are nil, and arithmetic on nil fails when run.
      {Value("expr://temp * 2"), kBoiler, "", true, "42", "true", "42", "42", "42", "ERR"},
      {Value("expr://temp * 2"), {}, "", true, "ERR", "ERR", "ERR", "ERR", "ERR", "ERR"},
      {Value("expr://$env[\"/boiler/temp\"] > 20"), kBoiler, "", true, "true", "true", "1", "1", "1", "ERR"},
      {Value("expr://1 +"), {}, "expression error: ", false},
      {Value("expr://missing == nil"), {}, "", true, "true", "true", "1", "1", "1", "ERR"},
      // JSON: a map, or a text holding one object, with sorted keys and <>& escaped.
      {Value("{\"b\": 1, \"a\": \"<x&y>\"}"), {}, "", false, "{\"b\": 1, \"a\": \"<x&y>\"}", "ERR", "ERR", "ERR",
       "ERR", "{\"a\":\"\\u003cx\\u0026y\\u003e\",\"b\":1}"},
      {Value(ValueMap{{"z", Value(true)}, {"k", Value(1.5)}}), {}, "", false, "ERR", "ERR", "ERR", "ERR", "ERR",
       "{\"k\":1.5,\"z\":true}"},
      {Value("[1, 2]"), {}, "", false, "[1, 2]", "ERR", "ERR", "ERR", "ERR", "ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("input {}", c.input.IsString() ? c.input.AsString() : "(not text)"));
    auto cv = NewComputedValue(c.input);
    if (!c.makeError.empty()) {
      ASSERT_FALSE(cv);
      // Only the start is compared, which leaves the wording of the cause after it open.
      EXPECT_TRUE(cv.error().Text().starts_with(c.makeError)) << cv.error().Text();
      continue;
    }
    // An ASSERT that fails leaves the whole test, so the later rows are not run; the EXPECT lines
    // below go on to the next column.
    ASSERT_TRUE(cv) << cv.error().Text();
    EXPECT_EQ(cv->IsComputed(), c.computed);
    // One environment serves all six evaluations of the same value, so a row also shows that
    // evaluating leaves both fit for use again.
    Value env(c.env);
    EXPECT_EQ(shown(cv->EvalString(env)), c.str);
    EXPECT_EQ(shown(cv->EvalBool(env)), c.boolean);
    EXPECT_EQ(shown(cv->EvalFloat64(env)), c.f64);
    EXPECT_EQ(shown(cv->EvalInt64(env)), c.i64);
    EXPECT_EQ(shown(cv->EvalUint8(env)), c.u8);
    EXPECT_EQ(shown(cv->EvalJSON(env)), c.js);
  }
}

TEST(ComputedValue, ErrorTextsNameTheStepAndTheCause) {
  auto bad_bool = NewComputedValue(Value("yes"))->EvalBool(Value());
  EXPECT_EQ(bad_bool.error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // A list is refused as a cast and its error shows the contents and type, while the text above is
  // refused by the Boolean parser.
  auto list = NewComputedValue(Value(base::ValueList{Value(1), Value("a")}))->EvalBool(Value());
  EXPECT_EQ(list.error().Text(), "unable to cast []interface {}{1, \"a\"} of type []interface {} to bool");
  auto nan = NewComputedValue(Value("abc"))->EvalFloat64(Value());
  EXPECT_EQ(nan.error().Text(), "unable to cast \"abc\" of type string to float64");

  // The expression is well formed, so making it succeeds; it fails only when run, because the
  // empty map leaves temp nil. The error quotes the source before the cause.
  auto run = NewComputedValue(Value("expr://temp * 2"))->Eval(Value(ValueMap{}));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Text().starts_with("expression evaluation error: temp * 2: ")) << run.error().Text();

  platform::tmpl::FuncMap fail{{"boom", {0, 0, false, [](std::span<const Value>) -> base::Result<Value> {
                                           return base::Fail("exploded");
                                         }}}};
  // Declaring boom lets the template parse, which puts its failure in Eval(): the text then begins
  // with the step and the template, and still holds the function's own message.
  auto t = NewComputedValue(Value("{{boom}}"), fail);
  ASSERT_TRUE(t) << t.error().Text();
  auto out = t->Eval(Value());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("template evaluation error: {{boom}}: ")) << out.error().Text();
  EXPECT_TRUE(out.error().Contains("exploded"));
}

TEST(ComputedValue, BoundFunctionsReplaceTheFirstBindingOnlyForTemplates) {
  // The inner lambda captures the answer by copy, so each function keeps its text after this call
  // has returned.
  auto fixed = [](std::string answer) {
    return platform::tmpl::Function{0, 0, false, [answer](std::span<const Value>) -> base::Result<Value> {
                                      return Value(answer);
                                    }};
  };
  auto t = NewComputedValue(Value("{{who}}"), {{"who", fixed("first")}});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->EvalString(Value()), "first");
  // Binding the same name again takes effect on the value already made: the next evaluation gives
  // "second".
  t->WithTemplateFuncs({{"who", fixed("second")}});
  EXPECT_EQ(*t->EvalString(Value()), "second");

  // An unknown function is a parse error unless it was declared.
  EXPECT_FALSE(NewComputedValue(Value("{{who}}")));

  auto lit = NewComputedValue(Value("7"));
  // A literal calls no function, so binding one leaves its text as it was.
  lit->WithTemplateFuncs({{"who", fixed("x")}});
  EXPECT_EQ(*lit->EvalString(Value()), "7");
}

TEST(ComputedValue, EmptyAndData) {
  // A value made by default evaluates to an empty text and not to an error.
  ComputedValue none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(*none.EvalString(Value()), "");
  // The spaces around the text are dropped before the prefix is looked for, and Data() gives the
  // source without the prefix.
  auto e = NewComputedValue(Value(" expr://a + 1 "));
  EXPECT_EQ(e->Data(), Value("a + 1"));
  EXPECT_FALSE(e->IsEmpty());
  auto t = NewComputedValue(Value("tmpl://{{.a}}"));
  EXPECT_EQ(t->Data(), Value("{{.a}}"));
}

}  // namespace
}  // namespace vaxo::value
