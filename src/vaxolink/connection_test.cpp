// The connection manager against a fake event-stream server: sessions, forwarding both ways, refusals
// after a new connection, injected replies, lost streams and the reconnection loop's delays.
#include "vaxolink/connection.h"

#include <gtest/gtest.h>

#include "vaxolink/test_support.h"

namespace vaxolink {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSseServer;
using testing::LogCapture;
using testing::Pipe;
using testing::WaitFor;

constexpr const char* kEndpoint = "event: endpoint\ndata: /mcp?sessionid=abc\n\n";

// The short default delays let a reconnection happen in real time within a test; tests that must
// see no second attempt pass an hour.
Config ConfigFor(const std::string& url, Duration initial = 10ms, Duration max = 50ms) {
  return Config{url, initial, max, 100, 30s};
}

// A manager wired to pipes, with its four tasks running.
struct Bridge {
  // The pipes are declared before the manager because its initializer takes their descriptors, and
  // members are built in the order of declaration.
  Pipe in, out;
  std::unique_ptr<ConnectionManager> cm;
  Bridge(const Config& config, Clock& clock = Clock::Real())
      : cm(std::make_unique<ConnectionManager>(config, StdioFds{in.readFd(), out.writeFd()}, clock)) {}
  // Kept apart from the constructor, so a test can connect and look at the state before any task
  // runs.
  void Start() { cm->StartTasks(); }
  void Send(const std::string& line) { in.Write(line + "\n"); }
  ~Bridge() {
    in.CloseWrite();  // the stdin reader ends at the end of its input
    // The manager goes before the pipes, since its destructor waits for the tasks that still use
    // their descriptors.
    cm.reset();
  }
};

nlohmann::json Json(const std::optional<std::string>& line) {
  // Parsing is told not to throw, and no line at all becomes a JSON null.
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

TEST(ConnectionTest, NewSessionRefusesAllButInitializeThenForwardsBothWays) {
  LogCapture log;
  FakeSseServer server;
  // The parameter's name is in mixed case and another parameter follows: the id must come out as
  // "XyZ", with its case kept and cut at the ampersand.
  server.SetGetReply(200, "event: endpoint\r\ndata: /mcp?SessionId=XyZ&x=1\r\n\r\n");
  Bridge b(ConfigFor(server.URL()));
  ASSERT_EQ(b.cm->Connect(), std::nullopt);
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Connected);
  EXPECT_EQ(b.cm->GetSessionID(), "XyZ");
  EXPECT_TRUE(b.cm->GetNeedsSessionRefresh());
  ASSERT_EQ(log.With("Connected with session ID - refresh needed").size(), 1u);
  b.Start();

  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(*b.out.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"VAXO Server was reconnected. Please refresh the session."}})");
  // A text id must come back as text, and a line that is not JSON is answered with a null id.
  b.Send(R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list"})");
  EXPECT_EQ(Json(b.out.ReadLine())["id"], "a-1");
  b.Send("not json");
  EXPECT_TRUE(Json(b.out.ReadLine())["id"].is_null());
  // The three replies above came from the bridge alone; nothing was posted.
  EXPECT_TRUE(server.Posts().empty());

  b.Send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  // Sent right behind initialize without waiting for an answer: one processor handles the lines in
  // order, and the flag is already cleared when it takes this one.
  b.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_TRUE(WaitFor([&] { return server.Posts().size() == 2; }));
  auto posts = server.Posts();
  // The post spells the parameter in lower case, although the endpoint event did not.
  EXPECT_EQ(posts[0].target, "/mcp?sessionid=XyZ");
  EXPECT_EQ(posts[0].body, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
  EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_FALSE(b.cm->GetNeedsSessionRefresh());

  // Events: two data lines give two output lines; "data:x" gives x; comments, other fields and events
  // without an event line change nothing; CRLF line ends are read as LF.
  server.Send(": ping\n\n");
  server.Send("event: message\ndata: a\ndata: b\n\n");
  server.Send("data: dropped\n\n");
  server.Send("event: other\ndata: dropped too\n\n");
  server.Send("id: 7\r\nevent: message\r\ndata:x\r\n\r\n");
  server.Send("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");
  EXPECT_EQ(b.out.ReadLine(), "a");
  EXPECT_EQ(b.out.ReadLine(), "b");
  EXPECT_EQ(b.out.ReadLine(), "x");
  EXPECT_EQ(b.out.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");

  // Both directions are logged in full.
  ASSERT_TRUE(log.WaitCount("Protocol Transaction", 5));
  auto tx = log.With("Protocol Transaction");
  EXPECT_EQ(tx[0]["direction"], "stdio -> sse");
  EXPECT_EQ(tx[0]["method"], "initialize");
  EXPECT_EQ(tx[0]["id"], "2");
  // The posts take places 0 and 1, so place 2 is the first event. Its text is not JSON, which
  // gives the general method label and a null id.
  EXPECT_EQ(tx[2]["direction"], "sse -> stdio");
  EXPECT_EQ(tx[2]["method"], "response/notification");
  EXPECT_EQ(tx[2]["id"], "null");
  EXPECT_EQ(tx[2]["data"], "a\nb");
}

TEST(ConnectionTest, ServerRestartReconnectsAndAsksForARefresh) {
  LogCapture log;
  FakeSseServer server;
  // Each new stream gets the next session name, so "s1" and "s2" below tell which connection a
  // post used.
  server.NumberSessions();
  Bridge b(ConfigFor(server.URL()));
  ASSERT_EQ(b.cm->Connect(), std::nullopt);
  b.Start();
  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  b.Send(R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})");
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // All three must have reached the server before the stream ends: a request sent later could meet
  // the new connection instead and would not be lost with the old one.
  ASSERT_TRUE(WaitFor([&] { return server.Posts().size() == 3; }));
  EXPECT_EQ(server.Posts()[0].target, "/mcp?sessionid=s1");
  server.Send("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
  EXPECT_EQ(b.out.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // The request still waiting when its session is lost is answered by the bridge, once; the one answered
  // and the notification are not.
  server.EndStreams();
  EXPECT_EQ(b.out.ReadLine(),
            R"({"jsonrpc":"2.0","id":"two","error":{"code":-32000,"message":"VAXO Server is not available"}})");
  // The session and the state are read only after this entry, because the reconnection runs on
  // another thread.
  ASSERT_TRUE(log.WaitCount("Reconnected successfully", 1));
  EXPECT_EQ(log.With("Connection signal received while connected; lost connection?").size(), 1u);
  EXPECT_EQ(b.cm->GetSessionID(), "s2");
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Connected);

  b.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})");
  // Refused by the bridge, so it adds no post: the count goes from 3 to 6 with the three lines
  // that follow.
  EXPECT_EQ(Json(b.out.ReadLine())["error"]["message"], std::string(kRefreshNeeded));
  b.Send(R"({"jsonrpc":"2.0","id":6,"method":"initialize"})");
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  b.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})");
  ASSERT_TRUE(WaitFor([&] { return server.Posts().size() == 6; }));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(server.Posts()[i].target, "/mcp?sessionid=s2");
  // Requests posted on the new session wait for its stream, not for the old one's end.
  EXPECT_EQ(b.out.ReadLine(100ms), std::nullopt);
  // The stream that was replaced stopped reading without asking for another connection.
  EXPECT_EQ(server.Gets(), 2);
}

TEST(ConnectionTest, ServerDownAnswersTheClientItself) {
  LogCapture log;
  std::string url;
  {
    FakeSseServer gone;  // a port that was just free
    url = gone.URL();
  }
  // With delays of an hour no retry loop could connect during the test; the attempts seen are
  // those of Connect() and of the processor.
  Bridge b(ConfigFor(url, 1h, 1h));
  MaybeError err = b.cm->Connect();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("failed to connect: ")) << *err;
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Disconnected);
  b.Start();
  b.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})");
  EXPECT_EQ(*b.out.ReadLine(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"VAXO Server is not available"}})");
  // Counted before the second line is sent, because each line makes its own attempt and would add
  // an entry.
  EXPECT_EQ(log.With("Attempted to send message while not connected").size(), 1u);
  EXPECT_EQ(log.With("Auto-connect failed during message processing").size(), 1u);
  // Notifications are answered too, with a null id.
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(Json(b.out.ReadLine())["id"].is_null());
}

TEST(ConnectionTest, StatusOtherThan200FailsTheAttempt) {
  LogCapture log;
  FakeSseServer server;
  server.SetGetReply(503, "");
  Bridge b(ConfigFor(server.URL()));
  EXPECT_EQ(b.cm->Connect(), "SSE connection failed with status: 503");
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Disconnected);
  auto transitions = log.With("Gateway state transition");
  // A refused status ends the attempt without a reconnect signal, so there are two changes of
  // state and no third.
  ASSERT_EQ(transitions.size(), 2u);
  EXPECT_EQ(transitions[0]["from"], "disconnected");
  EXPECT_EQ(transitions[0]["to"], "connecting");
  EXPECT_EQ(transitions[1]["to"], "disconnected");

  // Made after the transitions were collected, since this manager writes to the same log.
  Bridge bad(ConfigFor("::not a url"));
  MaybeError err = bad.cm->Connect();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("failed to create request: ")) << *err;
}

TEST(ConnectionTest, NoSessionWithinTenSecondsGivesUpAndReconnects) {
  LogCapture log;
  FakeSseServer server;
  server.SetGetReply(200, ": no endpoint here\n\n");
  FakeClock clock;
  Bridge b(ConfigFor(server.URL(), 1h, 1h), clock);
  // The monitor alone is started, not all four tasks, so the only attempt under way is the one
  // made below.
  std::thread monitor([&] { b.cm->MonitorReconnection(); });
  MaybeError err;
  // Connect() blocks until the fake clock reaches its deadline, so it needs its own thread while
  // the test moves the clock.
  std::thread connect([&] { err = b.cm->Connect(); });
  // The deadline must be fixed before the clock moves. If the 9 s passed first, it would lie at 19
  // s and the next second would not reach it.
  ASSERT_TRUE(clock.WaitForWaiter());
  clock.Advance(9s);
  // Real time for the other thread to give up too early, if it were going to; at 9 s of 10 it must
  // still be connecting.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Connecting);
  clock.Advance(1s);
  // The join also makes it safe to read `err`, which the other thread writes.
  connect.join();
  EXPECT_EQ(err, "timeout waiting for session ID");
  // The given-up stream's reader fails its read and asks for a reconnection.
  EXPECT_TRUE(log.WaitCount("Retrying initial connection...", 1));
  EXPECT_EQ(log.With("SSE read error").size(), 1u);
  EXPECT_TRUE(log.WaitCount("Attempting to reconnect...", 1));
  // Ends the monitor's wait and the retry loop's hour of sleep, which the fake clock would never
  // finish. The monitor must be joined before the manager it uses is destroyed.
  b.cm->Shutdown();
  monitor.join();
}

TEST(ConnectionTest, RetryDelaysDoubleUpToTheCap) {
  LogCapture log;
  std::string url;
  {
    FakeSseServer gone;
    url = gone.URL();
  }
  FakeClock clock;
  Bridge b(ConfigFor(url, 1s, 5s), clock);
  std::thread loop([&] { b.cm->Reconnect(); });
  // Each delay doubles until doubling would pass the cap: 1, 2, 4, then 5 instead of 8, and 5 from
  // there on.
  const std::vector<Duration> expected = {1s, 2s, 4s, 5s, 5s};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(log.WaitCount("Attempting to reconnect...", i + 1));
    EXPECT_EQ(log.With("Attempting to reconnect...")[i]["delay"], expected[i].count()) << i;
    // The loop logs its delay before it sleeps. Moving the clock in between would start the sleep
    // from the later time, and it would not end.
    ASSERT_TRUE(clock.WaitForWaiter());
    // Nothing happens before the delay has passed in full.
    std::this_thread::sleep_for(10ms);
    // Round i begins with i failures behind it, so an attempt made too early would show as one
    // more.
    EXPECT_EQ(log.With("Reconnection failed").size(), i);
    clock.Advance(expected[i]);
    ASSERT_TRUE(log.WaitCount("Reconnection failed", i + 1));
  }
  // The loop is now before its sixth attempt; cancelling ends that sleep, and the loop logs its
  // end once.
  b.cm->Shutdown();
  loop.join();
  EXPECT_EQ(log.With("Reconnection cancelled").size(), 1u);
}

TEST(ConnectionTest, ZeroDelayRetriesWithoutPause) {
  LogCapture log;
  std::string url;
  {
    FakeSseServer gone;
    url = gone.URL();
  }
  FakeClock clock;  // never moved
  Bridge b(ConfigFor(url, 0s, 0s), clock);
  std::thread loop([&] { b.cm->Reconnect(); });
  // A delay of zero doubles to zero, and a pause of zero needs no movement of the clock. Three
  // failures show that the loop goes on and does not stop after the first.
  EXPECT_TRUE(log.WaitCount("Reconnection failed", 3));
  b.cm->Shutdown();
  loop.join();
}

TEST(ConnectionTest, RefusedPostIsLoggedAndARequestIsAnswered) {
  LogCapture log;
  FakeSseServer server;
  server.SetGetReply(200, kEndpoint);
  server.SetPostReply(500, "boom");
  Bridge b(ConfigFor(server.URL()));
  ASSERT_EQ(b.cm->Connect(), std::nullopt);
  // Cleared by hand, so the lines below are posted without an initialize request first.
  b.cm->SetNeedsSessionRefresh(false);
  b.Start();
  // Sent before the request on purpose: the first line read back has id 9, so the refused
  // notification produced no reply ahead of it.
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  b.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})");
  auto reply = Json(b.out.ReadLine());
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["error"]["message"], std::string(kNotAvailable));
  // Both posts were refused and logged, though only one was answered.
  ASSERT_TRUE(log.WaitCount("POST rejected by VAXO", 2));
  auto rejected = log.With("POST rejected by VAXO")[0];
  EXPECT_EQ(rejected["status"], 500);
  EXPECT_EQ(rejected["body"], "boom");
  EXPECT_EQ(log.With("Failed to forward message to SSE")[0]["error"], "POST returned 500");
  // Only the request was answered: the notification got nothing.
  EXPECT_EQ(b.out.ReadLine(200ms), std::nullopt);
  // A refused post is not taken for a lost connection: the state stays as it was.
  EXPECT_EQ(b.cm->GetState(), ConnectionState::Connected);
}

TEST(ConnectionTest, FailedPostAsksForAReconnection) {
  LogCapture log;
  FakeSseServer server;
  server.SetGetReply(200, "event: endpoint\ndata: /mcp?sessionid=abc\n\n");
  Bridge b(ConfigFor("http://127.0.0.1:1/mcp"));
  // A connected manager whose server URL no longer answers posts.
  b.cm->SetState(ConnectionState::Connected);
  // Setting the session by hand leaves no stream and no list of waiting requests, so the reply for
  // id 4 can come only from the failed post.
  b.cm->SetSessionID("abc");
  b.Start();
  b.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})");
  EXPECT_EQ(Json(b.out.ReadLine())["id"], 4);
  EXPECT_TRUE(log.WaitCount("HTTP POST failed", 1));
  // The failed post's signal finds the state still connected, which is the monitor's case for a
  // lost connection.
  EXPECT_TRUE(log.WaitCount("Connection signal received while connected; lost connection?", 1));
}

}  // namespace
}  // namespace vaxolink
