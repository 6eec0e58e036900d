#include "platform/js/js.h"
#include "platform/testing/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/chan/pool.h"

namespace vaxo::platform::js {
namespace {

std::unique_ptr<VM> Load(std::string_view source, Options options = {}) {
  auto vm = VM::New(options);
  EXPECT_TRUE(vm.has_value());
  auto program = (*vm)->Compile(source, "decoder");
  EXPECT_TRUE(program.has_value()) << program.error().Text();
  auto ran = (*vm)->Run(*program);
  EXPECT_TRUE(ran.has_value()) << ran.error().Text();
  return std::move(*vm);
}

Result<std::string> CallJSON(VM& vm, std::string_view fn, const base::Value& arg = {}) {
  Ref f = vm.Global(fn);
  auto a = vm.ToValue(arg);
  if (!a) return std::unexpected(a.error());
  auto out = vm.Call(f, nullptr, {&*a});
  if (!out) return std::unexpected(out.error());
  return vm.ToObjectJSON(*out);
}

using platform::testing::Eventually;

TEST(JS, ValuesGoInAndComeOutAsJSON) {
  auto vm = Load(R"(
    var calls = 0;
    function echo(v) { calls++; return v; }
    function count() { return calls; }
    function five() { return 5; }
    function text() { return "abc"; }
    function nothing() {}
    function nul() { return null; }
    function fn() { return function() {}; }
    function cycle() { var o = {}; o.o = o; return o; })");
  base::ValueMap in{{"n", base::Value(int64_t{7})}, {"s", base::Value("é\"")}, {"l", base::Value(base::ValueList{true, nullptr, 1.5})}};
  EXPECT_EQ(*CallJSON(*vm, "echo", base::Value(in)), R"({"l":[true,null,1.5],"n":7,"s":"é\""})");
  EXPECT_EQ(*CallJSON(*vm, "echo", base::Value("room1,21.57")), R"("room1,21.57")");
  EXPECT_EQ(*CallJSON(*vm, "count"), "2");  // globals live on between calls
  EXPECT_EQ(*CallJSON(*vm, "five"), "5");
  EXPECT_EQ(*CallJSON(*vm, "text"), R"("abc")");
  for (const char* fn : {"nothing", "nul", "fn", "cycle"}) EXPECT_FALSE(CallJSON(*vm, fn).has_value()) << fn;
}

// Scripts run on threads with kDeepStack (platform/chan/pool.h): a script that recurses without end
// fails with the interpreter's error instead of overflowing it.
TEST(JS, EndlessRecursionFailsWithinTheDeepThreadStack) {
  std::string error;
  chan::NamedThread t("js-deep", chan::kDeepStack, [&] {
    auto vm = Load("function down(n) { return down(n + 1) + 1; }");
    auto out = vm->Call(vm->Global("down"), nullptr, {});
    error = out ? std::string("no error") : out.error().Text();
  });
  t.join();
  EXPECT_NE(error.find("RangeError"), std::string::npos) << error;
}

TEST(JS, CompileAndRunErrorsCarryTheInterpretersMessage) {
  auto vm = VM::New();
  ASSERT_TRUE(vm.has_value());
  auto bad = (*vm)->Compile("function decode( {", "decoder");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("SyntaxError: ", 0), 0u) << bad.error().Text();

  auto throws = (*vm)->Compile("throw new Error('boom')", "decoder");
  ASSERT_TRUE(throws.has_value());
  auto ran = (*vm)->Run(*throws);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "Error: boom");

  EXPECT_FALSE((*vm)->IsFunction((*vm)->Global("decode")));
  auto missing = (*vm)->Call((*vm)->Global("decode"), nullptr, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("TypeError", 0), 0u) << missing.error().Text();
}

// A call that spins is stopped from another thread, wherever it spins, even when the script catches
// every error; the next call runs normally once the interruption is cleared.
TEST(JS, InterruptFromAnotherThreadStopsTheRunningCall) {
  auto vm = Load(R"(
    var m1, m2;
    function spin() { m1 = "x".repeat(50000); while (true) {} }
    function spinInSort() {
      m2 = "y".repeat(50000);
      [3, 1, 2].sort(function(a, b) { for (;;) { try { while (true) {} } catch (e) {} } });
    }
    function ok() { return {fine: true}; })");
  for (const char* fn : {"spin", "spinInSort"}) {
    SCOPED_TRACE(fn);
    const size_t before = vm->MemoryUsed();
    auto call = std::async(std::launch::async, [&] { return CallJSON(*vm, fn); });
    ASSERT_TRUE(Eventually([&] { return vm->MemoryUsed() > before + 40000; }));
    vm->Interrupt("timeout");
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto out = call.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "timeout");

    // Pending until cleared: the next call fails at once; after clearing it runs.
    EXPECT_FALSE(CallJSON(*vm, "ok").has_value());
    vm->ClearInterrupt();
    EXPECT_EQ(*CallJSON(*vm, "ok"), R"({"fine":true})");
  }
}

TEST(JS, MemoryCapFailsTheCallNotTheProcess) {
  auto vm = Load(R"(
    function grow() { var a = []; for (var i = 0; ; i++) a.push("z".repeat(100000) + i); }
    function small() { return [1, 2, 3]; })",
                 Options{.memory_limit = 4 * 1024 * 1024});
  auto out = CallJSON(*vm, "grow");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "Error: alloc failed") << out.error().Text();
  EXPECT_LE(vm->MemoryUsed(), size_t{4 * 1024 * 1024});
  EXPECT_EQ(*CallJSON(*vm, "small"), "[1,2,3]");

  EXPECT_FALSE(VM::New(Options{.memory_limit = 1024}).has_value());
}

// A heap that a script filled to its cap stays usable from the host: handing it a value, setting a
// global or calling fails with an error instead of ending the process.
TEST(JS, AFullHeapFailsHostCallsCleanly) {
  auto vm = Load(R"(
    var keep = [];
    function fill() { for (var i = 0; ; i++) keep.push("k".repeat(1000) + i); }
    function small() { return 1; })",
                 Options{.memory_limit = 2 * 1024 * 1024});
  ASSERT_FALSE(CallJSON(*vm, "fill").has_value());
  const base::Value big(std::string(1024 * 1024, 'b'));
  EXPECT_FALSE(vm->ToValue(big).has_value());
  EXPECT_FALSE(vm->SetGlobal("msg", big).has_value());
  EXPECT_FALSE(vm->Compile(std::string(1024 * 1024, ' ') + "1", "decoder").has_value());
  auto out = CallJSON(*vm, "small", big);
  EXPECT_FALSE(out.has_value());
  // Once what the script kept is let go, the heap serves again. The global is dropped from the host side:
  // running even "keep = null" needs a little memory, which a heap filled to the last bytes may not have
  // (how close the fill comes to the cap depends on the word size).
  ASSERT_TRUE(vm->SetGlobal("keep", base::Value()).has_value());
  EXPECT_EQ(*CallJSON(*vm, "small", big), "1");
}

// An interruption ends a script that spends its time inside built-in functions, where no bytecode runs
// for long stretches: the loop of joins below ran for minutes past its limit when only the bytecode
// counter looked at the interruption. Caught errors do not keep it alive either.
TEST(JS, InterruptEndsLongBuiltInCalls) {
  auto vm = Load(R"(
    function joins() { var a = []; while (true) { a.push(new Array(100000).join("x")); } }
    function caughtJoins() { for (;;) { try { new Array(1000000).join("y"); } catch (e) {} } }
    function oneLongJoin() { return new Array(50000000).join("z").length; }
    function backtrack() { var s = "a".repeat(100000); while (true) /(a+)+b/.test(s.slice(0, 40)); }
    function ok() { return 2; })",
                 Options{.memory_limit = 64 * 1024 * 1024});
  for (const char* fn : {"joins", "caughtJoins", "oneLongJoin", "backtrack"}) {
    SCOPED_TRACE(fn);
    vm->ClearInterrupt();
    const size_t before = vm->MemoryUsed();
    auto call = std::async(std::launch::async, [&] { return CallJSON(*vm, fn); });
    ASSERT_TRUE(Eventually([&] { return vm->MemoryUsed() > before + 90000; }));
    const auto asked = std::chrono::steady_clock::now();
    vm->Interrupt("timeout");
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    auto out = call.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "timeout");
    std::printf("%s ended %lld ms after the interruption\n", fn,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  vm->ClearInterrupt();
  EXPECT_EQ(*CallJSON(*vm, "ok"), "2");
}

}  // namespace
}  // namespace vaxo::platform::js
