/*
 * Exercises the transform kinds through their factories, with no engine or database. Each table
 * row holds a kind, a JSON configuration and the expected outcome, and build() turns the first two
 * into a transform or an error. One table stops there and compares configuration errors; the other
 * goes on to execute the transform and compares its value or its run error. The last test covers
 * identifiers and the spelling of kind names. Rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "platform/text/value.h"
#include "transforms/functions.h"
#include "transforms/kinds.h"

namespace vaxo::transforms {
namespace {

using platform::base::Kind;

// Finds the factory by its exact, case-sensitive name and compiles with the engine's metric
// functions, so a call such as metric(1, 'x') has its argument types checked. The generated
// identifier is dropped because the tables compare only the transform. An unknown kind comes back
// as an error, not as a null dereference.
Result<std::shared_ptr<Transform>> build(std::string_view kind, std::string_view config) {
  const TransformFactory* f = FindFactory(kind);
  if (f == nullptr) return platform::base::Fail("no factory");
  auto made = f->CreateTransform(config, internal::MetricFunctions());
  if (!made) return std::unexpected(made.error());
  return made->second;
}

// Compares whole error texts, so the prefix, wording and position are all pinned. Nothing is
// executed: a row with an empty error only has to build.
TEST(KindsTest, ConfigurationChecks) {
  struct Case {
    const char* name;
    const char* kind;
    const char* config;
    const char* error;  // "" when the configuration builds
  };
  // Columns count from 1 and may lie one past the end: "1 +" has three characters and fails at
  // column 4, "(1" has two and fails at column 3. JSON offset 48 counts the bytes up to and
  // including the closing quote of "two". A negative precision is refused only when setPrecision
  // is true. The first Alarm row lacks a severity as well, which pins that the delay is checked
  // earlier.
  const Case cases[] = {
      {"compute without expression and metric", "Compute", R"({"name":"c"})", "configuration error: missing expression"},
      {"compute without metric", "Compute", R"({"expression":"1"})", "configuration error: missing metric"},
      {"negative precision", "Compute", R"({"expression":"1","metric":"m","setPrecision":true,"precision":-1})",
       "configuration error: invalid precision"},
      {"negative precision unused", "Compute", R"({"expression":"1","metric":"m","precision":-1})", ""},
      {"compute syntax", "Compute", R"({"expression":"1 +","metric":"m"})",
       "expression syntax error: unexpected end of expression at column 4"},
      {"compute literal of wrong type", "Compute", R"j({"expression":"metric(1, 'x')","metric":"m"})j",
       "expression syntax error: argument 1 of metric() must be string, not int64 at column 1"},
      {"undefined name compiles", "Compute", R"({"expression":"nothing_here + 1","metric":"m"})", ""},
      {"wrong field type", "Compute", R"({"expression":"1","metric":"m","precision":"two"})",
       "configuration error: json: cannot read string into field precision of type int64 (offset 48)"},
      {"translate without condition", "Translate", R"({"metric":"m","value":1})", "configuration error: missing expression"},
      {"translate without metric", "Translate", R"({"condition":"true"})", "configuration error: missing metric"},
      {"translate value not a number", "Translate", R"({"condition":"true","metric":"m","value":"abc","valueType":"number"})",
       "configuration error: cannot read value based on value type provided"},
      {"translate value not a bool", "Translate", R"({"condition":"true","metric":"m","value":[1],"valueType":"bool"})",
       "configuration error: cannot read value based on value type provided"},
      {"translate syntax", "Translate", R"({"condition":"(1","metric":"m"})",
       "configuration error: expected \")\" but found end of expression at column 3"},
      {"alarm delay first", "Alarm", R"({"condition":"true","alarmDelay":-1,"metric":"m","message":"x"})",
       "configuration error: invalid alarm delay"},
      {"alarm without severity", "Alarm", R"({"condition":"true","metric":"m","message":"x"})",
       "configuration error: missing severity"},
      {"alarm without message", "Alarm", R"({"condition":"true","metric":"m","severity":"major"})",
       "configuration error: missing message"},
      {"alarm without metric", "Alarm", R"({"condition":"true","severity":"major","message":"x"})",
       "configuration error: missing metric"},
  };
  for (const auto& c : cases) {
    auto t = build(c.kind, c.config);
    if (*c.error == '\0') {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // result that holds a transform.
      EXPECT_TRUE(t) << c.name << ": " << t.error().Text();
    } else {
      // Fatal, because the next check reads error(), which a successful build does not have.
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), c.error) << c.name;
    }
  }
}

TEST(KindsTest, Results) {
  struct Case {
    const char* name;
    const char* kind;
    const char* config;
    Value want;         // null: no result
    const char* error;  // "" when the run succeeds
  };
  // -3.149 at two decimals separates cutting from rounding and flooring, which would both give
  // -3.15. A bare `missing` is nil and converts to 0, but `missing * 2` fails inside the
  // expression, before that conversion. A configured name appears in the error text, as in
  // "execution error n: ...", and is left out when there is none.
  const Case cases[] = {
      {"precision cuts", "Compute", R"({"name":"p","expression":"3.14159","metric":"m","setPrecision":true,"precision":2})",
       Value(3.14), ""},
      {"precision cuts toward zero", "Compute",
       R"({"expression":"-3.149","metric":"m","setPrecision":true,"precision":2})", Value(-3.14), ""},
      {"true is 1", "Compute", R"({"expression":"2 > 1","metric":"m"})", Value(1.0), ""},
      {"numeric text", "Compute", R"({"expression":"'12.5'","metric":"m"})", Value(12.5), ""},
      {"other text unchanged", "Compute", R"({"expression":"'abc'","metric":"m"})", Value("abc"), ""},
      {"nil is 0", "Compute", R"({"expression":"missing","metric":"m"})", Value(0.0), ""},
      {"integer becomes float", "Compute", R"({"expression":"7","metric":"m"})", Value(7.0), ""},
      {"infinity", "Compute", R"({"name":"F conv","expression":"1e308 * 10","metric":"m"})", Value(),
       "execution error F conv: value is infinity"},
      {"not a number", "Compute", R"({"name":"n","expression":"0.0 / 0","metric":"m"})", Value(),
       "execution error n: value is not a number"},
      {"run failure", "Compute", R"({"expression":"missing * 2","metric":"m"})", Value(),
       "execution error: invalid operation: nil * int64"},
      {"translate number from text", "Translate", R"({"condition":"true","metric":"m","value":"42","valueType":"number"})",
       Value(42.0), ""},
      {"translate text from number", "Translate",
       R"({"condition":"true","metric":"m","value":21.5,"valueType":"string"})", Value("21.5"), ""},
      {"translate bool word", "Translate", R"({"condition":"true","metric":"m","value":"T","valueType":"bool"})",
       Value(true), ""},
      {"translate unconverted", "Translate", R"({"condition":"true","metric":"m","value":"on"})", Value("on"), ""},
      {"translate false", "Translate", R"({"condition":"1 > 2","metric":"m","value":"on"})", Value(), ""},
      {"translate null value", "Translate", R"({"condition":"true","metric":"m"})", Value(), ""},
      {"translate not boolean", "Translate", R"({"condition":"1 + 1","metric":"m","value":1})", Value(),
       "result is not boolean for translate type expression"},
      {"alarm true", "Alarm", R"({"condition":"true","severity":"major","message":"too hot","metric":"m"})",
       Value("major:too hot"), ""},
      {"alarm false", "Alarm", R"({"condition":"false","severity":"major","message":"too hot","metric":"m"})",
       Value(), ""},
      {"alarm not boolean", "Alarm", R"({"condition":"'yes'","severity":"major","message":"x","metric":"m"})",
       Value(), "result is not boolean for alarm type expression"},
  };
  // Stays empty, so `missing` in the rows is an undefined name.
  const ValueMap env;
  for (const auto& c : cases) {
    auto t = build(c.kind, c.config);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
    auto out = (*t)->Execute(env);
    if (*c.error != '\0') {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    // The metric is set even when there is no value, as in the rows whose condition is false.
    EXPECT_EQ(out->Metric, "m") << c.name;
    // The kind is checked separately so that an integer 7 cannot pass for the expected float 7.0.
    EXPECT_EQ(out->Val.kind(), c.want.kind()) << c.name << ": " << platform::text::V(out->Val);
    // Both sides are tested because a kind mismatch above does not end the test. Floats are
    // compared within a few units in the last place, as cutting decimals can leave a difference in
    // the last bits.
    if (c.want.IsFloat() && out->Val.IsFloat()) {
      EXPECT_DOUBLE_EQ(out->Val.AsFloat(), c.want.AsFloat()) << c.name;
    } else {
      EXPECT_EQ(out->Val, c.want) << c.name;
    }
  }
}

// Pins who chooses the identifier: CreateTransform makes a new one and ignores the "id" in the
// body, while CreateTransformWithID keeps the one it is given.
TEST(KindsTest, IdentifiersAndKindNames) {
  const TransformFactory* f = FindFactory("Compute");
  ASSERT_NE(f, nullptr);
  const char* config = R"({"id":"from-the-body","expression":"1","metric":"m","nodeID":"n"})";
  auto made = f->CreateTransform(config, {});
  ASSERT_TRUE(made);
  // "from-the-body" has 13 characters, so a length of 20 also shows that it was not used.
  EXPECT_EQ(made->first.size(), 20u);
  EXPECT_EQ(made->second->ID(), made->first);
  auto kept = f->CreateTransformWithID("00000000000000000001", config, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->ID(), "00000000000000000001");

  // Only the first letter needs changing here; an empty name must come back empty.
  EXPECT_EQ(KindName("compute"), "Compute");
  EXPECT_EQ(KindName("Alarm"), "Alarm");
  EXPECT_EQ(KindName(""), "");
  EXPECT_EQ(FindFactory("compute"), nullptr);  // the table is case-sensitive
  EXPECT_EQ(FindFactory("Translate")->Description(),
            "Translate from one value and datatype to another value and datatype.");
}

}  // namespace
}  // namespace vaxo::transforms
