/*
 * Exercises the expression language from text to result through Compile, Run and DryRun. Most
 * tests feed tables of texts to RunTable, which compiles each one with shared options, runs it
 * against the names of TestEnv and compares either the value or the exact error text. The
 * remaining tests cover what a table of runs can't: compile errors, limits, errors passed up
 * unchanged, argument checks and dry-run reports. Error texts are compared word for word, columns
 * included, so rewording a message means changing the tables too.
 */
#include "platform/expr/expr.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::expr {
namespace {

using base::ValueList;

// Same kind and same contents; NaN equals NaN here so that tables can expect it.
bool Same(const Value& a, const Value& b) {
  if (a.IsFloat() && b.IsFloat() && std::isnan(a.AsFloat()) && std::isnan(b.AsFloat())) return true;
  return a == b;
}

// Adds the kind to numbers, because 3 and 3.0 are different results here and a failure message has
// to tell them apart. Kinds without a case of their own, such as lists and maps, show only the
// kind's name.
std::string Show(const Value& v) {
  switch (v.kind()) {
    case base::Kind::Null: return "nil";
    case base::Kind::Bool: return v.AsBool() ? "true" : "false";
    case base::Kind::Int: return std::to_string(v.AsInt()) + " (int64)";
    case base::Kind::Float: return std::to_string(v.AsFloat()) + " (float64)";
    case base::Kind::String: return "\"" + v.AsString() + "\"";
    default: return std::string(base::KindName(v.kind()));
  }
}

// The tables depend on what is absent as much as on what is present: there is no top-level x, so x
// evaluates to nil, while none exists and holds nil. The x inside m.inner doesn't count as a name.
// big is the largest uint64, beyond the int64 range, and /boiler/temp can't be written as an
// identifier, so it is reached through $env[...].
ValueMap TestEnv() {
  ValueMap inner{{"x", Value(1)}};
  return ValueMap{
      {"a", Value(3)},
      {"b", Value(2.5)},
      {"s", Value("abc")},
      {"t", Value(true)},
      {"none", Value()},
      {"big", Value(uint64_t{18446744073709551615u})},
      {"list", Value(ValueList{Value(1), Value(2), Value(3)})},
      {"m", Value(ValueMap{{"k", Value(5)}, {"inner", Value(inner)}})},
      {"/boiler/temp", Value(21)},
      {"temp", Value(21)},
      {"setpoint", Value(45.0)},
      {"value", Value(25.5)},
  };
}

// The transform engine's metric(node, name) over a small cache of newest values.
Function MetricFunction(std::map<std::string, Value> cache) {
  // The lambda captures the cache by value, so it stays valid after this factory returns and in
  // every copy of the Function. It may read args[0] and args[1] as strings without testing them,
  // because count and types are checked against the parameter list before the call.
  return Function{"metric", {Type::String, Type::String}, false, [cache](std::span<const Value> args) -> Result<Value> {
                    auto it = cache.find(args[0].AsString() + "/" + args[1].AsString());
                    if (it == cache.end()) return base::Fail("metric not found");
                    return it->second;
                  }};
}

// Options shared by the run-time tables. With allow_undefined set, a text such as x * 2 compiles
// and fails only when it runs, which is what rows with an error expect. The cache values are
// chosen to give the results in the table of profile expressions.
Options Undefined() {
  Options o;
  o.allow_undefined = true;
  o.functions.push_back(MetricFunction({
      {"vSensor/x", Value(1500.0)},
      {"vSensor/co2_ppm", Value(1000.0)},
      {"vSensor/bme680_temp_c", Value(24.0)},
      {"vSensor/bme680_humidity", Value(40.0)},
      {"vSensor/vibration_mps2", Value(2.0)},
      {"vSensor/noise_db", Value(50.0)},
      {"vSensor/power_watts", Value(4200.0)},
      {"vSensor/a", Value(3.0)},
      {"sensor1/temp", Value(25.0)},
  }));
  return o;
}

// One table row. When error is set the run must fail with exactly that text and want is ignored;
// when it is null the run must succeed with want.
struct Case {
  const char* text;
  Value want;
  const char* error = nullptr;
};

// Each text has to compile, so an expected error in a row is always one of the run, and compile
// errors need their own test. A failed ASSERT returns from this helper and skips the rest of the
// table, while a failed EXPECT goes on with the next row.
void RunTable(const std::vector<Case>& cases, const Options& options) {
  ValueMap env = TestEnv();
  for (const auto& c : cases) {
    // Adds the expression to failure messages, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.text);
    auto p = Compile(c.text, options);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto got = p->Run(env);
    if (c.error) {
      // The streamed message is evaluated only when the assertion fails, that is when got holds a
      // value, so the dereference is valid.
      ASSERT_FALSE(got.has_value()) << "got " << Show(*got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(Same(*got, c.want)) << "got " << Show(*got) << ", want " << Show(c.want);
    }
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Division and ** give floats even for whole operands, so 6 / 3 is 2.0, while + - * and % keep
// integers. An integer result that leaves the int64 range becomes a float instead of wrapping:
// 9223372036854775807 + 1 gives 9223372036854775808.0. Dividing by zero gives an infinity or NaN,
// but the integer remainder 5 % 0 is an error.
TEST(ExprTest, ArithmeticAndPrecedence) {
  // A prefix minus binds looser than **, so -2 ** 2 is -(2 ** 2) = -4.0, and ** groups to the
  // right, so 2 ** 3 ** 2 is 2 ** 9 = 512.0. The remainder takes the sign of its left side: -7 % 3
  // is -1. The expected degree sign is split from the C that follows, because a C++ hex escape
  // would take the C as another digit.
  RunTable(
      {
          {"1 + 2", Value(3)},
          {"1 + 2 * 3", Value(7)},
          {"(1 + 2) * 3", Value(9)},
          {"10 - 4 - 3", Value(3)},
          {"100 / 10 / 5", Value(2.0)},
          {"7 / 2", Value(3.5)},
          {"6 / 3", Value(2.0)},
          {"7 % 3", Value(1)},
          {"-7 % 3", Value(-1)},
          {"7.5 % 2", Value(1.5)},
          {"2 ** 10", Value(1024.0)},
          {"2 ** 3 ** 2", Value(512.0)},
          {"-2 ** 2", Value(-4.0)},
          {"2 ** -1", Value(0.5)},
          {"2 * 3 ** 2", Value(18.0)},
          {"--5", Value(5)},
          {"+a", Value(3)},
          {"-a + 1", Value(-2)},
          {"a * 2 + b", Value(8.5)},
          {"1.5e3 + 0.25", Value(1500.25)},
          {"1 / 0", Value(kInf)},
          {"-1 / 0", Value(-kInf)},
          {"0 / 0", Value(kNaN)},
          {"9223372036854775807 + 1", Value(9223372036854775808.0)},
          {"-9223372036854775807 - 2", Value(-9223372036854775809.0)},
          {"4611686018427387904 * 4", Value(18446744073709551616.0)},
          {"big + 1", Value(18446744073709551616.0)},
          {"'ab' + 'cd'", Value("abcd")},
          {"\"tab\\there\"", Value("tab\there")},
          {"'\\u00b0C'", Value("\xc2\xb0" "C")},
          {"5 % 0", Value(), "integer divide by zero"},
          {"'ab' + 1", Value(), "invalid operation: string + int64"},
          {"t * 2", Value(), "invalid operation: bool * int64"},
          {"x * 2", Value(), "invalid operation: nil * int64"},
          {"none + 1", Value(), "invalid operation: nil + int64"},
          {"-s", Value(), "invalid operation: operand of - is string"},
          {"+s", Value(), "invalid operation: operand of + is string"},
      },
      Undefined());
}

// Integers and floats are compared by exact value: 9007199254740993 has no double of its own, and
// converting it first would make it equal to 9007199254740992.0. Equality of lists is stricter
// than that of numbers, so list == [1, 2.0, 3] is false although 2.0 in list is true.
TEST(ExprTest, ComparisonLogicAndConditional) {
  // Rows such as true || x > 1 and a > 5 ? x * 2 : 0 prove that the skipped side isn't evaluated,
  // since x is nil and either operation on it would be an error. For the same reason true || 1
  // passes, while false || 1 reaches the wrong operand and fails.
  RunTable(
      {
          {"1 == 1.0", Value(true)},
          {"1 != 1.0", Value(false)},
          {"3 > 2.5", Value(true)},
          {"2 >= 2", Value(true)},
          {"b <= 2.5", Value(true)},
          {"a < 3", Value(false)},
          {"'a' < 'b'", Value(true)},
          {"'b' >= 'ba'", Value(false)},
          {"9007199254740993 > 9007199254740992.0", Value(true)},
          {"big > 9223372036854775807", Value(true)},
          {"nil == nil", Value(true)},
          {"x == nil", Value(true)},
          {"'1' == 1", Value(false)},
          {"list == [1, 2.0, 3]", Value(false)},
          {"0 / 0 == 0 / 0", Value(false)},
          {"0 / 0 < 1", Value(false)},
          {"0 / 0 != 1", Value(true)},
          {"s < 1", Value(), "invalid operation: string < int64"},
          {"x > 1", Value(), "invalid operation: nil > int64"},
          {"true && false", Value(false)},
          {"true || x > 1", Value(true)},
          {"false && x > 1", Value(false)},
          {"t and not false", Value(true)},
          {"false or a == 3", Value(true)},
          {"!t", Value(false)},
          {"1 < 2 && 2 < 3 || false", Value(true)},
          {"false || true && false", Value(false)},
          {"1 && true", Value(), "invalid operation: operand of && is int64, not bool"},
          {"true || 1", Value(true)},
          {"false || 1", Value(), "invalid operation: operand of || is int64, not bool"},
          {"!1", Value(), "invalid operation: operand of ! is int64, not bool"},
          {"a > 1 ? 'big' : 'small'", Value("big")},
          {"false ? 1 : true ? 2 : 3", Value(2)},
          {"a > 5 ? x * 2 : 0", Value(0)},
          {"1 ? 2 : 3", Value(), "invalid operation: operand of ?: is int64, not bool"},
          {"2 in [1, 2, 3]", Value(true)},
          {"2.0 in list", Value(true)},
          {"5 in list", Value(false)},
          {"'k' in m", Value(true)},
          {"'z' in m", Value(false)},
          {"1 in 'abc'", Value(), "invalid operation: int64 in string"},
          {"1 in m", Value(), "invalid operation: int64 in map[string]interface {}"},
      },
      Undefined());
}

// Missing things give nil where a key is looked up, as in m.missing, x.y.z or $env['no/such'], but
// a list index outside the list is an error. A negative index is out of range too and doesn't
// count from the end. Reading a field of a value that is neither nil nor a map, such as a.b on an
// integer, fails.
TEST(ExprTest, NamesFieldsIndexesAndEnvironmentAccess) {
  RunTable(
      {
          {"x", Value()},
          {"none", Value()},
          {"m.k", Value(5)},
          {"m.inner.x", Value(1)},
          {"m.missing", Value()},
          {"m['k']", Value(5)},
          {"x.y.z", Value()},
          {"list[1]", Value(2)},
          {"[a, b, s][2]", Value("abc")},
          {"list[3]", Value(), "index 3 out of range (length 3)"},
          {"list[-1]", Value(), "index -1 out of range (length 3)"},
          {"list['a']", Value(), "list index must be an integer, not string"},
          {"m[1]", Value(), "map key must be a string, not int64"},
          {"a.b", Value(), "cannot read field b of int64"},
          {"s[0]", Value(), "cannot index string"},
          {"$env[\"/boiler/temp\"] * 2", Value(42)},
          {"$env.a", Value(3)},
          {"$env['no/such']", Value()},
          {"$env[1]", Value(), "$env key must be a string, not int64"},
      },
      Undefined());
}

// len counts characters, not bytes: the accented letter takes two bytes, so the text has six bytes
// and length 5. round moves halves away from zero, giving 3.0 and -3.0 for 2.5 and -2.5, and
// leaves an integer an integer. int cuts off the fraction, so -3.9 becomes -3.
TEST(ExprTest, BuiltinFunctions) {
  // The smallest int64 is written as a subtraction because the digits 9223372036854775808 alone
  // don't fit a signed integer. Its absolute value doesn't fit either, so abs returns it as a
  // float.
  RunTable(
      {
          {"len('h\xc3\xa9llo')", Value(5)},
          {"len(list)", Value(3)},
          {"len(m)", Value(2)},
          {"abs(-3)", Value(3)},
          {"abs(-2.5)", Value(2.5)},
          {"abs(-9223372036854775807 - 1)", Value(9223372036854775808.0)},
          {"round(2.5)", Value(3.0)},
          {"round(-2.5)", Value(-3.0)},
          {"round(7)", Value(7)},
          {"floor(-1.5)", Value(-2.0)},
          {"ceil(1.2)", Value(2.0)},
          {"int(3.9)", Value(3)},
          {"int(-3.9)", Value(-3)},
          {"int('42')", Value(42)},
          {"int('4.5')", Value(4)},
          {"int(true)", Value(1)},
          {"float('1e3')", Value(1000.0)},
          {"float(false)", Value(0.0)},
          {"float(a) / 2", Value(1.5)},
          {"min(3, 1.5, 2)", Value(1.5)},
          {"max(1, 2)", Value(2)},
          {"max(a)", Value(3)},
          {"len(1)", Value(), "invalid argument for len(): int64"},
          {"abs(s)", Value(), "invalid argument for abs(): string"},
          {"int('x')", Value(), "int(): text \"x\" is not a number"},
          {"int(1e300)", Value(), "int(): 1e+300 is out of the integer range"},
          {"float(x)", Value(), "invalid argument for float(): nil"},
          {"min(1, 's')", Value(), "invalid argument for min(): string"},
      },
      Undefined());
}

// Every expression text that the built-in profile packages, the transform schema's placeholders and the
// examples of computed, per-metric and Modbus values use.
TEST(ExprTest, ExpressionsOfTheProfilesAndExamples) {
  // Results follow from the cache in Undefined and the names in TestEnv; for example 100 - (2 * 5)
  // - (50 * 0.3) is 75. No tolerance is applied, so a new row needs a result that floating-point
  // arithmetic gives exactly as its literal is written.
  RunTable(
      {
          {"metric('vSensor','x') > 1000", Value(true)},
          {"metric('vSensor', 'co2_ppm') > 1000", Value(false)},
          {"metric('vSensor', 'co2_ppm') <= 1000", Value(true)},
          {"metric('vSensor', 'bme680_temp_c') + (0.05 * metric('vSensor', 'bme680_humidity'))", Value(26.0)},
          {"100 - (metric('vSensor', 'vibration_mps2') * 5) - (metric('vSensor', 'noise_db') * 0.3)", Value(75.0)},
          {"100 - (metric('vSensor','a')*5)", Value(85.0)},
          {"metric('vSensor', 'vibration_mps2') > 8", Value(false)},
          {"metric('vSensor', 'vibration_mps2') <= 8", Value(true)},
          {"metric('vSensor', 'power_watts') / 1000", Value(4.2)},
          {"metric('vSensor', 'power_watts') < 5000", Value(true)},
          {"metric('vSensor', 'power_watts') >= 5000", Value(false)},
          {"metric('sensor1', 'temp') * 1.8 + 32", Value(77.0)},
          {"metric('sensor1', 'temp') > 30", Value(false)},
          {"metric(\"sensor1\", \"temp\") > 30", Value(false)},
          {"temp * 2", Value(42)},
          {"setpoint / 2", Value(22.5)},
          {"value > 20", Value(true)},
          {"value * 1.8 + 32", Value(77.9)},
          {"metric('vSensor', 'nope')", Value(), "metric not found"},
      },
      Undefined());
}

TEST(ExprTest, CompileErrors) {
  // allow_undefined stays false, so only a and value are known names, and y fails at compile time.
  // The cache of metric is empty because nothing here gets as far as a run.
  Options strict;
  strict.names = {"a", "value"};
  strict.functions.push_back(MetricFunction({}));
  struct Bad {
    std::string text;
    std::string error;
  };
  // Columns count from 1, so the end of the three-byte text 1 + is column 4. Errors about a call
  // point at the function's name, even when an argument is at fault. The whole text is split into
  // tokens before parsing starts, so a bad character or number is reported ahead of any grammar
  // error.
  std::vector<Bad> cases = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"1 +", "unexpected end of expression at column 4"},
      {"(1 + 2", "expected \")\" but found end of expression at column 7"},
      {"1 2", "unexpected number at column 3"},
      {"a = 1", "unexpected \"=\" at column 3"},
      {"a & 1", "unexpected \"&\" at column 3"},
      {"a @ 1", "unexpected \"@\" at column 3"},
      {"'abc", "unterminated text at column 1"},
      {"'a\\qb'", "unknown escape sequence at column 3"},
      {"'\\x4'", "invalid escape sequence at column 2"},
      {"12ab", "invalid number at column 1"},
      {"1.", "invalid number at column 1"},
      {"1e", "invalid number at column 1"},
      {"99999999999999999999", "number out of range at column 1"},
      {"1e999", "number out of range at column 1"},
      {"y + 1", "unknown name y at column 1"},
      {"foo(1)", "unknown function foo at column 1"},
      {"metric('a')", "metric() takes 2 arguments, not 1 at column 1"},
      {"metric(1, 'x')", "argument 1 of metric() must be string, not int64 at column 1"},
      {"metric('a', nil)", "argument 2 of metric() must be string, not nil at column 1"},
      {"len(1, 2)", "len() takes 1 argument, not 2 at column 1"},
      {"min()", "min() takes at least 1 argument, not 0 at column 1"},
      {"$env", "$env must be followed by \".\" or \"[\" at column 1"},
      {"$foo", "unexpected \"$\" at column 1"},
      {"a.1", "unexpected number at column 3"},
      {"(a)(1)", "only a function name can be called at column 4"},
      {"a ? 1", "expected \":\" but found end of expression at column 6"},
      {"[1, 2", "expected \"]\" but found end of expression at column 6"},
      {"in", "unexpected \"in\" at column 1"},
      {"a +* 2", "unexpected \"*\" at column 4"},
  };
  for (const auto& c : cases) {
    auto p = Compile(c.text, strict);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Text(), c.error) << c.text;
  }
}

TEST(ExprTest, UndefinedNamesCompileOnlyWhenAllowed) {
  Options strict;
  strict.names = {"value"};
  EXPECT_TRUE(Compile("value * 2", strict).has_value());
  // Eight characters precede other, which puts it at column 9.
  EXPECT_EQ(Compile("value * other", strict).error().Text(), "unknown name other at column 9");
  // Environment access is explicit and never a compile error.
  EXPECT_TRUE(Compile("$env['other'] == nil", strict).has_value());
  Options lenient;
  lenient.allow_undefined = true;
  auto p = Compile("other", lenient);
  ASSERT_TRUE(p.has_value());
  // The same kind of name that fails in strict mode reads as nil here, as the map is empty.
  EXPECT_TRUE(p->Run(ValueMap{})->IsNull());
}

TEST(ExprTest, LimitsStopLongDeepAndCostlyTexts) {
  Options o;
  o.allow_undefined = true;
  // 5000 digits would be out of range as a number as well, so this message also shows that the
  // length is checked before the text is split into tokens.
  EXPECT_EQ(Compile(std::string(5000, '1'), o).error().Text(), "expression too long (5000 bytes, at most 4096)");

  // Each parenthesis adds one level of parsing. The level of 101 is the first above the default
  // limit of 100, and it begins after 101 parentheses, at column 102.
  std::string parens = std::string(150, '(') + "1" + std::string(150, ')');
  EXPECT_EQ(Compile(parens, o).error().Text(), "expression nested too deeply at column 102");
  // A long left-leaning chain is as deep as a nested one, and would be as deep to evaluate.
  std::string chain = "1";
  for (int i = 0; i < 150; i++) chain += "+1";
  EXPECT_TRUE(Compile(chain, o).error().Contains("expression nested too deeply"));
  std::string ok = "1";
  // Fifty additions on top of one constant make a tree 51 levels deep, which is within the limit.
  for (int i = 0; i < 50; i++) ok += "+1";
  EXPECT_EQ(*Compile(ok, o)->Run(ValueMap{}), Value(51));

  // Three additions alone would stay within five steps; the limit is exceeded because evaluating
  // the four operands counts as well.
  o.limits.max_steps = 5;
  EXPECT_EQ(Compile("1 + 2 + 3 + 4", o)->Run(ValueMap{}).error().Text(), "evaluation step limit exceeded");
  // The step limit is raised again so that the run gets as far as the text limit: the joined text
  // has 5 bytes, one more than allowed.
  o.limits.max_steps = 100;
  o.limits.max_string = 4;
  EXPECT_EQ(Compile("'abc' + 'de'", o)->Run(ValueMap{}).error().Text(), "text longer than 4 bytes");
}

TEST(ExprTest, ErrorsOfTheEnvironmentAndOfFunctionsPassUpUnchanged) {
  // Being static, the sentinel can be used by the local struct and by the lambda below without a
  // capture. The Is checks test for this very error, which would be lost if a run replaced it with
  // a new one.
  static const Error kBroken = Error::Sentinel("store unavailable");
  struct Failing final : Environment {
    Result<std::optional<Value>> Lookup(std::string_view) override { return base::Fail(kBroken); }
  } env;
  // Name lookup happens during the run, so compiling succeeds and the environment's error appears
  // only from Run.
  auto p = Compile("a + 1", Options{.allow_undefined = true});
  ASSERT_TRUE(p.has_value());
  auto got = p->Run(env);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kBroken));

  Options o;
  o.functions.push_back(Function{"delta", {Type::String, Type::String}, false, [](std::span<const Value>) -> Result<Value> {
                                   return base::Fail(kBroken);
                                 }});
  auto q = Compile("delta('a', 'b') > 0", o);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Run(ValueMap{}).error().Is(kBroken));
}

// With variadic set, the last type covers zero or more further arguments, so pick takes a number
// followed by any count of strings.
TEST(ExprTest, CustomFunctionArgumentsAreCheckedAtRunTime) {
  int calls = 0;
  Options o;
  o.allow_undefined = true;
  o.functions.push_back(Function{"pick", {Type::Number, Type::String}, true, [&](std::span<const Value> args) -> Result<Value> {
                                   calls++;
                                   return Value(static_cast<int64_t>(args.size()));
                                 }});
  ValueMap env = TestEnv();
  EXPECT_EQ(*Compile("pick(1, 's', 't')", o)->Run(env), Value(3));
  EXPECT_EQ(*Compile("pick(1)", o)->Run(env), Value(1));
  // s is a name, not a literal, so its kind is unknown to Compile and the mismatch shows up only
  // in the run.
  EXPECT_EQ(Compile("pick(s)", o)->Run(env).error().Text(), "argument 1 of pick() must be number, not string");
  EXPECT_EQ(Compile("pick(1, 's', a)", o)->Run(env).error().Text(), "argument 3 of pick() must be string, not int64");
  // Just the two valid calls reached the function; the mistyped ones were refused before it was
  // called.
  EXPECT_EQ(calls, 2);
  // A custom function hides the built-in function of the same name.
  o.functions.push_back(Function{"len", {Type::Any}, false, [](std::span<const Value>) -> Result<Value> { return Value(-1); }});
  // The built-in would give 3, so -1 shows that the custom function was chosen.
  EXPECT_EQ(*Compile("len('abc')", o)->Run(env), Value(-1));
}

TEST(ExprTest, DryRunReportsTheCallsAndNamesOfOnePath) {
  Options o;
  // Fails when called, so a dry run that succeeds proves that the stub answered in place of the
  // real functions.
  auto recorder = [](std::span<const Value>) -> Result<Value> { return base::Fail("must not be called"); };
  o.functions.push_back(Function{"metric", {Type::String, Type::String}, false, recorder});
  o.functions.push_back(Function{"delta", {Type::String, Type::String}, false, recorder});
  ValueMap none;
  MapEnvironment env(none);

  // With each call answering 1 the result is 1 + 1 * 1 = 2. metric('a', 'x') is reached twice but
  // reported once, since a report lists distinct calls.
  auto p = Compile("metric('a', 'x') + delta('b', 'y') * metric('a', 'x')", o);
  ASSERT_TRUE(p.has_value());
  auto r = p->DryRun(env, Value(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->calls, (std::vector<Call>{{"metric", {Value("a"), Value("x")}}, {"delta", {Value("b"), Value("y")}}}));
  EXPECT_EQ(r->result, Value(2));

  // With every call answering 1 the condition is false, so only /a/x is on the path taken.
  auto q = Compile("metric('a', 'x') > 5 ? metric('a', 'y') : 0", o);
  auto rq = q->DryRun(env, Value(1));
  ASSERT_TRUE(rq.has_value());
  EXPECT_EQ(rq->calls, (std::vector<Call>{{"metric", {Value("a"), Value("x")}}}));

  // A program that cannot run with its calls answering 1 fails the dry run.
  auto bad = Compile("metric('a', 'x').field", o);
  // The stub's answer is the integer 1, which has no fields.
  EXPECT_EQ(bad->DryRun(env, Value(1)).error().Text(), "cannot read field field of int64");

  Options lenient;
  lenient.allow_undefined = true;
  // No names are defined, so the first addition fails, and the caller gets the error without a
  // partial report.
  auto names = Compile("v + $env['w'] + v", lenient)->DryRun(env, Value(1));
  EXPECT_EQ(names.error().Text(), "invalid operation: nil + nil");
  ValueMap vals{{"v", Value(1)}, {"w", Value(2)}};
  MapEnvironment venv(vals);
  auto ok = Compile("v + $env['w'] + v", lenient)->DryRun(venv, Value(1));
  ASSERT_TRUE(ok.has_value());
  // v is looked up twice and listed once, at its first use; w appears although it is read through
  // $env. The result is 1 + 2 + 1 = 4.
  EXPECT_EQ(ok->names, (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(ok->result, Value(4));
}

// A default-constructed Program runs to nil, whereas compiling an empty text is an error. Text
// returns the source as given, including the blanks that the lexer skips.
TEST(ExprTest, EmptyProgramRunsToNilAndKeepsItsText) {
  Program empty;
  EXPECT_TRUE(empty.Run(ValueMap{})->IsNull());
  auto p = Compile(" a + 1 ", Options{.allow_undefined = true});
  EXPECT_EQ(p->Text(), " a + 1 ");
}

}  // namespace
}  // namespace vaxo::platform::expr
