// The protocol core (initialize, listings, tool calls with schema checks, prompts) and the SSE transport
// over an in-process stream.
#include "platform/mcp/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/message.h"
#include "platform/json/codec.h"
#include "platform/mcp/sse.h"

namespace vaxo::platform::mcp {
namespace {

using std::chrono::milliseconds;

// A text that does not decode fails the test but still yields a default value, so the caller's
// later checks run on and report.
base::Value Msg(std::string_view json_text) {
  auto v = json::Decode(json_text, {.keep_integers = true});
  EXPECT_TRUE(v.has_value()) << json_text;
  return v.value_or(base::Value());
}

base::Value Call(Server& s, std::string_view request) {
  auto reply = s.HandleMessage(Msg(request));
  EXPECT_TRUE(reply.has_value()) << request;
  return reply ? Msg(*reply) : base::Value();
}

// Missing keys and non-maps give one shared null value, so lookups can be chained: At(At(r,
// "error"), "code") is null on a success reply. The reference leads into v, which must outlive its
// use.
const base::Value& At(const base::Value& v, std::string_view key) {
  static const base::Value none;
  const base::ValueMap* m = v.IfMap();
  if (m == nullptr) return none;
  auto it = m->find(key);
  return it == m->end() ? none : it->second;
}

// Builds a server with the tools zeta and alpha, which share one handler, and the prompt p. The
// handler goes by n: 7 fails with a plain error, 8 with InvalidParams, other values succeed. The
// handlers keep calls as a raw pointer, so the counter must outlive the server.
std::shared_ptr<Server> Fixture(std::atomic<int>* calls = nullptr) {
  auto s = std::make_shared<Server>("test-server", "1.0.0");
  Tool t;
  t.name = "zeta";
  t.description = "echo";
  t.input_schema =
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":1},"kind":{"type":"string","enum":["a","b"]}},"required":["n"]})";
  t.handler = [calls](const base::Value& args) -> base::Result<ToolResult> {
    if (calls) ++*calls;
    const base::Value& n = At(args, "n");
    if (n.IsInt() && n.AsInt() == 7) return base::Fail("seven is refused");
    if (n.IsInt() && n.AsInt() == 8) return base::Fail(InvalidParams("eight does not fit"));
    return ToolResult{.texts = {"ok"}, .structured = R"({"text":"ok"})", .is_error = false};
  };
  EXPECT_TRUE(s->AddTool(t).has_value());
  // AddTool took a copy, so t can be registered again under another name. Adding zeta before alpha
  // makes the insertion order differ from the name order, which gives the listing test its point.
  t.name = "alpha";
  EXPECT_TRUE(s->AddTool(t).has_value());
  s->AddPrompt(Prompt{.name = "p",
                      .description = "a prompt",
                      .arguments = {{"topic", "what", true}, {"extra", "more", false}},
                      .handler = [](const std::map<std::string, std::string>& a) -> base::Result<PromptResult> {
                        // at() would throw without topic, but getPrompt refuses a call that lacks
                        // a required argument before it gets here.
                        return PromptResult{.description = "d", .messages = {{"user", "about " + a.at("topic")}}};
                      }});
  return s;
}

TEST(ServerTest, InitializeAnswersKnownRevisionOrTheNewest) {
  auto s = Fixture();
  // The last two rows ask for an unknown and an empty revision and fall back to the newest.
  // Appending to kProtocolVersions changes the answer expected in both.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"1999-01-01", "2025-06-18"}, {"", "2025-06-18"}};
  for (const Case& c : cases) {
    base::Value r = Call(*s, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                                 c.asked + R"("}})");
    const base::Value& result = At(r, "result");
    EXPECT_EQ(At(result, "protocolVersion"), base::Value(c.answered)) << c.asked;
    EXPECT_TRUE(At(At(result, "capabilities"), "tools").IsMap());
    EXPECT_TRUE(At(At(result, "capabilities"), "prompts").IsMap());
    // Null means that the key is absent, as only prompts and tools are announced.
    EXPECT_TRUE(At(At(result, "capabilities"), "resources").IsNull());
    EXPECT_EQ(At(At(result, "serverInfo"), "name"), base::Value("test-server"));
  }
}

TEST(ServerTest, NotificationsGetNoReplyAndUnknownMethodsAnError) {
  auto s = Fixture();
  EXPECT_FALSE(s->HandleMessage(Msg(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")).has_value());
  base::Value r = Call(*s, R"({"jsonrpc":"2.0","id":"x","method":"nope"})");
  EXPECT_EQ(At(At(r, "error"), "code"), base::Value(kMethodNotFound));
  EXPECT_EQ(At(r, "id"), base::Value("x"));
  r = Call(*s, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_TRUE(At(r, "result").IsMap());
}

TEST(ServerTest, ToolsAreListedByNameWithSchemas) {
  auto s = Fixture();
  base::Value r = Call(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const base::ValueList* tools = At(At(r, "result"), "tools").IfList();
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(At((*tools)[0], "name"), base::Value("alpha"));
  EXPECT_EQ(At((*tools)[1], "name"), base::Value("zeta"));
  EXPECT_TRUE(At((*tools)[0], "inputSchema").IsMap());
}

TEST(ServerTest, ToolCallsCheckArgumentsBeforeTheHandler) {
  std::atomic<int> calls{0};
  auto s = Fixture(&calls);
  // The rows cover three outcomes: a plain result, a result with isError, and a JSON-RPC error. n
  // = 8 passes the schema, whose minimum is 1, and gets its -32602 from the handler; the other
  // error rows are stopped by the schema.
  struct Case {
    const char* args;
    int code;           // JSON-RPC error code, 0 for a result
    bool is_error;      // result's isError
  } cases[] = {
      {R"({"n":3})", 0, false},
      {R"({"n":3,"kind":"a"})", 0, false},
      {R"({})", kInvalidParams, false},               // required missing
      {R"({"n":0})", kInvalidParams, false},          // below minimum
      {R"({"n":2.5})", kInvalidParams, false},        // not an integer
      {R"({"n":3,"kind":"c"})", kInvalidParams, false},  // not in the enumeration
      {R"({"n":7})", 0, true},                        // handler error: a result with isError
      {R"({"n":8})", kInvalidParams, false},          // handler's binding failure
  };
  for (const Case& c : cases) {
    int before = calls.load();
    base::Value r = Call(*s, std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zeta","arguments":)") +
                                 c.args + "}}");
    // Error rows skip the call count below because they differ in it: n = 8 reaches the handler, n
    // = 0 does not.
    if (c.code != 0) {
      EXPECT_EQ(At(At(r, "error"), "code"), base::Value(c.code)) << c.args;
      continue;
    }
    const base::Value& result = At(r, "result");
    // isError is written only when true, so its being a boolean at all stands for a failed call.
    EXPECT_EQ(At(result, "isError").IsBool(), c.is_error) << c.args;
    const base::ValueList* content = At(result, "content").IfList();
    ASSERT_NE(content, nullptr);
    ASSERT_EQ(content->size(), 1u);
    if (c.is_error) {
      EXPECT_EQ(At((*content)[0], "text"), base::Value("seven is refused"));
      EXPECT_TRUE(At(result, "structuredContent").IsNull());
    } else {
      EXPECT_EQ(At(At(result, "structuredContent"), "text"), base::Value("ok"));
    }
    EXPECT_EQ(calls.load(), before + 1) << c.args;
  }
  // Schema failures never reach the handler.
  calls = 0;
  Call(*s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zeta","arguments":{"n":0}}})");
  EXPECT_EQ(calls.load(), 0);
  base::Value r = Call(*s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"missing"}})");
  EXPECT_EQ(At(At(r, "error"), "code"), base::Value(kInvalidParams));
}

TEST(ServerTest, ARepliesLargerThanTheBoundIsReplaced) {
  auto s = Fixture();
  Tool big{.name = "big",
           .description = "",
           .input_schema = R"({"type":"object","properties":{"n":{"type":"integer"}}})",
           .output_schema = "",
           .handler = [](const base::Value& args) -> base::Result<ToolResult> {
             return ToolResult{.texts = {std::string(static_cast<size_t>(At(args, "n").AsInt()), 'x')},
                               .structured = {},
                               .is_error = false};
           },
           .oversize_hint = "ask for a smaller n"};
  ASSERT_TRUE(s->AddTool(big).has_value());
  auto call = [&](int n, size_t bound) {
    auto reply = s->HandleMessage(
        Msg(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"big","arguments":{"n":)" +
            std::to_string(n) + "}}}"),
        bound);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  };
  // At the bound it passes; one byte over, the answer says so and how to ask for less.
  std::string fits = call(5000, 10000);
  // The first call had room to spare, as 5000 letters and the JSON around them stay below 10000
  // bytes. Its size now serves as the exact limit, and one byte less as the first bound that is
  // too small.
  EXPECT_EQ(call(5000, fits.size()), fits);
  base::Value over = Msg(call(5000, fits.size() - 1));
  EXPECT_EQ(At(At(over, "result"), "isError"), base::Value(true));
  const base::ValueList* content = At(At(over, "result"), "content").IfList();
  ASSERT_TRUE(content != nullptr && content->size() == 1) << fits.size();
  const base::Value& text = At((*content)[0], "text");
  EXPECT_EQ(text, base::Value(fmt::format("answer too large: {} bytes, more than the {} bytes one answer may carry; "
                                          "ask for a smaller n",
                                          fits.size(), fits.size() - 1)));
  // Any other reply too large is an error of its own.
  auto listed = s->HandleMessage(Msg(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})"), 50);
  ASSERT_TRUE(listed.has_value());
  // A listing has no isError form, so HandleMessage itself swaps in the error. Three tools with
  // their schemas take far more than 50 bytes.
  EXPECT_EQ(At(At(Msg(*listed), "error"), "code"), base::Value(kInternalError));
}

TEST(ServerTest, PromptsListAndGet) {
  auto s = Fixture();
  base::Value r = Call(*s, R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  const base::ValueList* prompts = At(At(r, "result"), "prompts").IfList();
  ASSERT_NE(prompts, nullptr);
  ASSERT_EQ(prompts->size(), 1u);
  // Assigning r replaces the tree that prompts points into, so prompts must not be used from here
  // on.
  r = Call(*s, R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p","arguments":{"topic":"x"}}})");
  const base::ValueList* msgs = At(At(r, "result"), "messages").IfList();
  ASSERT_NE(msgs, nullptr);
  EXPECT_EQ(At(At((*msgs)[0], "content"), "text"), base::Value("about x"));
  // Without arguments the required topic is missing, and the prompt's handler is not run.
  r = Call(*s, R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})");
  EXPECT_EQ(At(At(r, "error"), "code"), base::Value(kInvalidParams));
}

// A stream that records what is written, for the transport tests.
class FakeStream : public http::Stream {
 public:
  // May run on another thread than the test, hence the lock. Each accepted write wakes WaitFor;
  // after Close data is refused and the text stays as it was.
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    text_ += data;
    cv_.notify_all();
    return true;
  }
  bool Flush() override { return !Closed(); }
  void Close() override {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      // A second Close ends here, so each callback runs once.
      if (closed_) return;
      closed_ = true;
      // The callbacks are taken out under the lock and run without it, because one that calls
      // Closed or Write on this stream would lock the non-recursive mu_ twice.
      fns.swap(on_close_);
    }
    for (auto& fn : fns) fn();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WaitClosed(base::Duration) override { return Closed(); }
  // A callback given after Close runs at once, again outside the lock, so it is called whichever
  // of the two comes first.
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // Waits until the text holds `needle`; returns the text.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    // Gives up after 5 seconds and returns what has arrived, so a missing event shows up as a
    // failed check in the caller and not as a hang. Text written before the call counts too, since
    // the whole buffer is searched.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return text_.find(needle) != std::string::npos; });
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
  std::vector<std::function<void()>> on_close_;
};

http::Request Req(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // "/mcp?sessionid=ab" splits into the path "/mcp" and the raw_query "sessionid=ab". Without a
  // question mark find gives npos, so substr keeps the whole target as the path and raw_query
  // stays empty.
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

// Opens a session; returns the stream and the session id.
std::pair<std::shared_ptr<FakeStream>, std::string> Open(SSEHandler& h) {
  auto get = Req("GET", "/mcp");
  http::Response res = h.Handle(get);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream");
  auto stream = std::make_shared<FakeStream>();
  // The response carries a function that takes the stream; the endpoint event is written only once
  // it has one.
  res.stream(stream);
  // A blank line ends an SSE event, so the text then holds the whole first event.
  std::string text = stream->WaitFor("\n\n");
  const std::string prefix = "event: endpoint\ndata: /mcp?sessionid=";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The id runs from the end of the prefix to the next line break. The prefix has 37 characters,
  // so an id of 32 puts that break at index 69.
  std::string id = text.substr(prefix.size(), text.find('\n', prefix.size()) - prefix.size());
  EXPECT_EQ(id.size(), 32u);
  return {stream, id};
}

TEST(SSETest, SessionsCarryRepliesAsMessageEvents) {
  auto server = Fixture();
  SSEHandler h([&](const http::Request&) { return server; });
  auto [stream, id] = Open(h);
  auto [other, other_id] = Open(h);
  EXPECT_NE(id, other_id);
  EXPECT_EQ(h.SessionCount(), 2u);

  auto post = Req("POST", "/mcp?sessionid=" + id, R"({"jsonrpc":"2.0","id":41,"method":"ping"})");
  http::Response res = h.Handle(post);
  // The post is only acknowledged here; the ping's answer arrives on the session's stream.
  EXPECT_EQ(res.status, 202);
  EXPECT_TRUE(res.body.empty());
  std::string text = stream->WaitFor(R"("id":41)");
  EXPECT_NE(text.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":41,\"result\":{}}\n\n"), std::string::npos);

  // The rows cover a missing id, an unknown one, two unusable bodies and two refused methods.
  // [1,2] is well-formed JSON, yet it gets the same answer as broken text.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/mcp", "{}", 400, "sessionid must be provided\n"},
      {"POST", "/mcp?sessionid=feed", "{}", 404, "session not found\n"},
      {"POST", "/mcp?sessionid=" + id, "{not json", 400, "failed to parse body\n"},
      {"POST", "/mcp?sessionid=" + id, "[1,2]", 400, "failed to parse body\n"},
      {"PUT", "/mcp", "", 405, "invalid method\n"},
      {"DELETE", "/mcp?sessionid=" + id, "", 405, "invalid method\n"},
  };
  for (auto& c : cases) {
    auto r = Req(c.method, c.target, c.body);
    http::Response got = h.Handle(r);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.text) << c.method << " " << c.target;
  }

  stream->Close();
  // Close runs the stream's callbacks before it returns, so the session is expected to be gone at
  // once, without waiting.
  EXPECT_EQ(h.SessionCount(), 1u);
  auto gone = Req("POST", "/mcp?sessionid=" + id, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(h.Handle(gone).status, 404);
  h.Close();
  EXPECT_TRUE(other->Closed());
}

TEST(SSETest, AFullSessionQueueRefusesRatherThanGrows) {
  // One worker held inside a tool call, so the session's queue fills up.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto server = std::make_shared<Server>("s", "1");
  ASSERT_TRUE(server
                  ->AddTool(Tool{.name = "block",
                                 .description = "",
                                 .input_schema = R"({"type":"object"})",
                                 .output_schema = "",
                                 .handler = [&](const base::Value&) -> base::Result<ToolResult> {
                                   std::unique_lock lock(mu);
                                   entered = true;
                                   cv.notify_all();
                                   // The limit of 10 seconds lets the worker finish even if the
                                   // test stops early and never sets release.
                                   cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
                                   return ToolResult{.texts = {"done"}, .structured = {}, .is_error = false};
                                 },
                                 .oversize_hint = {}})
                  .has_value());
  // The counts below rest on these values: one message held by the single worker plus 3 queued
  // makes 4 accepted.
  SSEHandler h([&](const http::Request&) { return server; }, {.queue_capacity = 3, .workers = 1, .max_reply_bytes = 1u << 20});
  auto [stream, id] = Open(h);
  auto post = [&](int n) {
    auto r = Req("POST", "/mcp?sessionid=" + id,
                 R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + R"(,"method":"tools/call","params":{"name":"block"}})");
    return h.Handle(r).status;
  };
  EXPECT_EQ(post(1), 202);
  {
    // Message 1 must have left the queue before more are posted. Otherwise it could still take one
    // of the 3 places, and message 4 would be refused.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  EXPECT_EQ(post(2), 202);
  EXPECT_EQ(post(3), 202);
  EXPECT_EQ(post(4), 202);
  // Messages 2, 3 and 4 fill the queue, so the fifth is turned away and not held until a place is
  // free.
  EXPECT_EQ(post(5), 503);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The queued messages are answered in order.
  std::string text = stream->WaitFor(R"("id":4)");
  size_t p1 = text.find(R"("id":1)"), p2 = text.find(R"("id":2)"), p3 = text.find(R"("id":3)"), p4 = text.find(R"("id":4)");
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  // A refused message must not be answered later either.
  EXPECT_EQ(text.find(R"("id":5)"), std::string::npos);
  h.Close();
}

}  // namespace
}  // namespace vaxo::platform::mcp
