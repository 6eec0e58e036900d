/*
 * Condition texts are compiled and evaluated against one fixed set of variables and functions, and
 * each result is compared by value or by exact error text. Most tests are tables handed to
 * RunTable, which builds the values, parameters and functions afresh on each call, so tables share
 * no state. RunTable insists that a text compiles, so syntax errors and limits have code of their
 * own. Features is tested on bare texts, with no values or functions.
 */
#include "platform/cond/cond.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::cond {
namespace {

using base::ValueList;

// Given to MapParameters as its error for absent names and looked for again after evaluation,
// which shows that the evaluator passes it on.
const Error kNotFound = Error::Sentinel("data not found");

// NaN differs from itself under floating-point comparison, so a pair of NaN floats is accepted
// before the ordinary equality is tried.
bool Same(const Value& a, const Value& b) {
  if (a.IsFloat() && b.IsFloat() && std::isnan(a.AsFloat()) && std::isnan(b.AsFloat())) return true;
  return a == b;
}

// Numbers carry their kind, so that a failed row tells the integer 5, shown as 5 (int64), from the
// float 5, shown as 5.000000 (float64).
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

// What the rules engine's context holds while a message of boiler1 is evaluated.
ValueMap TestValues() {
  // Keys have no brackets, since that is the form in which a variable reaches Get. /a/i is an
  // integer and /a/x a float of the same value, for rows that mix kinds. /a/pattern and /a/bad
  // supply regular expressions that are known only at evaluation; the second is malformed on
  // purpose.
  return ValueMap{
      {"/boiler1/temperature", Value(21.5)},
      {"temperature", Value(21.5)},
      {"/*/temperature", Value(21.5)},
      {"/*/alarm", Value(true)},
      {"/a/x", Value(5.0)},
      {"/b/y", Value(1.0)},
      {"/a/i", Value(5)},
      {"/a/s", Value("a12")},
      {"/a/pattern", Value("^a\\d")},
      {"/a/bad", Value("(")},
      {"temp.1", Value(3.0)},
      {"TargetID", Value("boiler1")},
      {"/a/list", Value(ValueList{Value(1.0), Value("two")})},
  };
}

// The rules engine's six condition functions over fixed deltas: the path is the text argument without
// its first and last characters.
Functions EngineFunctions() {
  // Static, because the returned functions still look things up here after EngineFunctions has
  // returned.
  static const std::map<std::string, double> deltas = {{"/boiler1/temperature", 1.5}, {"/b/t", -2.0}, {"/c/n", 0.0}};
  auto delta = [](const Value& path) {
    const std::string& s = path.AsString();
    // For "[/b/t]", six characters long, this takes four from position 1 and gives "/b/t". The
    // callers check for at least two characters first: on an empty text substr(1) would throw.
    auto it = deltas.find(s.substr(1, s.size() - 2));
    // A path without an entry counts as a rise of 1.0, which is why changed('[/never/seen]',
    // 'ignored') is true.
    return it == deltas.end() ? 1.0 : it->second;
  };
  // Wraps a test of the delta alone. Only the first argument is checked, and further ones are
  // ignored.
  auto one = [delta](auto test) {
    return [delta, test](std::span<const Value> args) -> Result<Value> {
      if (args.empty() || !args[0].IsString() || args[0].AsString().size() < 2) {
        return base::Fail("invalid arguments provided");
      }
      return Value(test(delta(args[0])));
    };
  };
  // Wraps a test of the delta against an amount. Exactly two arguments are needed, and the amount
  // must be a float: a number literal is one, while an integer variable such as [/a/i] would be
  // refused.
  auto two = [delta](auto test) {
    return [delta, test](std::span<const Value> args) -> Result<Value> {
      if (args.size() != 2 || !args[0].IsString() || args[0].AsString().size() < 2 || !args[1].IsFloat()) {
        return base::Fail("invalid arguments provided");
      }
      return Value(test(delta(args[0]), args[1].AsFloat()));
    };
  };
  // Both amounts are given as positive numbers and the limit itself counts. With a delta of -2,
  // decreasedBy 2 computes -2 + 2 = 0 and is true, while 2.5 leaves 0.5 and is false.
  return Functions{
      {"changed", one([](double d) { return d != 0; })},
      {"received", [](std::span<const Value>) -> Result<Value> { return Value(true); }},
      {"increased", one([](double d) { return d > 0; })},
      {"decreased", one([](double d) { return d < 0; })},
      {"increasedBy", two([](double d, double n) { return d >= n; })},
      {"decreasedBy", two([](double d, double n) { return d + n <= 0; })},
  };
}

// When error is set it is the whole expected error text of the evaluation, and want is not looked
// at.
struct Case {
  const char* text;
  Value want;
  const char* error = nullptr;
};

// A failed ASSERT returns from this function and skips the remaining rows, while a failed EXPECT
// lets the table go on.
void RunTable(const std::vector<Case>& cases) {
  ValueMap values = TestValues();
  MapParameters params(values, kNotFound);
  Functions functions = EngineFunctions();
  for (const auto& c : cases) {
    // Adds the condition text to failures in this round; without it they would show only a line of
    // this helper, the same for every row.
    SCOPED_TRACE(c.text);
    auto cond = Compile(c.text, functions);
    ASSERT_TRUE(cond.has_value()) << cond.error().Text();
    auto got = cond->Evaluate(params);
    if (c.error) {
      // Show(*got) is evaluated only when the assertion fails, which is when got does hold a
      // value.
      ASSERT_FALSE(got.has_value()) << "got " << Show(*got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(Same(*got, c.want)) << "got " << Show(*got) << ", want " << Show(c.want);
    }
  }
}

const double kInf = std::numeric_limits<double>::infinity();

// Several rows pin down grouping. Powers group to the right, so 2 ** 3 ** 2 is 2 ** 9 = 512, and
// bind tighter than a leading minus, so -2 ** 2 is -4. In 1 | 2 ^ 3 & 4 the & comes first: 3 & 4 =
// 0, 2 ^ 0 = 2, 1 | 2 = 3. Unlike in C++, & binds tighter than ==, so 6 & 3 == 2 compares 2 with
// 2. Remainders keep the sign of the left operand, and bitwise operators drop fractions, so 6.9 &
// 3 is 6 & 3 = 2.
TEST(CondTest, ArithmeticBitwiseAndPrecedence) {
  RunTable({
      {"1 + 2 * 3", Value(7.0)},
      {"(1 + 2) * 3", Value(9.0)},
      {"10 - 4 - 3", Value(3.0)},
      {"7 / 2", Value(3.5)},
      {"7 % 3", Value(1.0)},
      {"-7.5 % 2", Value(-1.5)},
      {"1 / 0", Value(kInf)},
      {"2 ** 3 ** 2", Value(512.0)},
      {"-2 ** 2", Value(-4.0)},
      {"2 ** -1", Value(0.5)},
      {"2 * 3 ** 2", Value(18.0)},
      {"--3", Value(3.0)},
      {"-[/a/x] + 1", Value(-4.0)},
      {"[/a/i] + 0.5", Value(5.5)},
      {"1.5e3", Value(1500.0)},
      {"'ab' + 'cd'", Value("abcd")},
      {"6 & 3", Value(2.0)},
      {"6 | 3", Value(7.0)},
      {"6 ^ 3", Value(5.0)},
      {"1 << 4", Value(16.0)},
      {"256 >> 4", Value(16.0)},
      {"-16 >> 2", Value(-4.0)},
      {"~5", Value(-6.0)},
      {"6.9 & 3", Value(2.0)},
      {"1 | 2 ^ 3 & 4", Value(3.0)},
      {"1 + 1 << 2", Value(8.0)},
      {"2 * 3 & 4", Value(4.0)},
      {"6 & 3 == 2", Value(true)},
      {"1 << 64", Value(), "invalid shift count 64"},
      {"1 << -1", Value(), "invalid shift count -1"},
      {"1e300 & 1", Value(), "invalid operation: operand of & is outside the integer range"},
      {"~'a'", Value(), "invalid operation: operand of ~ is string, not number"},
      {"-true", Value(), "invalid operation: operand of - is bool, not number"},
      {"'a' & 1", Value(), "invalid operation: string & float64"},
      {"'ab' + 1", Value(), "invalid operation: string + float64"},
      {"true * 2", Value(), "invalid operation: bool * float64"},
  });
}

// Equality between different kinds is simply false, as in '1' == 1, but ordering them is an error,
// as in [/a/s] > 1. Numbers never stand in for Booleans: 1 && true, !1 and 1 ? 2 : 3 all fail.
// Nested conditionals need no parentheses, so true ? false ? 1 : 2 : 3 takes the inner conditional
// and then its second branch, giving 2.
TEST(CondTest, ComparisonMatchMembershipLogicAndConditional) {
  RunTable({
      {"[/boiler1/temperature] > 20", Value(true)},
      {"[/boiler1/temperature] >= 21.5", Value(true)},
      {"[/boiler1/temperature] < 21.5", Value(false)},
      {"[/boiler1/temperature] <= 21", Value(false)},
      {"[/a/i] == 5", Value(true)},
      {"[/a/i] != 5.5", Value(true)},
      {"'1' == 1", Value(false)},
      {"'b' > 'abc'", Value(true)},
      {"3 > 2 == true", Value(true)},
      {"[/*/alarm] == true", Value(true)},
      {"temperature > 20", Value(true)},
      {"temp.1 > 2", Value(true)},
      {"TargetID == 'boiler1'", Value(true)},
      {"[/a/s] > 1", Value(), "invalid operation: string > float64"},
      {"[/a/s] =~ '^a\\d+$'", Value(true)},
      {"[/a/s] =~ \"2$\"", Value(true)},
      {"[/a/s] =~ 'b'", Value(false)},
      {"[/a/s] !~ 'b'", Value(true)},
      {"[/a/s] =~ [/a/pattern]", Value(true)},
      {"[/a/s] =~ [/a/bad]", Value(), "invalid regular expression \"(\": missing ): ("},
      {"[/a/x] =~ 'a'", Value(), "invalid operation: float64 =~ string"},
      {"2 in (1, 2, 3)", Value(true)},
      {"'x' in ('a', 'b')", Value(false)},
      {"5 in ([/a/i], 7)", Value(true)},
      {"2 in (2)", Value(true)},
      {"'two' in [/a/list]", Value(true)},
      {"1 < 2 && 2 < 3 || false", Value(true)},
      {"true || false && false", Value(true)},
      {"!true", Value(false)},
      {"!(1 > 2)", Value(true)},
      {"!!true", Value(true)},
      {"1 && true", Value(), "invalid operation: operand of && is float64, not bool"},
      {"false || 1", Value(), "invalid operation: operand of || is float64, not bool"},
      {"!1", Value(), "invalid operation: operand of ! is float64, not bool"},
      {"1 > 2 ? 'a' : 'b'", Value("b")},
      {"true ? false ? 1 : 2 : 3", Value(2.0)},
      {"false ? 1 : true ? 2 : 3", Value(2.0)},
      {"1 ? 2 : 3", Value(), "invalid operation: operand of ?: is float64, not bool"},
  });
}

// Without blanks, a name must still end at its own closing bracket and operators must split
// correctly, as > and a minus sign do in >-1. The arithmetic row lands exactly on its limit: 5 * 2
// - 1 = 9, and 9 >= 9 holds.
TEST(CondTest, ConditionsWithoutBlanksCompileAndFire) {
  RunTable({
      {"[/a/x]>1&&[/b/y]<2", Value(true)},
      {"[/a/x]>1&&[/b/y]>2", Value(false)},
      {"[/a/x]>-1", Value(true)},
      {"[/a/x]<=5||[/b/y]==1", Value(true)},
      {"[/a/x]*2-[/b/y]>=9", Value(true)},
      {"changed('[/boiler1/temperature]')&&[/a/x]>1", Value(true)},
  });
  EXPECT_EQ(Features("[/a/x]>1&&[/b/y]<2"), (std::vector<std::string>{"/a/x", "/b/y"}));
}

// The amounts sit at and just past the fixed deltas: a rise of 1.5 satisfies 1.5 but not 1.6. The
// last rows show that an error made by a function comes back with its text unchanged.
TEST(CondTest, TheEngineFunctions) {
  RunTable({
      {"changed('[/boiler1/temperature]')", Value(true)},
      {"changed(\"[/boiler1/temperature]\")", Value(true)},
      {"changed('[/c/n]')", Value(false)},
      {"changed('[/never/seen]', 'ignored')", Value(true)},
      {"received()", Value(true)},
      {"received('[/a/x]', 1)", Value(true)},
      {"increased('[/boiler1/temperature]')", Value(true)},
      {"decreased('[/boiler1/temperature]')", Value(false)},
      {"increasedBy('[/boiler1/temperature]', 1.5)", Value(true)},
      {"increasedBy('[/boiler1/temperature]', 1.6)", Value(false)},
      {"decreasedBy('[/b/t]', 2)", Value(true)},
      {"decreasedBy('[/b/t]', 2.5)", Value(false)},
      {"changed('[/a/x]') && [/*/temperature] > 3", Value(true)},
      {"[/boiler1/temperature] > 20 && changed(\"[/boiler1/temperature]\")", Value(true)},
      {"changed(1)", Value(), "invalid arguments provided"},
      {"changed()", Value(), "invalid arguments provided"},
      {"increasedBy('[/a/x]')", Value(), "invalid arguments provided"},
  });
}

TEST(CondTest, UnreadableVariablesPassTheirErrorUpUnchanged) {
  ValueMap values = TestValues();
  MapParameters params(values, kNotFound);
  // The missing name appears bare, bracketed, inside arithmetic, and on either side of &&. Where
  // it is on the right, the left side is true, so that it has to be read.
  for (const char* text : {"[/a/missing] > 1", "missing", "changed('[/a/x]') && [/a/missing] == 1",
                           "1 + [/a/missing] * 2", "[/a/missing]>1&&[/b/y]<2"}) {
    auto got = Compile(text, EngineFunctions())->Evaluate(params);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(kNotFound)) << text << ": " << got.error().Text();
  }
  // Sides that do not decide the result are not read.
  RunTable({
      {"false && [/a/missing] > 1", Value(false)},
      {"true || [/a/missing] > 1", Value(true)},
      {"[/a/x] > 1 ? 1 : [/a/missing]", Value(1.0)},
  });
}

// Columns count from 1, and the end of the text is one past its last character: "[/a/x] >" has 8
// characters, so its error is at column 9. A bad pattern is reported at the operator, column 8,
// not at the literal in column 11. An unknown function already fails here, before any evaluation.
TEST(CondTest, CompileErrors) {
  struct Bad {
    std::string text;
    std::string error;
  };
  std::vector<Bad> cases = {
      {"", "empty condition"},
      {" \t", "empty condition"},
      {"[/a/x", "unterminated bracketed name at column 1"},
      {"[/a/x] > 1 && [/b/y < 2", "unterminated bracketed name at column 15"},
      {"[] > 1", "empty bracketed name at column 1"},
      {"/a/x] > 1", "unexpected \"]\" at column 5"},
      {"[/a/x] > 1]", "unexpected \"]\" at column 11"},
      {"[/a/x] >", "unexpected end of condition at column 9"},
      {"([/a/x] > 1", "expected \")\" but found end of condition at column 12"},
      {"[/a/x] = 1", "unexpected \"=\" at column 8"},
      {"[/a/x] > 1 2", "unexpected number at column 12"},
      {"[/a/x] [/b/y]", "unexpected [/b/y] at column 8"},
      {"'abc", "unterminated text at column 1"},
      {"[/a/s] =~ '('", "invalid regular expression \"(\": missing ): ( at column 8"},
      {"1 ? 2", "expected \":\" but found end of condition at column 6"},
      {"foo(1)", "unknown function foo at column 1"},
      {"changed('[/a/x]'", "expected \")\" but found end of condition at column 17"},
      {"1.2.3", "invalid number at column 1"},
      {"in", "unexpected \"in\" at column 1"},
      {"1 $ 2", "unexpected \"$\" at column 3"},
      {"()", "unexpected \")\" at column 2"},
  };
  for (const auto& c : cases) {
    auto got = Compile(c.text, EngineFunctions());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

TEST(CondTest, LimitsStopLongDeepAndCostlyTexts) {
  Functions none;
  EXPECT_EQ(Compile(std::string(5000, '1'), none).error().Text(), "condition too long (5000 bytes, at most 4096)");
  // 301 bytes, well within the text limit, so only the nesting can fail. Column 102 still lies
  // among the opening parentheses: the parser gives up before it reaches the digit.
  std::string parens = std::string(150, '(') + "1" + std::string(150, ')');
  EXPECT_EQ(Compile(parens, none).error().Text(), "condition nested too deeply at column 102");
  std::string chain = "1";
  // No parentheses, yet each + takes the sum before it as its left operand, so 150 additions nest
  // deeper than the default limit of 100.
  for (int i = 0; i < 150; i++) chain += "+1";
  EXPECT_TRUE(Compile(chain, none).error().Contains("condition nested too deeply"));

  Limits small;
  // Four numbers and three additions need seven steps, more than the five allowed.
  small.max_steps = 5;
  ValueMap values;
  MapParameters params(values, kNotFound);
  EXPECT_EQ(Compile("1 + 2 + 3 + 4", none, small)->Evaluate(params).error().Text(), "evaluation step limit exceeded");
  // A compiled condition has its own copy of the limits, so changing small affects only the next
  // Compile.
  small.max_steps = 100;
  small.max_string = 4;
  // 3 + 2 = 5 bytes, one more than allowed.
  EXPECT_EQ(Compile("'abc' + 'de'", none, small)->Evaluate(params).error().Text(), "text longer than 4 bytes");
}

TEST(CondTest, CompiledConditionKeepsItsFunctionsAndText) {
  // Declared outside the block so that it outlives both the function table and the first compiled
  // Condition. The call below then works only if the compiled form owns its copy of received.
  std::optional<Condition> cond;
  {
    Functions functions = EngineFunctions();
    auto c = Compile(" received() ", functions);
    ASSERT_TRUE(c.has_value());
    cond = *c;
  }
  ValueMap values;
  MapParameters params(values, kNotFound);
  EXPECT_EQ(*cond->Evaluate(params), Value(true));
  // The surrounding blanks must survive, as Text gives back the source exactly.
  EXPECT_EQ(cond->Text(), " received() ");
  EXPECT_EQ(*Condition().Evaluate(params), Value(true));
}

// A quoted text counts only when it is one bracketed name as a whole, so 'a [b] c' adds nothing. A
// path used twice is listed once, bare names are left out, and an unterminated bracket loses only
// that last name.
TEST(CondTest, FeaturesOfConditionTexts) {
  struct F {
    std::string text;
    std::vector<std::string> want;
  };
  std::vector<F> cases = {
      {"[/boiler1/temperature] > 20", {"/boiler1/temperature"}},
      {"[/*/temperature] > 20", {"/*/temperature"}},
      {"[/a/x] > 1 && [/b/y] < 2", {"/a/x", "/b/y"}},
      {"[/a/x]>1&&[/b/y]<2", {"/a/x", "/b/y"}},
      {"changed('[/a/x]') && [/*/y] > 3", {"/a/x", "/*/y"}},
      {"increasedBy(\"[/a/x]\", 2) || [/a/x] > 9", {"/a/x"}},
      {"[/a/s] == 'text'", {"/a/s"}},
      {"[/a/s] == 'a [b] c'", {"/a/s"}},
      {"temperature > 20", {}},
      {"", {}},
      {"[/a/x] > 1 && [/b/y", {"/a/x"}},
      {"received() && 'unterminated", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Features(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vaxo::platform::cond
