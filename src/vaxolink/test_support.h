// Test helpers for the bridge: a small event-stream server on loopback, a clock moved by hand, captured
// log lines and a pipe standing in for standard input and output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vaxolink/log.h"
#include "vaxolink/sync.h"

namespace vaxolink::testing {

using namespace std::chrono_literals;

// Polls `fn` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& fn, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed on the steady clock, so a change of the wall clock during a test neither
  // shortens nor stretches the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more check after the deadline: a condition that came true during the last 5 ms sleep still
  // counts, and a limit of zero still calls `fn` once.
  return fn();
}

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  // Time stands still at `base_` until the offset changes. The offset is atomic, so a test can
  // move the clock without holding the mutex of the code that waits on it.
  TimePoint Now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    // Counted before the first look at the predicate, so WaitForWaiter sees this thread as soon as
    // it has entered. The loop sleeps in slices of 2 ms of real time because Advance notifies no
    // condition variable: with a deadline 30 s ahead, Advance(30s) is noticed when the current
    // slice ends.
    ++waiters_;
    while (!pred() && Now() < deadline) cv.wait_for(lk, 2ms);
    --waiters_;
    // As with the standard predicate waits, the answer is the predicate's and not whether time ran
    // out: true even past the deadline if it holds by then. `lk` is held again here.
    return pred();
  }
  // The count is added as it stands and Now reads it as nanoseconds, so this relies on Duration
  // ticking in nanoseconds.
  void Advance(Duration d) { offset_ += d.count(); }
  // Call this before Advance when the code under test works out its deadline from Now. If the
  // clock moved first, the deadline would be taken from the new time and the wait would not end.
  bool WaitForWaiter(std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return waiters_.load() > 0; }, limit);
  }

 private:
  TimePoint base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
  std::atomic<int> waiters_{0};
};

// A temporary folder, removed at the end. Aborts the test program when none can be made: no test can go
// on without it.
class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X in place with the
    // name it made.
    char tmpl[] = "/tmp/vaxolink-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which matters
    // in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Installs a logger that writes to a file of a temporary folder (standard error goes to /dev/null) and
// reads its records back.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") {
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    path_ = dir_.path() + "/test.log";
    InstallLogger(std::make_unique<Logger>(LogSettings{path_, level, 100, 0, 0, devnull_}));
  }
  ~LogCapture() {
    // The logger is replaced before its descriptor is closed. The folder goes last, as `dir_` is
    // destroyed after this body has run.
    InstallLogger(nullptr);
    ::close(devnull_);
  }
  // Reads the whole file again on each call, so records written since the last call are included.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      // Exceptions are off: a line caught half written comes back discarded and is skipped, and a
      // later call finds it whole.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      // The text must match exactly. A record without "msg" counts as an empty one.
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  bool WaitCount(const std::string& msg, size_t n, std::chrono::milliseconds limit = 10s) const {
    // Satisfied by `n` or more records, so a test that wants an exact count has to check With
    // afterwards.
    return WaitFor([&] { return With(msg).size() >= n; }, limit);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int devnull_ = -1;
};

// A pipe: the code under test reads or writes one end, the test the other.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // If no pipe can be made both ends stay -1: Write then returns at once and ReadLine finds
    // nothing.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int readFd() const { return read_; }
  int writeFd() const { return write_; }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    // Marked as closed, so that the destructor does not close the number again after it may have
    // gone to another file.
    write_ = -1;
  }
  void CloseRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  // Loops because one write may take just part of the text. It blocks while the pipe is full and
  // gives up without a word on an error.
  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(write_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line (without its line feed), or nothing after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 10s) {
    // One deadline for the whole call: pieces that arrive without a line feed do not extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the pipe is polled. If one read brought "a\nb\n", this call
      // returns "a" and the next returns "b" without touching the pipe.
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(read_, chunk, sizeof chunk);
      // End of file and timeout look the same to the caller. An unfinished last line stays in the
      // buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string buf_;
};

// An MCP endpoint stand-in on 127.0.0.1: GETs open event streams (answered with a set status and a first
// text), POSTs are recorded and answered with a set status and body.
class FakeSseServer {
 public:
  struct Request {
    std::string method, target, body;
  };

  FakeSseServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back;
    // servers of tests running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    // Started last, when the socket listens and `port_` is set. A client may connect right after
    // construction, as the listen queue holds it until the thread accepts.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeSseServer() {
    // The order matters. The flag is set before the shutdown wakes accept, so AcceptLoop leaves
    // instead of trying again. Once it is joined, no connection or worker can be added.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      // Shutting down wakes the workers blocked in recv, while closing the descriptors is left to
      // them. The lock ends with this block because each worker needs it in Close, and joining
      // under it would hang.
      std::lock_guard lk(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // How the next GETs are answered: `first` is sent right after the headers of a 200 answer.
  void SetGetReply(int status, std::string first) {
    std::lock_guard lk(mu_);
    getStatus_ = status;
    getFirst_ = std::move(first);
  }
  // A numbered endpoint event per stream: "event: endpoint\ndata: /mcp?sessionid=s<N>\n\n".
  void NumberSessions() {
    std::lock_guard lk(mu_);
    // Stays on for the server's life and takes precedence over the text given to SetGetReply.
    numbered_ = true;
  }
  void SetPostReply(int status, std::string body) {
    std::lock_guard lk(mu_);
    postStatus_ = status;
    postBody_ = std::move(body);
  }
  // Called for every POST after it was recorded (before it is answered).
  void OnPost(std::function<void(const Request&)> fn) {
    std::lock_guard lk(mu_);
    onPost_ = std::move(fn);
  }

  // Writes `text` to the newest open stream.
  void Send(const std::string& text) {
    std::lock_guard lk(mu_);
    // Without an open stream the text is dropped, not queued. Gets() rises a little before the
    // stream is listed here, so it is no proof that Send will reach a client.
    if (!streams_.empty()) WriteAll(streams_.back(), text);
  }
  // Ends every open stream.
  void EndStreams() {
    std::lock_guard lk(mu_);
    // The shutdown ends the recv in ServeStream, whose worker then closes the descriptor. Clearing
    // the list at once keeps Send from choosing a stream that is ending.
    for (int fd : streams_) ::shutdown(fd, SHUT_RDWR);
    streams_.clear();
  }
  int Gets() const {
    std::lock_guard lk(mu_);
    return gets_;
  }
  std::vector<Request> Posts() const {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise SIGPIPE could
      // end the test program.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves one connection on its own thread. Several POSTs may follow each other on it, with bytes
  // read beyond one request kept in `buf` for the next; a GET turns it into an event stream for
  // good.
  void Serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      Request req;
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (auto pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        // The last header line has no line break after it, as `head` stops before the blank line.
        // The search then gives npos, and substr cuts the huge length down to the end.
        std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
        std::string lower;
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The lower-cased copy is for the name alone. "Content-Length: 42" leaves " 42" after 15
        // characters, and stoul skips the space. Without the header the body is empty.
        if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      if (req.method == "GET") return ServeStream(fd);
      std::function<void(const Request&)> hook;
      int status;
      std::string body;
      {
        std::lock_guard lk(mu_);
        posts_.push_back(req);
        hook = onPost_;
        status = postStatus_;
        body = postBody_;
      }
      // Runs without the lock, so a hook may call Send or Posts, which take it. Posts already
      // holds this request, and what the hook sends goes out before the POST is answered.
      if (hook) hook(req);
      WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }
  }

  void ServeStream(int fd) {
    int status;
    std::string first;
    {
      std::lock_guard lk(mu_);
      ++gets_;
      status = getStatus_;
      // The number counts refused GETs too: after two answered with 503, the third stream is s3.
      first = numbered_ ? "event: endpoint\ndata: /mcp?sessionid=s" + std::to_string(gets_) + "\n\n" : getFirst_;
    }
    if (status != 200) {
      WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
      return Close(fd);
    }
    {
      // Headers, first text and listing happen under one lock. A client that has seen the first
      // text can rely on a following Send finding its stream.
      std::lock_guard lk(mu_);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n" + first);
      streams_.push_back(fd);
    }
    char chunk[256];
    // Whatever the client sends is thrown away. The loop ends when the client leaves, or when
    // EndStreams or the destructor shuts the socket down.
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    {
      std::lock_guard lk(mu_);
      // Unlisted before it is closed: the kernel may give the number to the next connection, and
      // Send would write there.
      std::erase(streams_, fd);
    }
    Close(fd);
  }

  void Close(int fd) {
    // Unlisting and closing are one step under the lock, so the destructor cannot shut down a
    // number already reused. Callers must not hold `mu_`.
    std::lock_guard lk(mu_);
    std::erase(conns_, fd);
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards the connection and stream lists, the reply settings, the hook and the records. The
  // destructor reads `workers_` without it, after the acceptor has ended.
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<int> streams_;
  std::vector<std::thread> workers_;
  int getStatus_ = 200;
  std::string getFirst_;
  bool numbered_ = false;
  int postStatus_ = 202;
  std::string postBody_;
  std::function<void(const Request&)> onPost_;
  int gets_ = 0;
  std::vector<Request> posts_;
};

}  // namespace vaxolink::testing
