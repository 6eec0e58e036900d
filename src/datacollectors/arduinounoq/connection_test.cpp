/*
 * Tests Connection and Client over a Unix socket pair, with the test body acting as the remote
 * end. A call blocks until it is answered, so answered calls run on async threads while the test
 * thread reads the request and writes a reply carrying the same message id. Replies and incoming
 * messages are handled by the Run loop on a thread of its own; tests that install handlers do so
 * before that loop starts. Teardown closes both ends before it waits for the loop.
 */
#include "datacollectors/arduinounoq/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "datacollectors/arduinounoq/test_support.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {
namespace {

using testing::Eventually;
using testing::RecordingLogger;

// Counts the closes that reach the socket.
class CountingStream final : public Stream {
 public:
  explicit CountingStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  base::Status Close() override {
    ++closes;
    return s_->Close();
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<Stream> s_;
};

// One end of a socket pair runs a Connection; the test plays the peer on the other end, message by message.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = std::make_shared<CountingStream>(NewSocketStream(fds[0]));
    peer_ = NewSocketStream(fds[1]);
    peer_enc_ = std::make_unique<Encoder>(peer_);
    peer_dec_ = std::make_unique<Decoder>(peer_);
    conn_ = Connection::New(ours_, ours_);
    logger_ = std::make_shared<RecordingLogger>();
    conn_->SetLogger(logger_);
  }
  // Closing comes before the wait, because a loop still blocked on a read would keep get() from
  // returning. run_ is invalid when a test never called StartRun or already took the result, and
  // calling get() on it would then be undefined.
  void TearDown() override {
    (void)conn_->Close();
    (void)peer_->Close();
    if (run_.valid()) (void)run_.get();
  }
  void StartRun() {
    // The lambda holds its own shared_ptr, so the Connection lives at least until Run returns.
    run_ = std::async(std::launch::async, [c = conn_] { return c->Run(); });
  }
  // Blocks until a whole message has arrived. std::get throws if that message is not a Request,
  // which fails the test.
  Request PeerReadRequest() {
    auto m = peer_dec_->Decode();
    EXPECT_TRUE(m) << m.error().Text();
    return std::get<Request>(*m);
  }
  void PeerSend(const std::string& bytes) { ASSERT_TRUE(peer_->Write(bytes)); }

  std::shared_ptr<CountingStream> ours_;
  std::shared_ptr<Stream> peer_;
  std::unique_ptr<Encoder> peer_enc_;
  std::unique_ptr<Decoder> peer_dec_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<RecordingLogger> logger_;
  std::future<base::Status> run_;
};

TEST_F(ConnectionTest, CallsTakeIdsInTurnAndGetTheirAnswers) {
  StartRun();
  // The second call starts only after the first has its answer, which makes the ids 1 and 2
  // predictable.
  for (uint32_t want : {1u, 2u}) {
    auto call = std::async(std::launch::async, [&] { return conn_->Call(chan::Context::Background(), "add", {Value(1)}); });
    Request r = PeerReadRequest();
    EXPECT_EQ(r.MsgID, want);
    EXPECT_EQ(r.Method, "add");
    ASSERT_TRUE(peer_enc_->EncodeResponse(Response{r.MsgID, Value(), Value("sum")}));
    auto got = call.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->AsString(), "sum");
  }
  // An error answer comes back as an RPCError.
  RPCError rpc;
  auto call = std::async(std::launch::async, [&] { return conn_->Call(chan::Context::Background(), "x", {}, &rpc); });
  Request r = PeerReadRequest();
  // The error is the list [5, "busy"]: the first element becomes the code and the second the text,
  // giving "rpc error [5]: busy".
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{r.MsgID, Value(ValueList{Value(5), Value("busy")}), Value()}));
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRPC));
  EXPECT_EQ(got.error().Text(), "rpc error [5]: busy");
  EXPECT_EQ(rpc.Code(), std::make_pair(int64_t{5}, true));
  EXPECT_EQ(conn_->Pending(), 0u);
}

TEST_F(ConnectionTest, DeadlineThenLateAnswerIsWarned) {
  StartRun();
  auto ctx = chan::Context::WithTimeout(chan::Context::Background(), base::Duration::Milliseconds(20));
  // Nothing answers at the peer end, so the 20 ms run out. The request still waits in the socket
  // buffer and is read below, after the call has given up.
  auto got = conn_->Call(ctx, "slow");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(chan::DeadlineExceeded()));
  EXPECT_EQ(conn_->Pending(), 0u);
  Request r = PeerReadRequest();
  // No call is waiting for this id any more, so the loop logs the reply and drops it.
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{r.MsgID, Value(), Value(1)}));
  auto attrs = logger_->WaitFor("unexpected response (double answer or unsolicited)");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs, (Logger::Attrs{{"msgid", std::to_string(r.MsgID)}}));
  // The loop goes on.
  auto call = std::async(std::launch::async, [&] { return conn_->Call(chan::Context::Background(), "next"); });
  Request next = PeerReadRequest();
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{next.MsgID, Value(), Value(2)}));
  EXPECT_TRUE(call.get());
}

TEST_F(ConnectionTest, CloseFailsEveryWaitingCallOnce) {
  StartRun();
  std::vector<std::future<Result<Value>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return conn_->Call(chan::Context::Background(), "wait"); }));
  }
  // Reading three requests proves that all three calls are out before Close. Their order is not
  // fixed, so the ids are not checked.
  for (int i = 0; i < 3; ++i) PeerReadRequest();
  ASSERT_TRUE(conn_->Close());
  EXPECT_TRUE(conn_->Close());  // the second close does nothing
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_FALSE(got);
    const bool closed = got.error().Is(ErrConnectionClosed) || got.error().Text() == "rpc error [4]: connection closed";
    EXPECT_TRUE(closed) << got.error().Text();
  }
  EXPECT_EQ(conn_->Pending(), 0u);
  EXPECT_EQ(ours_->closes, 1);
  EXPECT_TRUE(conn_->Done().Done());
  EXPECT_TRUE(run_.get());  // a close from this side ends the loop without an error
  EXPECT_FALSE(conn_->Notify("late"));
}

TEST_F(ConnectionTest, IncomingRequestsAndNotifications) {
  std::promise<std::pair<std::string, std::string>> seen;
  conn_->OnNotification([&](const std::string& method, const ValueList& params) {
    seen.set_value({method, platform::text::V(Value(params))});
  });
  StartRun();
  // Without a request handler the request is answered "method not implemented".
  PeerSend(EncodeMessage(Request{9, "x", {}}));
  auto answer = peer_dec_->Decode();
  ASSERT_TRUE(answer);
  const auto& resp = std::get<Response>(*answer);
  EXPECT_EQ(resp.MsgID, 9u);
  EXPECT_EQ(platform::text::V(resp.Error), "[2 method not implemented: x]");
  EXPECT_TRUE(resp.Result.IsNull());
  // A malformed but whole message is skipped; the next one is still handled.
  PeerSend(EncodeValue(Value(base::ValueMap{{"a", Value(1)}})) + EncodeMessage(Notification{"n", {Value(3)}}));
  auto f = seen.get_future();
  // The limit turns a lost notification into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(std::string("n"), std::string("[3]")));
  // The whole map was read before its shape was refused, so the decoder stands at the start of the
  // next message and the loop can go on.
  auto warned = logger_->WaitFor("protocol error (skipping)");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned, (Logger::Attrs{{"error", "expected array, got map[string]interface {}"}}));
}

TEST_F(ConnectionTest, RequestHandlerAnswers) {
  // respond takes the result first and the error second, the reverse of their order in Response; a
  // null error marks success.
  conn_->OnRequest([](const std::string& method, const ValueList& params, const ResponseSender& respond) {
    (void)respond(Value(method + ":" + platform::text::V(Value(params))), Value());
  });
  StartRun();
  PeerSend(EncodeMessage(Request{4, "echo", {Value("a")}}));
  auto answer = peer_dec_->Decode();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Response>(*answer).Result.AsString(), "echo:[a]");
}

TEST_F(ConnectionTest, PeerCloseEndsTheLoopQuietly) {
  // The fixture's conn_ shares this stream, but its loop is not started here, so the client is the
  // only reader.
  auto client = Client::NewClient(ours_);
  auto run = std::async(std::launch::async, [&] { return client->Run(); });
  ASSERT_TRUE(Eventually([&] { return client->Connected(); }));
  ASSERT_TRUE(peer_->Close());
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(client->Done().Done());
  EXPECT_FALSE(client->Connected());
}

TEST_F(ConnectionTest, IntegerMapKeyEndsTheLoopWithTheCodecError) {
  StartRun();
  PeerSend(std::string("\x93\x02\xa1m\x91\x81\x01\x02", 8));  // [2, "m", [{1: 2}]]
  // Unlike a wrong message shape, a map key that cannot be read leaves the decoder failed for
  // good, so Run returns by itself with the error and no Close is needed.
  auto st = run_.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Contains("msgpack: invalid map key")) << st.error().Text();
  EXPECT_TRUE(conn_->Done().Done());
}

TEST_F(ConnectionTest, RegisterStopsAtTheFirstFailureAndResetSendsEmptyParams) {
  auto client = Client::NewClient(ours_);
  auto run = std::async(std::launch::async, [&] { return client->Run(); });
  // Register sends one request per name and waits for each answer before the next, hence the
  // replies between the reads.
  auto reg = std::async(std::launch::async,
                        [&] { return client->Register(chan::Context::Background(), {"a", "b", "c"}); });
  Request a = PeerReadRequest();
  EXPECT_EQ(a.Method, "$/register");
  EXPECT_EQ(platform::text::V(Value(a.Params)), "[a]");
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{a.MsgID, Value(), Value(true)}));
  Request b = PeerReadRequest();
  EXPECT_EQ(platform::text::V(Value(b.Params)), "[b]");
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{b.MsgID, Value("refused"), Value()}));
  auto st = reg.get();
  ASSERT_FALSE(st);
  // A plain string as the error carries no code, so the text has no bracketed number.
  EXPECT_EQ(st.error().Text(), "rpc error: refused");

  auto reset = std::async(std::launch::async, [&] { return client->Reset(chan::Context::Background()); });
  Request r = PeerReadRequest();  // "c" was never sent
  EXPECT_EQ(r.Method, "$/reset");
  EXPECT_TRUE(r.Params.empty());
  ASSERT_TRUE(peer_enc_->EncodeResponse(Response{r.MsgID, Value(), Value()}));
  EXPECT_TRUE(reset.get());
  (void)client->Close();
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace vaxo::datacollectors::arduinounoq
