/*
 * Turns a URL, a method, headers and option maps into one blocking libcurl transfer. SendRequest
 * folds the options into a Draft of query pieces and a body, checks method, headers and URL, and
 * only then creates an easy handle, so a rejected request reaches no server. The Write callback
 * gathers the answer in a Sink, which also records an answer that grew too large. Each call has
 * its own easy handle; what calls have in common is the Client's share object, guarded by its
 * mutexes.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/text/escape.h"
#include "platform/text/value.h"

namespace vaxo::httpclient {

namespace {

namespace json = platform::json;
namespace text = platform::text;

const base::Error ErrInvalidData = base::Error::Sentinel("Invalid request data provided");

// The process's client: libcurl set up once, and a share object through which every request uses the
// same connection cache, DNS cache and TLS sessions.
class Client {
 public:
  static Client& Get() {
    // Every component that sends requests is stopped before the program ends.
    static Client client;
    return client;
  }
  CURLSH* share() const { return share_; }
  ~Client() {
    curl_share_cleanup(share_);
    curl_global_cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  // libcurl has to be set up globally before the share is created, and the lock callbacks are in
  // place before a request can use the share. The destructor undoes the two steps in reverse
  // order.
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl names the kind of shared data it is about to touch, and each kind has its own mutex.
  // The access mode is ignored, so readers exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Client*>(self)->mu_[Slot(data)].unlock(); }
  // Lock and Unlock must map a kind to the same mutex; a value past the array falls back to slot 0
  // instead of indexing outside it.
  static size_t Slot(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kSlots ? i : 0;
  }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> mu_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A request as the options build it.
struct Draft {
  std::vector<std::string> query;  // "key=value" pieces, escaped
  std::string body;
  std::string content_type;
  bool has_body = false;
};

// "k=v" pairs of a map option, keys in sorted order, both escaped.
base::Status AddPairs(const base::Value& v, std::vector<std::string>* out) {
  const base::ValueMap* map = v.IfMap();
  if (map == nullptr) return base::Fail(ErrInvalidData);
  for (const auto& [k, val] : *map) out->push_back(text::QueryEscape(k) + "=" + text::QueryEscape(text::V(val)));
  return base::Ok();
}

std::string Join(const std::vector<std::string>& pairs) {
  std::string s;
  for (const auto& p : pairs) {
    if (!s.empty()) s += '&';
    s += p;
  }
  return s;
}

std::string Boundary() {
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 4; ++i) b += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
  return b;
}

// Each body branch sets text and content type together, so a later option replaces both and they
// stay matched. Query pieces accumulate instead. On failure the draft may be partly filled, and
// the caller drops it.
base::Status Apply(const base::ValueMap& option, bool is_get, Draft* d) {
  for (const auto& [key, value] : option) {
    if (key == "json") {
      auto encoded = json::Encode(value);
      if (!encoded) return base::Fail(encoded.error());
      d->body = std::move(*encoded);
      d->content_type = "application/json; charset=UTF-8";
      d->has_body = true;
    } else if (key == "param") {
      if (is_get) {
        if (auto st = AddPairs(value, &d->query); !st) return st;
      } else {
        std::vector<std::string> pairs;
        if (auto st = AddPairs(value, &pairs); !st) return st;
        d->body = Join(pairs);
        d->content_type = "application/x-www-form-urlencoded; charset=UTF-8";
        d->has_body = true;
      }
    } else if (key == "multipart") {
      if (!value.IsString()) return base::Fail(ErrInvalidData);
      std::string b = Boundary();
      d->body = fmt::format(
          "--{0}\r\nContent-Disposition: form-data; name=\"thread_input\"; filename=\"\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n{1}\r\n--{0}--\r\n",
          b, value.AsString());
      d->content_type = "multipart/form-data; boundary=" + b;
      d->has_body = true;
    } else if (key == "queryparams") {
      if (auto st = AddPairs(value, &d->query); !st) return st;
    }
  }
  return base::Ok();
}

// The length 3 is given because the literal contains a NUL, at which a plain string_view would end
// and leave NUL out of the search. A line break would let a value start a header line of its own.
bool SafeHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // The limit is tested before appending, so a body of exactly 33,554,432 bytes still passes and
  // one more byte ends the transfer. libcurl hands over decoded data, so a compressed answer
  // counts at its unpacked size.
  if (sink->body.size() + len > kMaxBody) {
    sink->too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

base::Result<Response> SendRequest(std::string_view url, std::string_view method,
                                   const std::map<std::string, std::string>& headers,
                                   const std::vector<base::ValueMap>& options) {
  Draft draft;
  for (const auto& option : options) {
    if (auto st = Apply(option, method == "GET", &draft); !st) return base::Fail(st.error());
  }
  if (method != "GET" && method != "POST" && method != "PUT") {
    return base::Fail(fmt::format("unsupported request method \"{}\"", method));
  }
  for (const auto& [name, value] : headers) {
    if (name.empty() || !SafeHeaderText(name) || !SafeHeaderText(value) || name.find(':') != std::string::npos) {
      return base::Fail(fmt::format("invalid request header \"{}\"", name));
    }
  }

  Client& client = Client::Get();
  std::string url_text(url);
  {
    // Parsed only to reject a malformed URL early; the text itself, not this handle, goes into the
    // transfer.
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return base::Fail("out of memory");
    if (curl_url_set(u.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK) {
      return base::Fail(fmt::format("parse \"{}\": invalid URL", url));
    }
  }
  if (!draft.query.empty()) {
    // Before a fragment, after the URL's own query.
    size_t hash = url_text.find('#');
    // For example, /p?a=1#top with the piece b=2 becomes /p?a=1&b=2#top, /p becomes /p?b=2, and a
    // URL already ending in ? gets no further separator.
    std::string fragment = hash == std::string::npos ? "" : url_text.substr(hash);
    url_text.resize(hash == std::string::npos ? url_text.size() : hash);
    if (url_text.find('?') == std::string::npos) {
      url_text += '?';
    } else if (!url_text.ends_with('?')) {
      url_text += '&';
    }
    url_text += Join(draft.query) + fragment;
  }

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return base::Fail("out of memory");
  curl_slist* raw_list = nullptr;
  auto add_header = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : headers) {
    // A body option's content type wins over the caller's; the comparison ignores letter case so
    // that a header spelled content-type is not sent beside it.
    if (draft.has_body && !draft.content_type.empty() && curl_strequal(name.c_str(), "Content-Type")) continue;
    // libcurl takes "Name:" without a value as an order to drop that header; the form "Name;"
    // sends it empty.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (draft.has_body && !draft.content_type.empty()) {
    add_header("Content-Type: " + draft.content_type);
  } else if (!headers.contains("Content-Type")) {
    add_header("Content-Type:");  // libcurl would otherwise label a body as a form
  }
  add_header("Expect:");  // send bodies at once, without waiting for "100 Continue"
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.share());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.Milli()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeout.Milli()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate, decoded here
  const std::string method_text(method);
  // With CURLOPT_POST libcurl may change the method after a redirect, whereas a custom method is
  // kept. A GET with a body needs the custom form, since setting POSTFIELDS alone would turn it
  // into a POST.
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (method == "PUT" || draft.has_body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (draft.has_body || method != "GET") {
    // The explicit size lets a body contain NUL bytes, and a POST or PUT without a body sends
    // length 0. libcurl does not copy POSTFIELDS, so draft has to stay unchanged until the
    // transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(draft.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, draft.body.data());
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // The size limit is named first because libcurl would report it merely as a write error.
    // errbuf can stay empty on a failure, and then the general text for the code is used.
    std::string why = sink.too_large ? fmt::format("answer larger than {} bytes", kMaxBody)
                      : errbuf[0] != '\0' ? std::string(errbuf)
                                          : std::string(curl_easy_strerror(rc));
    return base::Fail(fmt::format("{} \"{}\": {}", method, url, why));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return Response{std::move(sink.body), static_cast<int>(status)};
}

}  // namespace vaxo::httpclient
