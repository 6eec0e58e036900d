#include "datacollectors/javascriptmanager/javascriptmanager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "platform/testing/eventually.h"

namespace vaxo::datacollectors::javascriptmanager {
namespace {

namespace fs = std::filesystem;
using platform::chan::Context;

class JSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("jsm-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    m_ = std::make_unique<JSManager>((root_ / "codecs").string());
    m_->Init();
    ASSERT_TRUE(fs::is_directory(root_ / "codecs"));
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / "codecs" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  // Moves the file's modification time `seconds` into the future.
  void Touch(const std::string& rel, int seconds) {
    const fs::path p = root_ / "codecs" / rel;
    struct timespec times[2] = {{::time(nullptr) + seconds, 0}, {::time(nullptr) + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  Result<std::string> Call(const std::string& name, const base::Value& msg = base::Value("m"), int64_t limit = 5,
                           const Context& ctx = Context::Background()) {
    return m_->Execute(ctx, name, {{"source_ip", base::Value("127.0.0.1")}}, msg, limit);
  }

  fs::path root_;
  std::unique_ptr<JSManager> m_;
};

constexpr const char* kCounter = "var n = 0; function decode(context, msg) { n++; return {n: n}; }";

TEST_F(JSManagerTest, DecodeGetsContextAndMessageAndItsResultAsJSON) {
  Write("echo.js", R"(function decode(c, m) { return {ip: c.source_ip, same: msg === m && context.source_ip === c.source_ip, m: m}; }
                      function encode() {})");
  Write("five.js", "function decode() { return 5; }");
  Write("abc.js", "function decode() { return 'abc'; }");
  Write("undef.js", "function decode() {}");
  Write("nul.js", "function decode() { return null; }");
  EXPECT_EQ(*Call("echo", base::Value(base::ValueMap{{"a", base::Value(int64_t{1})}})),
            R"({"ip":"127.0.0.1","same":true,"m":{"a":1}})");
  EXPECT_FALSE(m_->Get("echo")->encodeFn.empty());
  EXPECT_EQ(*Call("five"), "5");
  EXPECT_EQ(*Call("abc"), R"("abc")");
  for (const char* name : {"undef", "nul"}) {
    auto out = Call(name);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "error serializing result object");
  }
}

TEST_F(JSManagerTest, LoadFailures) {
  Write("good.js", kCounter);
  Write("thrower.js", kCounter);
  Write("nodecode.js", kCounter);
  ASSERT_TRUE(m_->LoadScript("thrower"));
  ASSERT_TRUE(m_->LoadScript("nodecode"));
  Write("thrower.js", "throw new Error('bad start');");
  Write("nodecode.js", "var decode = 5;");
  Write("syntax.js", "function decode( {");
  fs::create_directories(root_ / "codecs" / "folder.js");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "evil.js") << kCounter;
  fs::create_symlink(root_ / "outside" / "evil.js", root_ / "codecs" / "evil.js");
  fs::create_symlink(root_ / "codecs" / "good.js", root_ / "codecs" / "alias.js");
  const std::string dir = (root_ / "codecs").string();

  struct Case {
    std::string name;
    std::string error;  // empty: loads
    bool removed;
  } cases[] = {
      {"missing", "decoder not found", false},
      {"../outside/evil", "decoder not found", false},
      {"evil", "decoder not found", false},  // a symlink that leaves the folder
      {std::string("good\0x", 6), "decoder not found", false},
      {"folder", "error reading decoder", false},
      {"syntax", "compilation error: SyntaxError", false},
      {"thrower", dir + "/thrower.js: Error: bad start", true},
      {"nodecode", dir + "/nodecode.js: 'decode' function not found", true},
      {"alias", "", false},  // a symlink that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = m_->LoadScript(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    EXPECT_EQ(m_->Get(c.name), nullptr);
    if (c.removed) continue;
    auto out = Call(c.name);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "error while loading decoder: " + st.error().Text());
    EXPECT_EQ(m_->Get(c.name), nullptr);
  }
}

TEST_F(JSManagerTest, FailedReloadKeepsTheLoadedVersionOnlyForFileErrors) {
  Write("s.js", kCounter);
  ASSERT_EQ(*Call("s"), R"({"n":1})");
  Write("s.js", "function decode( {");
  EXPECT_FALSE(m_->LoadScript("s"));
  EXPECT_EQ(*Call("s"), R"({"n":2})");  // still the first version, with its state
}

TEST_F(JSManagerTest, GlobalsCountAcrossCallsUntilANewerFileIsReloaded) {
  Write("count.js", kCounter);
  Write("other.js", kCounter);
  Write("sub/deeper/sensor.js", kCounter);
  EXPECT_EQ(*Call("count"), R"({"n":1})");
  EXPECT_EQ(*Call("count"), R"({"n":2})");
  EXPECT_EQ(*Call("other"), R"({"n":1})");

  // A rewrite in the same second as the load is not newer. The rewrite is given the loaded file's second
  // itself, so that a slow machine crossing into the next second does not make it newer.
  const fs::path count = root_ / "codecs" / "count.js";
  struct stat loaded{};
  ASSERT_EQ(::stat(count.c_str(), &loaded), 0);
  Write("count.js", kCounter);
  struct timespec same[2] = {{loaded.st_mtime, 999'999'999}, {loaded.st_mtime, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, count.c_str(), same, 0), 0);
  auto [all, updated] = m_->ScanDirectory();
  EXPECT_EQ(all, (std::vector<std::string>{"count", "other", "sensor"}));
  EXPECT_TRUE(updated.empty());

  Touch("count.js", 5);
  std::tie(all, updated) = m_->ScanDirectory();
  EXPECT_EQ(updated, std::vector<std::string>{"count"});
  ASSERT_TRUE(m_->SoftLoadScripts());
  EXPECT_EQ(*Call("count"), R"({"n":1})");
  EXPECT_EQ(*Call("other"), R"({"n":2})");

  // A name listed from a subfolder is loaded from the folder itself.
  EXPECT_FALSE(m_->LoadScript("sensor"));
  EXPECT_EQ(m_->LoadScript("sub/deeper/sensor").error().Text(), "decoder not found");
}

TEST_F(JSManagerTest, TimeLimitStopsASpinningDecoderAndTheNextCallRuns) {
  Write("spin.js", "var n = 0; function decode(c, m) { n++; if (m === 'spin') { while (true) {} } return {n: n}; }");
  auto out = Call("spin", base::Value("spin"), 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "error calling decoder function, timeout");
  EXPECT_EQ(*Call("spin"), R"({"n":2})");

  // Limit 0: the decoder's own Timeout.
  m_->Get("spin")->Timeout = 1;
  out = Call("spin", base::Value("spin"), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "error calling decoder function, timeout");

  // An ended context stops the call, also one that ended before it began.
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  out = Call("spin", base::Value("spin"), 60, ended);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "error calling decoder function, context canceled");
  EXPECT_TRUE(Call("spin").has_value());

  // The file's own code has the call's limit too, and a decoder whose code never ends is not kept.
  Write("toploop.js", "while (true) {} function decode() { return 1; }");
  out = Call("toploop", base::Value("m"), 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "error while loading decoder: " + (root_ / "codecs" / "toploop.js").string() + ": timeout");
  EXPECT_EQ(m_->Get("toploop"), nullptr);
}

TEST_F(JSManagerTest, OneDecoderIsSerialisedWhileAnotherRuns) {
  Write("busy.js", "function decode(c, m) { if (m === 'spin') { while (true) {} } return 'done'; }");
  Write("free.js", "function decode() { return 'free'; }");
  m_ = std::make_unique<JSManager>((root_ / "codecs").string(), platform::js::Options{}, 3);
  ASSERT_TRUE(m_->LoadScript("busy"));
  Context ctx = Context::WithCancel(Context::Background());
  auto spinning = std::async(std::launch::async, [&] { return Call("busy", base::Value("spin"), 60, ctx); });
  // Once the first call holds the decoder, a second call of it waits.
  ASSERT_TRUE(platform::testing::Eventually([&] {
    if (!m_->Get("busy")->execMu.try_lock()) return true;
    m_->Get("busy")->execMu.unlock();
    return false;
  }));
  auto waiting = std::async(std::launch::async, [&] { return Call("busy"); });
  EXPECT_EQ(*Call("free"), R"("free")");  // another decoder answers meanwhile
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(spinning.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(spinning.get().error().Text(), "error calling decoder function, context canceled");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*waiting.get(), R"("done")");
}

// The first calls of a decoder not loaded yet, made at once, each load the file while the other does:
// they keep the one copy that was stored first, so its globals count every call and one call waits for
// the other. (The file's code at its top level takes a while, so that the loads overlap.)
TEST_F(JSManagerTest, FirstCallsAtOnceShareOneLoadedDecoder) {
  Write("slowload.js", "var t = Date.now(); while (Date.now() - t < 300) {}\n" + std::string(kCounter));
  m_ = std::make_unique<JSManager>((root_ / "codecs").string(), platform::js::Options{}, 3);
  auto a = std::async(std::launch::async, [&] { return Call("slowload"); });
  auto b = std::async(std::launch::async, [&] { return Call("slowload"); });
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  std::set<std::string> counts{*ra, *rb};
  EXPECT_EQ(counts, (std::set<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(*Call("slowload"), R"({"n":3})");
}

// Calls that hang (one runs, one waits for the same decoder) take the run slots; a further call, of any
// decoder, is refused at once instead of holding its caller's thread, and runs once a slot is free.
TEST_F(JSManagerTest, CallsBeyondTheRunBoundAreBusyAtOnce) {
  Write("hog.js", "function decode(c, m) { var a = []; while (true) { a.push(new Array(100000).join('x')); } }");
  Write("free.js", "function decode() { return 'free'; }");
  Context ctx = Context::WithCancel(Context::Background());
  auto first = std::async(std::launch::async, [&] { return Call("hog", base::Value("m"), 60, ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return m_->Runs() == 1 && m_->Get("hog") != nullptr; }));
  auto second = std::async(std::launch::async, [&] { return Call("hog", base::Value("m"), 60, ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return m_->Runs() == 2; }));
  auto out = Call("free");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrBusy)) << out.error().Text();
  ctx.Cancel();
  for (auto* call : {&first, &second}) {
    ASSERT_EQ(call->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call->get().error().Text(), "error calling decoder function, context canceled");
  }
  EXPECT_EQ(*Call("free"), R"("free")");
}

TEST(JSManagerDefault, NoRegistryMeansNotFound) {
  auto out = ExecuteScript(nullptr, Context::Background(), "x", {}, base::Value(), 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "error while loading decoder: decoder not found");
}

}  // namespace
}  // namespace vaxo::datacollectors::javascriptmanager
