// The server over real sockets on 127.0.0.1: limits, concurrency, streams, stopping, TLS, files and
// WebSocket upgrades.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/http/static.h"
#include "platform/http/websocket.h"
#include "platform/testing/eventually.h"

namespace vaxo::platform::http {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

using platform::testing::Eventually;

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(5), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A plain TCP client for what curl hides: exact bytes, half-sent requests, seeing the close.
class RawClient {
 public:
  // `from`: the local address to connect from (another loopback address stands for another client).
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &l.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void Send(std::string_view data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size())); }
  // Reads until `until` appears in what was read, the peer closes, or the time is up.
  std::string Read(std::string_view until = {}, milliseconds limit = milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (until.empty() || data_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      data_.append(buf, static_cast<size_t>(n));
    }
    return data_;
  }
  // True when the peer closed the connection within the time.
  bool WaitClosed(milliseconds limit = milliseconds(5000)) {
    Read({}, limit);
    return closed_;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string data_;
};

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

CurlReply Curl(const std::string& url, std::vector<std::string> headers = {}, std::string method = "GET",
               std::string body = {}) {
  CurlReply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void Start(ServerOptions o = {}) {
    o.address = "127.0.0.1:0";
    if (!o.runtime) o.runtime = runtime_;
    o.error_log = [this](std::string_view text) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(text) + "\n";
    };
    auto s = Server::Listen(o, Router::AsHandler(router_));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  std::string Url(std::string_view path) const {
    return std::string(server_->TLS() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port()) +
           std::string(path);
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // The error log first: it is destroyed last, after the runtime has joined the threads that write it.
  std::mutex log_mu_;
  std::string log_;
  std::shared_ptr<Runtime> runtime_ = Runtime::Create({.io_threads = 2, .worker_threads = 3});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop(base::Duration::Seconds(5)).has_value());
    }
    server_.reset();
  }
};

TEST_F(ServerTest, LimitsAnswerAndClose) {
  router_->POST("/echo", [](Request& req) { return Text(200, req.body); });
  router_->GET("/", [](Request&) { return Text(200, "root"); });
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 100;
  o.header_timeout = base::Duration::Milliseconds(300);
  Start(o);

  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'b') +
           "\r\n50\r\n" + std::string(80, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawClient cl(server_->Port());
    ASSERT_TRUE(cl.connected());
    cl.Send(c.request);
    EXPECT_TRUE(cl.WaitClosed()) << c.status_line;
    EXPECT_TRUE(cl.data().starts_with(c.status_line)) << c.status_line << " got " << cl.data() << Log();
    EXPECT_NE(cl.data().find("{\"message\":"), std::string::npos) << cl.data();
  }

  // Within the limits the same connection serves several requests.
  RawClient keep(server_->Port());
  keep.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(keep.Read("hello").find("HTTP/1.1 200 OK"), std::string::npos);
  keep.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(keep.Read("root").find("root"), std::string::npos);

  // A client that waits for "100 Continue" before sending its body gets it.
  RawClient expect(server_->Port());
  expect.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(expect.Read("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n")) << expect.data();
  expect.Send("ping");
  EXPECT_NE(expect.Read("ping").find("200 OK"), std::string::npos) << expect.data();

  // A client that never finishes its header is dropped after the header time.
  RawClient slow(server_->Port());
  slow.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.WaitClosed(milliseconds(5000)));
  EXPECT_EQ(slow.data(), "");
}

// Each time limit, alone made short, ends a connection that overstays it, never before it has passed,
// and without an answer. The limit of a later step may come before the one armed for an earlier step
// (a header limit shorter than the idle limit), and it still holds.
TEST_F(ServerTest, TimeLimitsCloseConnectionsThatOverstayThem) {
  router_->POST("/echo", [](Request& req) { return Text(200, req.body); });
  const auto limit = milliseconds(300);
  const auto short_limit = base::Duration::Milliseconds(300);
  ServerOptions o;
  o.idle_timeout = base::Duration::Seconds(30);
  o.header_timeout = base::Duration::Seconds(30);
  o.read_timeout = base::Duration::Seconds(30);
  struct Case {
    const char* name;
    base::Duration ServerOptions::*limit;
    std::string first;  // answered in full before the wait, when not empty
    std::string then;   // sent, then the connection is left alone
  } cases[] = {
      {"nothing sent on a new connection", &ServerOptions::header_timeout, "", ""},
      {"idle after an answer", &ServerOptions::idle_timeout,
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", ""},
      {"header unfinished", &ServerOptions::header_timeout, "", "POST /echo HTTP/1.1\r\nHost:"},
      {"header unfinished on a used connection", &ServerOptions::header_timeout,
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "POST /echo HTTP/1.1\r\nHo"},
      {"body unfinished", &ServerOptions::read_timeout, "",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts = o;
    opts.*c.limit = short_limit;
    Start(opts);
    // Taken before the server can have started the step whose limit is tested: before the connection,
    // which the server may accept (and start timing) before a busy client's next look at the clock.
    auto start = Clock::now();
    RawClient cl(server_->Port());
    ASSERT_TRUE(cl.connected());
    size_t answered = 0;
    if (!c.first.empty()) {
      cl.Send(c.first);
      answered = cl.Read("hi").size();
      ASSERT_NE(cl.data().find("200 OK"), std::string::npos) << cl.data();
    }
    if (!c.then.empty()) {
      start = Clock::now();
      cl.Send(c.then);
    }
    EXPECT_TRUE(cl.WaitClosed(milliseconds(5000)));
    EXPECT_GE(Clock::now() - start, limit);
    EXPECT_EQ(cl.data().size(), answered) << "no answer: " << cl.data();
    ASSERT_TRUE(server_->Stop(base::Duration::Seconds(5)).has_value());
  }
}

// One client (127.0.0.2) holds at most its share of connections, and a full server makes room for a new
// client by closing the connection that has waited longest for a request, not one being served.
TEST_F(ServerTest, ClientsHoldTheirShareAndWaitersMakeRoom) {
  Gate gate;
  router_->GET("/", [](Request&) { return Text(200, "root"); });
  router_->GET("/slow", [&gate](Request&) {
    gate.Arrive();
    return Text(200, "slow");
  });
  const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ServerOptions o;
  o.max_connections = 3;
  o.max_connections_per_client = 2;
  Start(o);

  RawClient a(server_->Port(), "127.0.0.2"), b(server_->Port(), "127.0.0.2");
  a.Send("G");  // a byte of a header: waiting, as much as one that sent nothing
  b.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));
  RawClient over(server_->Port(), "127.0.0.2");
  EXPECT_TRUE(over.WaitClosed(milliseconds(2000))) << "a third connection of the same client is refused";
  RawClient other(server_->Port());
  other.Send(kGet);
  EXPECT_NE(other.Read("root").find("200 OK"), std::string::npos) << "another client is served";

  // Full (a, b and other): the next client takes the place of `a`, which has waited longest.
  RawClient d(server_->Port(), "127.0.0.4");
  d.Send(kGet);
  EXPECT_NE(d.Read("root").find("200 OK"), std::string::npos) << Log();
  EXPECT_TRUE(a.WaitClosed(milliseconds(2000)));
  gate.Open();
  EXPECT_NE(b.Read("slow").find("200 OK"), std::string::npos) << "the request being served is not cut off";
}

// The bodies of the requests held at once share one budget: one that does not fit beside the others is
// answered 503 with Retry-After before it is read, and fits again once they are done.
TEST_F(ServerTest, BodiesInFlightShareABudget) {
  Gate gate;
  router_->POST("/hold", [&gate](Request&) {
    gate.Arrive();
    return Text(200, "held");
  });
  router_->POST("/echo", [](Request& r) { return Text(200, "got " + std::to_string(r.body.size())); });
  ServerOptions o;
  o.max_body_bytes = 100;
  o.max_body_bytes_in_flight = 150;
  Start(o);
  auto post = [](size_t n) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'a');
  };
  auto chunked = [](size_t n) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  RawClient held(server_->Port());
  held.Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'h'));
  ASSERT_TRUE(gate.WaitArrived(1));

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"length past what is left", post(60), "HTTP/1.1 503"},
      {"chunked past what is left", chunked(60), "HTTP/1.1 503"},
      {"length that fits beside", post(50), "HTTP/1.1 200"},
      {"chunked that fits beside", chunked(40), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(server_->Port());
    cl.Send(c.request);
    EXPECT_TRUE(cl.WaitClosed());
    EXPECT_TRUE(cl.data().starts_with(c.status_line)) << cl.data();
    if (c.status_line.ends_with("503")) {
      EXPECT_NE(cl.data().find("Retry-After: 1\r\n"), std::string::npos);
    }
  }
  gate.Open();
  EXPECT_NE(held.Read("held").find("200 OK"), std::string::npos);
  // The held request gives its share back just after its answer has gone out.
  EXPECT_TRUE(Eventually([&] {
    RawClient after(server_->Port());
    after.Send(post(100));
    return after.Read("got 100").find("got 100") != std::string::npos;
  })) << "the budget was given back";
}

// Requests sent back to back on one connection, in one piece or cut anywhere, are answered in order.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  router_->POST("/echo", [](Request& req) { return Text(200, "<" + req.body + ">"); });
  router_->GET("/", [](Request&) { return Text(200, "<root>"); });
  Start();
  const std::string all = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
                          "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthree";
  for (size_t cut : {all.size(), size_t{20}, all.size() - 3}) {
    SCOPED_TRACE(cut);
    RawClient cl(server_->Port());
    cl.Send(all.substr(0, cut));
    if (cut < all.size()) cl.Send(all.substr(cut));
    std::string got = cl.Read("<three>");
    size_t one = got.find("<one>"), root = got.find("<root>"), three = got.find("<three>");
    ASSERT_NE(three, std::string::npos) << got;
    EXPECT_LT(one, root);
    EXPECT_LT(root, three);
  }
}

// A client that stops reading an answer is cut off once the write limit passes, not before.
TEST_F(ServerTest, WriteLimitCutsOffAClientThatStopsReading) {
  const std::string big(16u << 20, 'x');
  router_->GET("/big", [&big](Request&) { return Text(200, big); });
  router_->GET("/", [](Request&) { return Text(200, "root"); });
  ServerOptions o;
  o.write_timeout = base::Duration::Milliseconds(300);
  Start(o);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  auto start = Clock::now();
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the answer is on its way
  // Left unread in the server's socket while it writes, this makes its close a reset, which the client
  // sees without reading.
  std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  EXPECT_TRUE(Eventually([&] {
    pollfd q{fd, 0, 0};
    return ::poll(&q, 1, 0) == 1 && (q.revents & (POLLERR | POLLHUP)) != 0;
  }));
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  EXPECT_LT(got, big.size());
  ::close(fd);
}

TEST_F(ServerTest, HandlerConnectionCloseEndsTheConnectionAfterTheAnswer) {
  router_->POST("/data", [](Request&) {
    Response r = JSONString(200, "Data sent successfully");
    r.headers.Set("Connection", "close");
    return r;
  });
  router_->GET("/keep", [](Request&) { return Text(200, "kept"); });
  Start();

  RawClient cl(server_->Port());
  cl.Send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(cl.WaitClosed()) << "the server closes after the answer";
  EXPECT_NE(cl.data().find("Connection: close\r\n"), std::string::npos) << cl.data();
  EXPECT_NE(cl.data().find("\"Data sent successfully\""), std::string::npos) << cl.data();

  RawClient keep(server_->Port());
  keep.Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(keep.Read("kept").find("kept"), std::string::npos);
  EXPECT_FALSE(keep.WaitClosed(milliseconds(200))) << "other answers keep the connection";
}

TEST_F(ServerTest, DeferredAnswersHoldNoWorker) {
  // One worker only: a deferred answer that waits must leave it free for other requests.
  runtime_ = Runtime::Create({.io_threads = 1, .worker_threads = 1});
  std::mutex mu;
  std::vector<Completion> pending;
  router_->Use([](Handler next) -> Handler {
    return [next](Request& req) {
      Response r = next(req);
      r.headers.Set("X-Outer", "mw");
      return r;
    };
  });
  router_->POST("/slow", [&](Request&) {
    return Deferred([&](Completion done) {
      std::lock_guard lock(mu);
      pending.push_back(std::move(done));
    });
  });
  router_->POST("/dropped", [](Request&) { return Deferred([](Completion) {}); });
  router_->GET("/fast", [](Request&) { return Text(200, "fast"); });
  Start();

  auto slow = std::async(std::launch::async, [&] { return Curl(Url("/slow"), {}, "POST", "x"); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return pending.size() == 1;
  }));
  EXPECT_EQ(Curl(Url("/fast")).body, "fast") << "the worker is free while the answer waits";
  {
    std::lock_guard lock(mu);
    pending[0].Finish(JSONString(201, "done"));
    pending[0].Finish(Text(500, "ignored"));
    pending.clear();
  }
  CurlReply r = slow.get();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "\"done\"");
  EXPECT_NE(r.headers.find("X-Outer: mw"), std::string::npos) << "middleware headers reach the late answer";

  // Work that drops its completion unfinished still gets an answer.
  CurlReply dropped = Curl(Url("/dropped"), {}, "POST", "x");
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(dropped.body, R"({"message":"Service Unavailable"})");
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOthers) {
  Gate gate;
  router_->GET("/slow", [&](Request&) {
    gate.Arrive();
    return Text(200, "slow");
  });
  router_->GET("/fast", [](Request&) { return Text(200, "fast"); });
  Start();

  auto slow = std::async(std::launch::async, [&] { return Curl(Url("/slow")); });
  ASSERT_TRUE(gate.WaitArrived(1));
  CurlReply fast = Curl(Url("/fast"));
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");
  gate.Open();
  EXPECT_EQ(slow.get().body, "slow");
}

// The name of the calling thread: "io-N" for the I/O threads, "http-N" for the workers.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// With inline routes allowed, an Inline route answers on the I/O thread, or goes on on a worker with what
// it kept in the request when it asks; other routes stay on the workers. Without the option nothing runs
// on an I/O thread.
TEST_F(ServerTest, InlineRoutesRunOnTheIOThreadUntilTheyAskForAWorker) {
  router_->Inline("POST", "/write", [](Request& req) {
    if (req.on_io_thread && req.body == "later") {
      req.Set("began", ThreadName());
      return ToWorkers();
    }
    const auto* began = req.GetAs<std::string>("began");
    return Text(200, (began != nullptr ? *began + " then " : std::string()) + ThreadName());
  });
  router_->POST("/plain", [](Request&) { return Text(200, ThreadName()); });
  router_->POST("/wrong", [](Request&) { return ToWorkers(); });  // a worker asking for a worker
  ServerOptions o;
  o.inline_routes = true;
  Start(o);

  EXPECT_TRUE(Curl(Url("/write"), {}, "POST", "now").body.starts_with("io-"));
  std::string later = Curl(Url("/write"), {}, "POST", "later").body;
  EXPECT_TRUE(later.starts_with("io-") && later.find(" then http") != std::string::npos) << later;
  EXPECT_TRUE(Curl(Url("/plain"), {}, "POST", "x").body.starts_with("http"));
  CurlReply wrong = Curl(Url("/wrong"), {}, "POST", "x");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_NE(Log().find("asked for a worker on a worker"), std::string::npos) << Log();

  ASSERT_TRUE(server_->Stop(base::Duration::Seconds(5)).has_value());
  Start();
  EXPECT_TRUE(Curl(Url("/write"), {}, "POST", "now").body.starts_with("http"));
}

// The I/O threads of the process ("io-N"), sorted.
std::vector<std::string> IoThreads() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("io-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A connection is served on the context with the fewest open connections, the first among equals, and a
// context's thread starts with its first connection: those open at once spread, a lone one is on io-0.
TEST_F(ServerTest, OpenConnectionsSpreadOverTheIOThreadsWhichStartWithTheirFirst) {
  runtime_ = Runtime::Create({.io_threads = 3, .worker_threads = 1});
  router_->Inline("GET", "/where", [](Request&) { return Text(200, ThreadName() + "!"); });
  ServerOptions o;
  o.inline_routes = true;
  Start(o);
  // io-0 names itself once it runs, a moment after the start.
  EXPECT_TRUE(Eventually([] { return IoThreads() == std::vector<std::string>{"io-0"}; })) << "nobody connected yet";
  EXPECT_EQ(IoThreads(), std::vector<std::string>{"io-0"});

  std::vector<std::unique_ptr<RawClient>> open;
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawClient>(server_->Port()));
    open.back()->Send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = open.back()->Read("!");
    served.push_back(answer.substr(answer.find("io-"), 4));
  }
  EXPECT_EQ(served, (std::vector<std::string>{"io-0", "io-1", "io-2", "io-0"}));
  EXPECT_EQ(IoThreads(), (std::vector<std::string>{"io-0", "io-1", "io-2"}));
  open.clear();
  // Once those are gone (the server sees the close a moment later), a lone connection is on io-0 again.
  EXPECT_TRUE(Eventually([&] { return Curl(Url("/where")).body == "io-0!"; }));
}

TEST_F(ServerTest, HandlerExceptionWithoutRecoveryIs500) {
  router_->GET("/boom", [](Request&) -> Response { throw std::runtime_error("broken"); });
  router_->GET("/head", [](Request&) { return Text(200, "twelve bytes"); });
  Start();
  CurlReply r = Curl(Url("/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Internal Server Error"})");
  EXPECT_NE(Log().find("broken"), std::string::npos) << Log();

  // HEAD: the status and length alone.
  RawClient head(server_->Port());
  head.Send("HEAD /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head.WaitClosed());
  EXPECT_NE(head.data().find("Content-Length: 12\r\n"), std::string::npos) << head.data();
  EXPECT_TRUE(head.data().ends_with("\r\n\r\n")) << head.data();
}

TEST_F(ServerTest, EventStreamEndsWhenClientLeaves) {
  std::promise<std::shared_ptr<Stream>> opened;
  std::atomic<bool> on_close_ran{false};
  router_->GET("/events", [&](Request&) {
    return EventStream([&](std::shared_ptr<Stream> s) {
      s->OnClose([&] { on_close_ran = true; });
      s->Write("data: one\n\n");
      s->Flush();
      opened.set_value(s);
    });
  });
  Start();

  RawClient cl(server_->Port());
  cl.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stream = opened.get_future().get();
  std::string got = cl.Read("data: one\n\n");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_TRUE(stream->Write("data: two\n\n"));
  EXPECT_TRUE(stream->Flush());
  EXPECT_NE(cl.Read("data: two\n\n").find("data: two"), std::string::npos);

  cl.Close();
  EXPECT_TRUE(stream->WaitClosed(base::Duration::Seconds(5)));
  EXPECT_TRUE(Eventually([&] { return on_close_ran.load(); }));
  EXPECT_FALSE(stream->Write("data: three\n\n"));
}

TEST_F(ServerTest, EventStreamWriterWaitsForRoomRatherThanDropASlowClient) {
  std::promise<std::shared_ptr<Stream>> opened;
  router_->GET("/events", [&](Request&) {
    return EventStream([&](std::shared_ptr<Stream> s) { opened.set_value(s); });
  });
  Start();
  RawClient cl(server_->Port());
  cl.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stream = opened.get_future().get();
  // Pieces of 3 MiB written at once, more than the socket's buffers hold: any two queued together pass
  // the stream's bound, so each waits for room while the client reads.
  const size_t piece = 3u << 20;
  constexpr std::string_view kPieces = "ghijklmn";  // no hexadecimal digit: the chunk sizes hold none
  std::atomic<bool> ok{true};
  std::thread writer([&] {
    for (char c : kPieces) {
      if (!stream->WaitRoom(piece, base::Duration::Seconds(30))) ok = false;
      if (!stream->Write(std::string(piece, c)) || !stream->Flush()) ok = false;
    }
    stream->Close();
  });
  EXPECT_TRUE(cl.WaitClosed(milliseconds(60000)));
  writer.join();
  EXPECT_TRUE(ok);
  const std::string& got = cl.data();
  ASSERT_TRUE(got.ends_with("0\r\n\r\n")) << got.size();  // the stream's proper end, not a drop
  std::string_view body = std::string_view(got).substr(got.find("\r\n\r\n") + 4);
  for (char c : kPieces) EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), c)), piece) << c;
}

TEST_F(ServerTest, StopEndsStreamsAndIdleConnectionsAndLetsRequestsFinish) {
  Gate gate;
  std::promise<std::shared_ptr<Stream>> opened;
  router_->GET("/slow", [&](Request&) {
    gate.Arrive();
    return Text(200, "finished");
  });
  router_->GET("/fast", [](Request&) { return Text(200, "fast"); });
  router_->GET("/events", [&](Request&) {
    return EventStream([&](std::shared_ptr<Stream> s) { opened.set_value(s); });
  });
  Start();

  RawClient idle(server_->Port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.Read("fast").find("fast"), std::string::npos);
  RawClient events(server_->Port());
  events.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stream = opened.get_future().get();
  RawClient busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));

  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(base::Duration::Seconds(10)); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(stream->WaitClosed(base::Duration::Seconds(5)));
  EXPECT_TRUE(events.WaitClosed());
  EXPECT_TRUE(events.data().ends_with("0\r\n\r\n")) << events.data();  // the stream's proper end
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);  // waits for /slow

  gate.Open();
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_NE(busy.data().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(busy.data().find("Connection: close"), std::string::npos);
  EXPECT_NE(busy.data().find("finished"), std::string::npos);
  EXPECT_TRUE(stopped.get().has_value());

  RawClient late(server_->Port());
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, StopBoundClosesRequestsStillRunning) {
  // The handler outlives this test's body (it ends on its worker after the gate opens, and nothing
  // waits for it before the runtime joins its workers), so it holds the gate itself.
  auto gate = std::make_shared<Gate>();
  router_->GET("/stuck", [gate](Request&) {
    gate->Arrive();
    return Text(200, "too late");
  });
  Start();
  RawClient busy(server_->Port());
  busy.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate->WaitArrived(1));
  auto st = server_->Stop(base::Duration::Milliseconds(200));
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(busy.data(), "");
  gate->Open();  // the handler ends on its worker; its answer goes nowhere
}

TEST_F(ServerTest, FilesOverTheWire) {
  fs::path dir = fs::temp_directory_path() / ("vaxo-http-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  router_->GET("/files/*", ServeDir(dir.string()));
  Start();

  CurlReply all = Curl(Url("/files/big.bin"));
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body == big, true) << all.body.size();
  CurlReply part = Curl(Url("/files/big.bin"), {"Range: bytes=100000-100009"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(100000, 10));
  CurlReply head = Curl(Url("/files/big.bin"), {}, "HEAD");
  EXPECT_NE(head.headers.find("Content-Length: 300000"), std::string::npos) << head.headers;
  EXPECT_EQ(head.body, "");
  fs::remove_all(dir);
}

TEST_F(ServerTest, GzipOverTheWire) {
  router_->GET("/westore", [](Request&) { return JSONString(200, std::string(5000, 'w')); }, {Gzip({})});
  Start();
  CurlReply zipped = Curl(Url("/westore"), {"Accept-Encoding: gzip"});
  EXPECT_NE(zipped.headers.find("Content-Encoding: gzip"), std::string::npos) << zipped.headers;
  EXPECT_NE(zipped.headers.find("Vary: Accept-Encoding"), std::string::npos);
  EXPECT_LT(zipped.body.size(), 5000u);
  CurlReply plain = Curl(Url("/westore"));
  EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(plain.body.size(), 5002u);
}

// A throwaway self-signed key pair in PEM files.
struct KeyPair {
  fs::path dir, cert, key;
  KeyPair() {
    dir = fs::temp_directory_path() / ("vaxo-http-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~KeyPair() { fs::remove_all(dir); }
};

TEST_F(ServerTest, TLS) {
  KeyPair kp;
  std::promise<std::shared_ptr<Stream>> opened;
  router_->GET("/isalive", [](Request& req) { return JSONString(200, req.tls ? "tls" : "plain"); });
  router_->GET("/events", [&](Request&) {
    return EventStream([&](std::shared_ptr<Stream> s) {
      s->Write("data: x\n\n");
      s->Close();
    });
  });
  ServerOptions o;
  o.cert_file = kp.cert.string();
  o.key_file = kp.key.string();
  Start(o);
  EXPECT_TRUE(server_->TLS());
  CurlReply r = Curl(Url("/isalive"));
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "\"tls\"");
  CurlReply ev = Curl(Url("/events"));
  EXPECT_EQ(ev.body, "data: x\n\n");

  // Plain HTTP on the TLS port is refused; the server keeps serving.
  RawClient plain(server_->Port());
  plain.Send("GET /isalive HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_EQ(Curl(Url("/isalive")).body, "\"tls\"");
}

TEST(ServerListen, Failures) {
  auto runtime = Runtime::Create({});
  KeyPair kp;
  std::ofstream(kp.dir / "bad.pem") << "not a key";
  auto first = Server::Listen({.address = "127.0.0.1:0", .runtime = runtime}, [](Request&) { return NoContent(); });
  ASSERT_TRUE(first.has_value());
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());

  struct Case {
    ServerOptions options;
    const char* text;
  } cases[] = {
      {{.address = taken}, "bind: Address already in use"},
      {{.address = "127.0.0.1"}, "missing port in address"},
      {{.address = "127.0.0.1:99999"}, "invalid port"},
      {{.address = "::1:80"}, "too many colons"},
      {{.address = "127.0.0.1:0", .cert_file = kp.cert.string(), .key_file = (kp.dir / "bad.pem").string()},
       "tls: loading key"},
      {{.address = "127.0.0.1:0", .cert_file = (kp.dir / "none.pem").string(), .key_file = kp.key.string()},
       "tls: loading certificate"},
  };
  for (auto& c : cases) {
    c.options.runtime = runtime;
    auto s = Server::Listen(c.options, [](Request&) { return NoContent(); });
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().Text().find(c.text), std::string::npos) << s.error().Text();
  }
  EXPECT_TRUE((*first)->Stop(base::Duration::Seconds(1)).has_value());
}

TEST_F(ServerTest, WebSocketUpgrade) {
  std::atomic<bool> closed{false};
  router_->GET("/mqtt", [&](Request& req) {
    return UpgradeWebSocket(req, {.subprotocols = {"mqtt"}}, [&](std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      return WebSocketCallbacks{.on_message =
                                    [weak](std::string_view data, bool binary) {
                                      if (auto w = weak.lock()) w->Send("echo:" + std::string(data), binary);
                                    },
                                .on_close = [&] { closed = true; }};
    });
  });
  Start();

  // Not an upgrade: 400.
  EXPECT_EQ(Curl(Url("/mqtt")).status, 400);

  RawClient cl(server_->Port());
  cl.Send(
      "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mqttv3.1, mqtt\r\n\r\n");
  std::string head = cl.Read("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: mqtt\r\n"), std::string::npos) << head;

  // One masked binary frame "hi"; the answer comes unmasked.
  const unsigned char mask[4] = {1, 2, 3, 4};
  std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | 2)};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  frame.push_back(static_cast<char>('h' ^ mask[0]));
  frame.push_back(static_cast<char>('i' ^ mask[1]));
  cl.Send(frame);
  std::string want = std::string("\x82\x07", 2) + "echo:hi";
  std::string got = cl.Read(want);
  EXPECT_NE(got.find(want), std::string::npos);

  cl.Close();
  EXPECT_TRUE(Eventually([&] { return closed.load(); }));
}

}  // namespace
}  // namespace vaxo::platform::http
