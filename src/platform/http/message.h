// Requests, responses and handlers of the HTTP server.
//
// A handler is a plain synchronous function: it receives the parsed request and returns the whole
// response. The server runs handlers on its worker pool, never on the threads that drive the sockets,
// so a handler may block (database, disk) without stalling other connections. The one exception is a
// route added with Router::Inline on a server that allows it (ServerOptions::inline_routes): it is
// first run on the I/O thread, where it must not block, and answers ToWorkers() to be run again on a
// worker when it would.
//
//   http::Response Hello(http::Request& req) {
//     if (req.Query("name").empty()) return http::ErrorJSON(400, "name is missing");
//     return http::JSON(200, [&](json::Writer& w) {
//       w.BeginObject().Member("hello", req.Query("name")).EndObject();
//     });
//   }
//
// Three kinds of answer replace the in-memory body: a file (static.h), a stream written piece by piece
// (Streaming / EventStream below) and a WebSocket upgrade (websocket.h).
//
// Request and Response are plain values used by one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::platform::http {

// Header fields in arrival order; names compare without regard to ASCII letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string name, std::string value);
  // Adds one more value of `name`.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Name/value pairs in order (path parameters, query parameters, form fields).
using Params = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair named `name`, or nullptr.
const std::string* FindParam(const Params& params, std::string_view name);

// Splits a URL query ("a=1&b=x%20y") into decoded pairs, in order. Pairs whose escapes are invalid are
// skipped, as are empty pieces; "+" means a space.
Params ParseQuery(std::string_view raw_query);

// Decodes %XX escapes once (a "+" stays a "+"). Fails on a malformed escape.
base::Result<std::string> PathUnescape(std::string_view s);

class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent: path and query
  std::string path;         // the path part of the target, still escaped
  std::string raw_query;    // the part after "?", still escaped
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:50312" or "[::1]:50312"
  bool tls = false;         // arrived over TLS
  std::string route;        // the pattern of the matched route, set by the router
  // Path parameters set by the router: ":name" segments decoded, and "*" with the rest of the path
  // still escaped (file handlers decode it once themselves).
  Params params;
  // Set while the handler runs on an I/O thread (see ToWorkers); the same Request, with the values the
  // handler Set there, is handed to the worker if it answers ToWorkers().
  bool on_io_thread = false;

  // The first value of a header, "" when absent.
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // A path parameter, "" when absent.
  std::string_view Param(std::string_view name) const;
  // The first decoded value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  // All query parameters, decoded, in order (parsed on first use).
  const Params& QueryParams() const;

  // Values that middleware hands on to later middleware and the handler (for example the caller's
  // identity after a token check). Any copyable value can be stored.
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  // The value stored under `key`, or nullptr.
  const std::any* Get(std::string_view key) const;
  // The value stored under `key` when it holds a T, else nullptr.
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  mutable std::optional<Params> query_;
  std::map<std::string, std::any, std::less<>> values_;
};

class Stream;
class WebSocketUpgrade;
class OpenFile;

struct Response;

// Finishes a deferred answer (Deferred below). Copies share one answer: the first Finish sends it, later
// ones do nothing. When the last copy is dropped unfinished, the request is answered 503
// {"message":"Service Unavailable"}, so an answer can never be forgotten. Safe to use from any thread.
class Completion {
 public:
  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Finish(Response res) const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the work of a deferred answer and returns at once (it runs on an I/O thread): typically it
// queues a job on a pool of its own that calls Finish when done.
using DeferredStart = std::function<void(Completion)>;

// Starts writing a streamed answer; called on a worker thread once the answer's header is on its way.
// It may return at once and keep the Stream to write from other threads.
using StreamStart = std::function<void(std::shared_ptr<Stream>)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // At most one of these replaces `body`.
  std::shared_ptr<const OpenFile> file;           // a file (or part of one) read from disk
  StreamStart stream;                              // a body written piece by piece
  std::shared_ptr<const WebSocketUpgrade> upgrade;  // hand the connection to a WebSocket
  // The answer comes later from other threads; the headers set here (by middleware, say) are added to
  // it where it lacks them.
  DeferredStart deferred;
  // No answer yet: run the handler again on a worker (see ToWorkers).
  bool to_workers = false;

  // Whether the body is `body` (so middleware may rewrite it).
  bool InMemory() const { return file == nullptr && !stream && upgrade == nullptr && !deferred && !to_workers; }
};

using Handler = std::function<Response(Request&)>;
// Wraps the next handler: runs code around it or answers without calling it.
using Middleware = std::function<Handler(Handler next)>;

// An HTTP failure with its status and message, as binders and checks report it.
struct HttpError {
  int status = 500;
  std::string message;

  // "code=<status>, message=<message>", the text a handler sees for it.
  std::string Text() const;
  // The error answer: the status with {"message":<message>}.
  Response ToResponse() const;
};

// The reason phrase of a status ("Not Found"); "" for an unknown status.
std::string_view StatusText(int status);

// Answers. JSON answers carry "application/json; charset=UTF-8" and no trailing line feed; text
// answers "text/plain; charset=UTF-8".
//
// A dynamic value as JSON (writer rules of platform/json). A value that cannot be encoded (NaN) gives
// 500 {"message":"Internal Server Error"}.
Response JSON(int status, const base::Value& value);
// JSON written by `write`; a writer error gives 500 as above.
Response JSON(int status, const std::function<void(json::Writer&)>& write);
// A JSON text that is already encoded.
Response JSONBlob(int status, std::string json);
// `text` as one JSON string: "\"text\"".
Response JSONString(int status, std::string_view text);
Response Text(int status, std::string text);
Response HTML(int status, std::string html);
Response Blob(int status, std::string content_type, std::string data);
// The status alone.
Response NoContent(int status = 204);
// The common error answer: the status with {"message":<message>}.
Response ErrorJSON(int status, std::string_view message);
// ErrorJSON with the status's reason phrase ("Not Found").
Response StatusError(int status);

// An answer that slow work finishes later without holding one of the server's workers while it waits
// (a password hash behind its own small limit, say): the handler returns at once and `start` hands the
// work on. Until Finish the connection waits; the answer then goes out as any other.
Response Deferred(DeferredStart start);

// What a handler running on an I/O thread (Request::on_io_thread) answers when the request needs a
// worker after all (it would have to wait): the server runs the handler again on a worker with the same
// Request, so work done before must be remembered there (Request::Set) and not done twice. Off the I/O
// thread it is a programming error, which the server answers 500.
Response ToWorkers();

// Waits for a deferred answer and gives it, with the headers of `res` added where it lacks them; any
// other answer is given back unchanged. For callers that serve a router in-process (tests); the server
// itself never blocks a thread on it.
Response Resolve(Response res);

// Adds the headers of `outer` that `res` lacks (what middleware set around a deferred answer).
void AddMissingHeaders(const Response& outer, Response& res);

// Whether the answer asks for its connection to be closed after it ("Connection: close").
bool ClosesConnection(const Response& res);

// The most bytes a stream may have queued for a client; one that falls further behind is disconnected.
inline constexpr size_t kMaxStreamQueued = 4u << 20;

// The writing end of a streamed answer. Thread safe: any thread may write, flush or close.

class Stream {
 public:
  virtual ~Stream() = default;
  // Queues `data`. It is sent after Flush, or once enough is queued. Returns false when the stream has
  // ended; a client that falls so far behind that the queue passes its bound is disconnected (the
  // stream ends) rather than let memory grow.
  virtual bool Write(std::string_view data) = 0;
  // Waits up to `bound` until `bytes` more fit beside what is queued (what is being sent no longer counts).
  // False when the stream has ended; true otherwise, also when the bound passed without room (a Write
  // then disconnects the client). Never call it where blocking is not allowed (an I/O thread).
  virtual bool WaitRoom(size_t bytes, base::Duration bound) {
    (void)bytes;
    (void)bound;
    return !Closed();
  }
  // Sends what is queued. False when the stream has ended.
  virtual bool Flush() = 0;
  // Ends the answer after what is queued. Safe to call more than once.
  virtual void Close() = 0;
  // True once the answer has ended: closed here, the client went away, or the server stops.
  virtual bool Closed() const = 0;
  // Waits up to `bound` for the end; true when ended.
  virtual bool WaitClosed(base::Duration bound) = 0;
  // Runs `fn` once when the stream ends (at once, on this thread, when it has ended already). `fn` may
  // run on an I/O thread: it must not block.
  virtual void OnClose(std::function<void()> fn) = 0;
};

// An answer whose body `start` writes piece by piece (chunked transfer). The connection is closed when
// the stream ends.
Response Streaming(int status, std::string content_type, StreamStart start);
// Server-sent events: "text/event-stream", no caching. Each event is written as "data: ...\n\n" and
// flushed by the caller.
Response EventStream(StreamStart start);

}  // namespace vaxo::platform::http
