/*
 * Builds answers, looks up and decodes request data, and settles deferred answers. The JSON
 * answers go through JSONBlob to Blob, which sets type and body; their failures go through
 * StatusError and ErrorJSON, which quote a message directly and never call back into the JSON
 * functions. Queries and paths share one unescaper that differs only in its treatment of "+". A
 * deferred answer travels through a Completion, whose copies share a send function and an atomic
 * flag that lets it run once.
 */
#include "platform/http/message.h"

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"

namespace vaxo::platform::http {
namespace {

// Gives -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; `plus_space` turns "+" into " " (query form).
std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". Values above 127 go in as raw bytes, with no
      // check that they form valid UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the "%". Decoded output is not read
      // again, so "%2520" becomes "%20" and not a space.
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The view points into the stored value, so do not keep it across a Set, Add or Del. A header with
// an empty value looks like an absent one here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // Must come before the move below, which empties `name`. The new value lands at the end, so Set
  // may change a header's position.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

const std::string* FindParam(const Params& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

Params ParseQuery(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // When no "&" is left the rest becomes empty, which ends the loop after this piece.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c". A piece without one, such as "flag",
    // is kept with an empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// One bad escape fails the whole text, unlike ParseQuery, which drops just the pair that holds it.
base::Result<std::string> PathUnescape(std::string_view s) {
  auto out = Unescape(s, false);
  if (!out) return base::Fail(fmt::format("invalid URL escape in {:?}", std::string(s)));
  return std::move(*out);
}

std::string_view Request::Param(std::string_view name) const {
  const std::string* v = FindParam(params, name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

const Params& Request::QueryParams() const {
  // The parsed list is kept, so a change to raw_query after the first call has no effect. This
  // writes to a const Request, so even readers on two threads would need a lock.
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::string Request::Query(std::string_view name) const {
  const std::string* v = FindParam(QueryParams(), name);
  return v == nullptr ? std::string() : *v;
}

// The pointer survives later Sets of other keys, since map nodes do not move; a Set of the same
// key replaces the value behind it.
const std::any* Request::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string HttpError::Text() const { return fmt::format("code={}, message={}", status, message); }

// The client gets the bare message; the "code=" form of Text is not part of the answer.
Response HttpError::ToResponse() const { return ErrorJSON(status, message); }

// The views refer to string literals and stay valid for good. StatusError relies on the empty
// default to notice an unknown status.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {
constexpr std::string_view kJSONType = "application/json; charset=UTF-8";
}

Response JSONBlob(int status, std::string json) { return Blob(status, std::string(kJSONType), std::move(json)); }

Response JSON(int status, const base::Value& value) {
  auto text = json::Encode(value);
  if (!text) return StatusError(500);
  return JSONBlob(status, std::move(*text));
}

Response JSON(int status, const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(&out);
  write(w);
  // The text is built in full before any answer exists, so on an error the partial output is
  // dropped and the status can still become 500.
  if (!w.Finish()) return StatusError(500);
  return JSONBlob(status, std::move(out));
}

Response JSONString(int status, std::string_view text) { return JSONBlob(status, json::Quote(text)); }

Response Text(int status, std::string text) {
  return Blob(status, "text/plain; charset=UTF-8", std::move(text));
}

Response HTML(int status, std::string html) { return Blob(status, "text/html; charset=UTF-8", std::move(html)); }

Response Blob(int status, std::string content_type, std::string data) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(data);
  return r;
}

Response NoContent(int status) {
  Response r;
  r.status = status;
  return r;
}

Response ErrorJSON(int status, std::string_view message) {
  std::string out = "{\"message\":";
  json::AppendQuoted(&out, message);
  out += "}";
  return JSONBlob(status, std::move(out));
}

Response StatusError(int status) {
  std::string_view text = StatusText(status);
  // A status without a phrase uses its number: 418 gives {"message":"418"}.
  return ErrorJSON(status, text.empty() ? std::to_string(status) : std::string(text));
}

struct Completion::State {
  explicit State(std::function<void(Response)> send) : send(std::move(send)) {}
  ~State() {
    // Runs when the last copy of the Completion goes, on the thread that drops it. The flag keeps
    // an answer already sent from being followed by a 503.
    if (!done.exchange(true)) send(StatusError(503));
  }
  std::function<void(Response)> send;
  std::atomic<bool> done{false};
};

void Completion::Finish(Response res) const {
  // The exchange lets one caller through even when several threads finish at once. `state_` is
  // null in a Completion that has been moved from. `send` runs on the calling thread.
  if (state_ && !state_->done.exchange(true)) state_->send(std::move(res));
}

// Resolve below needs this definition to stand before it, as message.h does not declare the
// function.
Completion MakeCompletion(std::function<void(Response)> send) {
  return Completion(std::make_shared<Completion::State>(std::move(send)));
}

Response ToWorkers() {
  Response res;
  res.to_workers = true;
  return res;
}

Response Deferred(DeferredStart start) {
  Response r;
  r.deferred = std::move(start);
  return r;
}

// Headers already in `res` win. The status and body of `outer` are not carried over, so whatever a
// deferred Response sets there is lost.
void AddMissingHeaders(const Response& outer, Response& res) {
  for (const auto& [name, value] : outer.headers) {
    if (!res.headers.Has(name)) res.headers.Add(name, value);
  }
}

Response Resolve(Response res) {
  if (!res.deferred) return res;
  // Shared, because std::function must be able to copy its target and a std::promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<Response>>();
  auto answer = promise->get_future();
  DeferredStart start = std::move(res.deferred);
  start(MakeCompletion([promise](Response r) { promise->set_value(std::move(r)); }));
  // Returns at once if `start` has already finished the answer. A Completion dropped unfinished
  // ends the wait with its 503, but a copy held unfinished keeps this thread blocked.
  Response done = answer.get();
  AddMissingHeaders(res, done);
  return done;
}

bool ClosesConnection(const Response& res) {
  for (std::string_view v : res.headers.Values("Connection")) {
    // A list of tokens ("close", "keep-alive, close"), compared without regard to case.
    while (!v.empty()) {
      // "keep-alive, close" has its comma at 10: the first token is "keep-alive", then 11
      // characters are removed and " close" is trimmed and matches. Whole tokens are compared, so
      // "closed" does not count.
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (text::EqualFold(token, "close")) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

Response Streaming(int status, std::string content_type, StreamStart start) {
  Response r;
  r.status = status;
  // An empty type sends no Content-Type at all, rather than an empty header.
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.stream = std::move(start);
  return r;
}

Response EventStream(StreamStart start) {
  Response r = Streaming(200, "text/event-stream", std::move(start));
  r.headers.Set("Cache-Control", "no-cache");
  return r;
}

}  // namespace vaxo::platform::http
