// One connection: reads requests, runs the handler on the workers, writes answers; streams and
// WebSocket upgrades take the connection over until they end. Internal to the http package: the
// connection loop is a template over the stream kind, instantiated once per kind in session_plain.cpp
// and session_tls.cpp, so each compiles apart (see the build notes in README.md).
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include "platform/http/deadline.h"
#include "platform/http/internal.h"
#include "platform/http/open_file.h"
#include "platform/http/sessions.h"
#include "platform/http/static.h"
#include "platform/http/websocket.h"

namespace vaxo::platform::http {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;


// Writes an in-memory answer: its head (AnswerHead, built in `head_buf`) and body in one write.
template <class Stream>
Task<bool> WriteSimple(Stream& stream, std::string& head_buf, unsigned version, const Response& res, bool head,
                       bool keep_alive) {
  boost::system::error_code ec;
  const bool with_body = AnswerHead(&head_buf, res, version, head, keep_alive);
  std::array<asio::const_buffer, 2> out{asio::buffer(head_buf), asio::buffer(with_body ? std::string_view(res.body)
                                                                                        : std::string_view())};
  co_await asio::async_write(stream, out, Redirect(ec));
  co_return !ec;
}

template <class Stream>
Task<bool> WriteFile(Stream& stream, Server::State& st, unsigned version, const Response& res, bool head,
                                bool keep_alive) {
  boost::system::error_code ec;
  auto file = res.file;
  bhttp::response<bhttp::empty_body> out;
  FillHeader(out, res, version, keep_alive);
  if (!NoBodyStatus(res.status)) out.set(bhttp::field::content_length, std::to_string(file->length()));
  bhttp::response_serializer<bhttp::empty_body> sr(out);
  co_await bhttp::async_write(stream, sr, Redirect(ec));
  if (ec) co_return false;
  if (head || NoBodyStatus(res.status)) co_return true;
  constexpr size_t kChunk = 64 * 1024;
  uint64_t done = 0;
  while (done < file->length()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, file->length() - done));
    uint64_t at = file->offset() + done;
    auto read = [file, want, at] {
      std::string buf(want, '\0');
      ssize_t n = ::pread(file->fd(), buf.data(), want, static_cast<off_t>(at));
      buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return buf;
    };
    std::string chunk = co_await OnWorkers<std::string>(*st.workers, read);
    // A file that shrank under us cannot keep the promised length: drop the connection.
    if (chunk.empty()) co_return false;
    co_await asio::async_write(stream, asio::buffer(chunk), Redirect(ec));
    if (ec) co_return false;
    done += chunk.size();
  }
  co_return true;
}

template <class Stream>
Task<void> WriteError(Stream& stream, std::string& head_buf, int status) {
  Response res = StatusError(status);
  if (status == 503) res.headers.Set("Retry-After", "1");
  co_await WriteSimple(stream, head_buf, 11, res, false, false);
}

// The part of the server's body budget that one request holds, given back when it goes.
class BodyBytes {
 public:
  explicit BodyBytes(Server::State& st) : st_(st) {}
  ~BodyBytes() { st_.GiveBodyBytes(n_); }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  bool Take(size_t n) {
    if (!st_.TakeBodyBytes(n)) return false;
    n_ += n;
    return true;
  }
  // Keeps `n` of what is held (n <= held) and gives the rest back at once.
  void Keep(size_t n) {
    if (n >= n_) return;
    st_.body_bytes.fetch_sub(n_ - n, std::memory_order_relaxed);
    n_ = n;
  }

 private:
  Server::State& st_;
  size_t n_ = 0;
};

// Reads the request's header (`whole` false) or the whole request into `parser`: parses what `buffer`
// holds first and reads from the stream only when that is not enough, as Beast's reads do (with their
// errors) but without a hand-off through the executor when the bytes are there already, which is the
// usual case for a small request.
template <class Stream>
Task<void> ReadRequest(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser,
                       bool whole, boost::system::error_code& ec) {
  parser.eager(whole);
  ec = {};
  while (!(whole ? parser.is_done() : parser.is_header_done())) {
    if (buffer.size() > 0) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return;
      ec = {};
    }
    size_t want = beast::read_size(buffer, 65536);
    if (want == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    size_t n = co_await stream.async_read_some(buffer.prepare(want), Redirect(ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // A message cut short by the end of the stream fails; one not begun is the end of the stream.
      if (!parser.got_some()) {
        ec = bhttp::error::end_of_stream;
        co_return;
      }
      ec = {};
      parser.put_eof(ec);
      co_return;
    }
    if (ec) co_return;
  }
}

// The request as handlers see it; nullopt for a target that is not a path.
inline std::optional<Request> ToRequest(bhttp::request<bhttp::string_body>& in, const std::string& remote, bool tls) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view t = req.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {  // absolute form, as sent to proxies
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t != "*" && !t.starts_with('/')) return std::nullopt;
  size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  for (const auto& f : in) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(in.body());
  req.remote_addr = remote;
  req.tls = tls;
  return req;
}

// The status that answers a failed read of a request, or 0 when the connection just ends (closed,
// timed out).
inline int ReadFailureStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

inline Response RunHandler(Server::State& st, Request& req) {
  try {
    Response res = st.handler(req);
    if (res.to_workers && !req.on_io_thread) {
      st.Log(fmt::format("http: handler for {} {} asked for a worker on a worker", req.method, req.path));
      return StatusError(500);
    }
    return res;
  } catch (const std::exception& e) {
    st.Log(fmt::format("http: handler for {} {} threw: {}", req.method, req.path, e.what()));
  } catch (...) {
    st.Log(fmt::format("http: handler for {} {} threw", req.method, req.path));
  }
  return StatusError(500);
}

template <class Stream>
Task<void> Serve(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> conn, Stream stream,
                            std::string remote) {
  constexpr bool kTLS = std::is_same_v<Stream, TlsStream>;
  const ServerOptions& o = st->options;
  auto& lowest = beast::get_lowest_layer(stream);
  conn->close = [&lowest] {
    boost::system::error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.close();
  };
  boost::system::error_code ec;
  bool upgraded = false;

  // The limits of the steps below: one that passes closes the socket, which ends the step's read or
  // write with an error. The first request's header (and the TLS handshake before it) must be complete
  // within the header limit from the accept: a connection that sends nothing, or a byte now and then,
  // is not held for the idle limit.
  Deadline deadline(conn->executor, conn->close);
  deadline.After(o.header_timeout.Chrono());

  if constexpr (kTLS) {
    co_await stream.async_handshake(asio::ssl::stream_base::server, Redirect(ec));
    if (ec) {
      if (!deadline.Expired() && ec != asio::error::operation_aborted) {
        st->Log(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()));
      }
      lowest.close();
      conn->close = nullptr;
      st->Remove(conn);
      co_return;
    }
  }

  std::string head_buf;  // the head of each answer, its room kept from one answer to the next
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    conn->phase = Phase::Idle;
    if (!first) conn->waiting_since.store(SteadyNanos(), std::memory_order_relaxed);
    if (st->stopping) break;
    if (buffer.size() == 0) {
      if (!first) deadline.After(o.idle_timeout.Chrono());
      size_t n = co_await stream.async_read_some(buffer.prepare(4096), Redirect(ec));
      if (ec) break;
      buffer.commit(n);
    }
    conn->phase = Phase::Reading;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(o.max_body_bytes);
    if (!first) deadline.After(o.header_timeout.Chrono());
    co_await ReadRequest(stream, buffer, parser, false, ec);
    conn->waiting_since.store(0, std::memory_order_relaxed);
    if (ec) {
      int status = deadline.Expired() ? 0 : ReadFailureStatus(ec);
      if (status == 400) st->Log(fmt::format("http: bad request from {}: {}", remote, ec.message()));
      if (status != 0) co_await WriteError(stream, head_buf, status);
      break;
    }
    if (auto len = parser.content_length(); len && *len > o.max_body_bytes) {
      co_await WriteError(stream, head_buf, 413);
      break;
    }
    // Room for the body beside those of the other requests: its length, or for a body of unknown length
    // (chunked) what is left up to the largest, of which it keeps what it used once read.
    BodyBytes body_bytes(*st);
    const bool chunked = !parser.content_length() && !parser.is_done();
    const size_t body_room = parser.content_length()
                                 ? static_cast<size_t>(*parser.content_length())
                                 : chunked ? std::min(o.max_body_bytes, o.max_body_bytes_in_flight -
                                                                           std::min(o.max_body_bytes_in_flight,
                                                                                    st->body_bytes.load()))
                                           : 0;
    if (!body_bytes.Take(body_room) || (chunked && body_room == 0)) {
      co_await WriteError(stream, head_buf, 503);
      break;
    }
    if (chunked) parser.body_limit(body_room);
    unsigned version = parser.get().version();
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      co_await bhttp::async_write(stream, cont, Redirect(ec));
      if (ec) break;
    }
    if (!parser.is_done()) {
      deadline.After(o.read_timeout.Chrono());
      co_await ReadRequest(stream, buffer, parser, true, ec);
    }
    if (ec) {
      int status = deadline.Expired() ? 0 : ReadFailureStatus(ec);
      // A chunked body past what was left of the budget, not past the largest body: busy.
      if (status == 413 && chunked && body_room < o.max_body_bytes) status = 503;
      if (status == 400) st->Log(fmt::format("http: bad request from {}: {}", remote, ec.message()));
      if (status != 0) co_await WriteError(stream, head_buf, status);
      break;
    }

    if (chunked) body_bytes.Keep(parser.get().body().size());
    bhttp::request<bhttp::string_body> breq = parser.release();
    bool head = breq.method() == bhttp::verb::head;
    bool keep = breq.keep_alive();
    auto req = ToRequest(breq, remote, kTLS);
    if (!req) {
      co_await WriteError(stream, head_buf, 400);
      break;
    }
    deadline.Never();
    conn->phase = Phase::Active;
    Request* rp = &*req;
    Response res;
    if (o.inline_routes) {
      rp->on_io_thread = true;
      res = RunHandler(*st, *rp);
      rp->on_io_thread = false;
    }
    if (!o.inline_routes || res.to_workers) {
      auto handle = [st, rp] { return RunHandler(*st, *rp); };
      res = co_await OnWorkers<Response>(*st->workers, handle);
    }
    if (res.deferred) res = co_await AwaitDeferred(res);
    if (st->stopping || ClosesConnection(res)) keep = false;

    if (res.upgrade && st->stopping) res = StatusError(503);
    if (res.upgrade) {
      conn->phase = Phase::Long;
      upgraded = true;
      co_await RunWebSocket(st, conn, stream, breq, res.upgrade, remote);
      break;
    }
    if (res.stream) {
      conn->phase = Phase::Long;
      co_await RunStream(st, conn, stream, version, head, res);
      break;
    }
    deadline.After(o.write_timeout.Chrono());
    bool ok = res.file ? co_await WriteFile(stream, *st, version, res, head, keep)
                       : co_await WriteSimple(stream, head_buf, version, res, head, keep);
    if (!ok || !keep) break;
  }

  if (!upgraded) {
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.close();
  }
  conn->close = nullptr;
  conn->end_long = nullptr;
  st->Remove(conn);
}

}  // namespace vaxo::platform::http
