// The evaluation context and the condition functions, over an in-memory data cache.
#include "rulesengine/dcparams.h"

#include <gtest/gtest.h>

#include "platform/cond/cond.h"
#include "rulesengine/functions.h"
#include "rulesengine/test_support.h"

namespace vaxo::rulesengine {
namespace {

namespace cond = platform::cond;
using testing::FakeCache;

const base::Time kMsgTime = base::Time::Unix(2000, 0);
const base::Time kCacheTime = base::Time::Unix(1000, 0);

// The context as the receive loop fills it for a message of d1 carrying temp = 21.5.
void messageOfD1(dcParameters& ctx) {
  ctx.SetContext(kKeyTargetID, base::Value("d1"));
  ctx.SetContext(kKeyTimestamp, base::Value(kMsgTime));
  for (const char* key : {"/d1/temp", "temp", "/*/temp"}) ctx.SetContext(key, base::Value(21.5));
}

TEST(Context, GetResolvesFromTheMessageThenTheCache) {
  FakeCache cache;
  cache.Put("d1", "hum", 40.0);
  dcParameters ctx(&cache);
  messageOfD1(ctx);
  for (const char* name : {"/d1/temp", "temp", "/*/temp"}) EXPECT_EQ(ctx.Get(name).value(), base::Value(21.5)) << name;
  EXPECT_EQ(ctx.Get("/d1/hum").value(), base::Value(40.0));
  EXPECT_EQ(ctx.GetContextKey("/d1/hum"), base::Value(40.0)) << "a cached value joins the context";
  EXPECT_EQ(ctx.Get("/*/hum").value(), base::Value(40.0)) << "the asterisk stands for the message's node";
  EXPECT_TRUE(ctx.Get("hum").error().Is(ErrDataNotFound));
  EXPECT_TRUE(ctx.Get("/d2/temp").error().Is(ErrDataNotFound));

  dcParameters no_target(&cache);
  EXPECT_TRUE(no_target.Get("/*/hum").error().Is(ErrDataNotFound));
  EXPECT_EQ(no_target.Get("/d1/hum").value(), base::Value(40.0));
}

TEST(Context, GetValueResolvesWildcardsAndMarksThem) {
  FakeCache cache;
  cache.Put("d1", "hum", 40.0, kCacheTime);
  dcParameters ctx(&cache);
  messageOfD1(ctx);
  auto r = ctx.GetValue("/*/temp");
  EXPECT_EQ(r.name, "/d1/temp");
  EXPECT_EQ(r.value, base::Value(21.5));
  EXPECT_TRUE(r.time.Equal(kMsgTime)) << "a context value takes the message's time";
  EXPECT_TRUE(r.found);
  EXPECT_EQ(ctx.GetContextKey(kKeyIsWildCard), base::Value(true));
  ctx.GetValue("/d1/temp");
  EXPECT_EQ(ctx.GetContextKey(kKeyIsWildCard), base::Value(false));

  Value m = ctx.GetMetric("d1", "hum");
  EXPECT_EQ(m.NodeID, "/d1/hum");
  EXPECT_EQ(m.Val, base::Value(40.0));
  EXPECT_TRUE(m.Time.Equal(kCacheTime)) << "a cached value keeps its own time";
  EXPECT_TRUE(m.Valid);
  EXPECT_FALSE(ctx.GetMetric("d9", "x").Valid);

  dcParameters no_target(&cache);
  EXPECT_FALSE(no_target.GetValue("/*/hum").found);
  EXPECT_TRUE(no_target.GetValue("/d1/hum").found);
}

TEST(Context, SnapshotIsACopy) {
  FakeCache cache;
  dcParameters ctx(&cache);
  messageOfD1(ctx);
  auto snap = ctx.Snapshot();
  ctx.Clear();
  EXPECT_TRUE(ctx.GetContext().empty());
  EXPECT_EQ(snap->GetContextKey("temp"), base::Value(21.5));
}

// The functions on the change of /d1/t, given what the cache holds for it.
TEST(Functions, OnTheChangeOfAMetric) {
  struct Case {
    std::vector<metric::Any> cached;  // oldest first
    std::string condition;
    bool want;
  } cases[] = {
      {{}, "changed('[/d1/t]')", true},  // never seen: counts as a change of 1
      {{}, "increased('[/d1/t]')", true},
      {{}, "increasedBy('[/d1/t]', 1)", true},
      {{}, "increasedBy('[/d1/t]', 1.5)", false},
      {{20.0}, "changed('[/d1/t]')", false},  // one sample: no previous value
      {{20.0, 21.5}, "changed('[/d1/t]') && increased('[/d1/t]')", true},
      {{20.0, 21.5}, "decreased('[/d1/t]')", false},
      {{20.0, 21.5}, "increasedBy(\"[/d1/t]\", 1.5)", true},
      {{20.0, 21.5}, "increasedBy(\"[/d1/t]\", 1.6)", false},
      {{20.0, 18.0}, "decreasedBy('[/d1/t]', 2)", true},
      {{20.0, 18.0}, "decreasedBy('[/d1/t]', 2.5)", false},
      {{true, false}, "changed('[/d1/t]') && increased('[/d1/t]') && !decreased('[/d1/t]')", true},
      {{std::string("on"), std::string("off")}, "changed('[/d1/t]')", true},
      {{std::string("on"), std::string("on")}, "changed('[/d1/t]')", false},
      {{20.0, std::string("broken")}, "increased('[/d1/t]')", true},
      {{20.0, 20.0}, "received()", true},
      // A wildcard reads the newest cached value of the message's node as the previous one.
      {{20.0, 21.5}, "changed('[/*/t]')", false},
  };
  for (const auto& c : cases) {
    FakeCache cache;
    for (const auto& v : c.cached) cache.Put("d1", "t", v);
    dcParameters ctx(&cache);
    ctx.SetContext(kKeyTargetID, base::Value("d1"));
    auto compiled = cond::Compile(c.condition, EvalFunctions(ctx));
    ASSERT_TRUE(compiled) << c.condition << ": " << compiled.error().Text();
    auto got = compiled->Evaluate(ctx);
    ASSERT_TRUE(got) << c.condition << ": " << got.error().Text();
    EXPECT_EQ(*got, base::Value(c.want)) << c.condition << " with " << c.cached.size() << " samples";
  }
}

// A message that the transform engine cached before its evaluation, when later readings of its run are
// cached too: the functions compare it with the reading written before it, as they did while it was the
// newest. Here the message of d1 carries t = 21.5 at kMsgTime, after 20 and before 21.5 and 30.
TEST(Functions, OnAMessageCachedBeforeItsEvaluation) {
  const base::Time before = base::Time::Unix(1500, 0);
  const base::Time later = base::Time::Unix(2500, 0);
  const base::Time last = base::Time::Unix(3000, 0);
  struct Case {
    std::string condition;
    bool cached;  // given to SetCachedMessage
    bool want;
  } cases[] = {
      {"changed('[/d1/t]')", true, true},  // 21.5 after 20
      {"increasedBy('[/d1/t]', 1.5) && !increasedBy('[/d1/t]', 1.6)", true, true},
      {"changed('[/d1/t]')", false, false},  // not cached before: the second-newest, the later 21.5
      // A wildcard compares with the newest value as the message left the cache: its own.
      {"changed('[/*/t]')", true, false},
      {"changed('[/*/t]')", false, true},  // the newest, 30
      // A metric the message does not carry: the cache's newest two, whatever the message.
      {"changed('[/d2/u]')", true, true},
      {"changed('[/d1/u]')", true, false},
  };
  for (const auto& c : cases) {
    FakeCache cache;
    cache.Put("d1", "t", 20.0, before);
    cache.Put("d1", "t", 21.5, kMsgTime);
    cache.Put("d1", "t", 21.5, later);
    cache.Put("d1", "t", 30.0, last);
    cache.Put("d2", "u", 1.0);
    cache.Put("d2", "u", 2.0);
    cache.Put("d1", "u", 5.0);
    cache.Put("d1", "u", 5.0);
    dcParameters ctx(&cache);
    messageOfD1(ctx);
    msg::ValueTable data{{"temp", base::Value(21.5)}, {"t", base::Value(21.5)}};
    for (const char* key : {"/d1/t", "t", "/*/t"}) ctx.SetContext(key, base::Value(21.5));
    if (c.cached) ctx.SetCachedMessage(&data, kMsgTime);
    auto compiled = cond::Compile(c.condition, EvalFunctions(ctx));
    ASSERT_TRUE(compiled) << c.condition << ": " << compiled.error().Text();
    auto got = compiled->Evaluate(ctx);
    ASSERT_TRUE(got) << c.condition << ": " << got.error().Text();
    EXPECT_EQ(*got, base::Value(c.want)) << c.condition << (c.cached ? " (cached)" : "");
  }

  // Its own sample no longer held (or stamped otherwise): the second-newest, as before. Clear forgets the
  // message.
  FakeCache cache;
  cache.Put("d1", "t", 20.0, before);
  cache.Put("d1", "t", 21.5, later);
  cache.Put("d1", "t", 21.5, last);
  dcParameters ctx(&cache);
  messageOfD1(ctx);
  msg::ValueTable data{{"t", base::Value(21.5)}};
  ctx.SetContext("/d1/t", base::Value(21.5));
  ctx.SetCachedMessage(&data, kMsgTime);
  EXPECT_EQ(ctx.GetDelta("/d1/t"), 0);
  ctx.Clear();
  ctx.SetContext(kKeyTargetID, base::Value("d1"));
  ctx.SetContext("/d1/t", base::Value(30.0));
  EXPECT_EQ(ctx.GetDelta("/d1/t"), 8.5);
}

TEST(Functions, WrongArgumentsFailTheEvaluation) {
  FakeCache cache;
  dcParameters ctx(&cache);
  for (const char* condition : {"changed(1)", "changed()", "increased('x')", "increasedBy('[/d1/t]')",
                                "decreasedBy('[/d1/t]', 'two')"}) {
    auto compiled = cond::Compile(condition, EvalFunctions(ctx));
    ASSERT_TRUE(compiled) << condition;
    auto got = compiled->Evaluate(ctx);
    ASSERT_FALSE(got) << condition;
    EXPECT_TRUE(got.error().Is(ErrInvalidArguments)) << condition << ": " << got.error().Text();
  }
  EXPECT_FALSE(cond::Compile("unknown('[/d1/t]')", InitEvalFunctions()));
}

}  // namespace
}  // namespace vaxo::rulesengine
