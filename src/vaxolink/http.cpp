/*
 * Runs HTTP transfers with libcurl: a long GET whose body is split into lines on a thread of its
 * own, and a blocking POST on a reused handle. For the GET, Open starts Run and waits for the
 * headers, then Read or Close decides what becomes of the body; the write callback holds the
 * transfer until that choice is made. Both threads share one Impl, whose mutex guards the flags
 * and whose condition variable announces their changes. Waking the multi handle lets a quiet
 * transfer notice a cancellation without waiting for data.
 */
#include "vaxolink/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

#include "vaxolink/sse.h"

namespace vaxolink {
namespace {

// libcurl does not fill the error buffer for every failure, so an empty one falls back to the
// general text of the code.
std::string CurlError(CURLcode code, const char* errbuf) {
  if (errbuf && errbuf[0]) return errbuf;
  return curl_easy_strerror(code);
}

// Hosts reached without a proxy: the loopback names always (as the server is usually local), and those
// that the environment lists.
const char* NoProxy() {
  // Built once, on first use, so later changes to the environment have no effect and the returned
  // pointer stays valid.
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v && *v) return l + "," + v;
    }
    return l;
  }();
  return list.c_str();
}

}  // namespace

// An empty optional means the URL is usable. With flags 0 libcurl guesses no scheme, so a URL
// without one already fails to parse; the later test rejects schemes that libcurl knows but this
// code does not use, such as ftp.
std::optional<std::string> CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::string("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::optional<std::string> err;
  if (rc != CURLUE_OK) {
    err = fmt::format("parse {:?}: {}", url, curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      // The view points into libcurl's string, so it must not be used after curl_free; the error
      // text takes its own copy.
      std::string_view s = scheme;
      if (s != "http" && s != "https") err = fmt::format("unsupported protocol scheme {:?}", s);
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

struct EventStream::Impl {
  std::string url;
  ContextPtr program;
  size_t maxLine;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // At most one of headersDone and transferDone becomes true, as Run sets the latter only when no
  // final headers came.
  bool headersDone = false;
  int status = 0;
  bool transferDone = false;
  std::string transferError;
  bool reading = false;
  bool closed = false;
  bool finished = false;
  ContextPtr streamCtx;
  std::function<bool(std::string_view)> onLine;
  std::function<void(End, const std::string&)> onEnd;
  uint64_t programWatch = 0;
  uint64_t streamWatch = 0;

  // Only on the stream's thread.
  CURLM* multi = nullptr;
  LineReader lines{0};
  // When the write callback refuses data, libcurl reports just a write error; these two flags keep
  // the real cause for Run.
  bool cancelledAtLine = false;
  bool stoppedByCallback = false;
  std::atomic<bool> wakeable{false};

  // Called from other threads too, which libcurl allows for curl_multi_wakeup though not for the
  // other multi calls.
  void Wake() {
    if (wakeable.load() && multi) curl_multi_wakeup(multi);
  }
};

EventStream::EventStream(std::string url, ContextPtr program, size_t maxLine) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->program = std::move(program);
  impl_->maxLine = maxLine;
  impl_->lines = LineReader(maxLine);
}

EventStream::~EventStream() {
  // The order matters: Close makes Run leave its loop, the join ends its use of Impl, and the
  // watches, whose callbacks refer to Impl, go before the multi handle that they wake.
  Close();
  if (thread_.joinable()) thread_.join();
  impl_->program->Remove(impl_->programWatch);
  if (impl_->streamCtx) impl_->streamCtx->Remove(impl_->streamWatch);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

EventStream::Opened EventStream::Open() {
  Impl& s = *impl_;
  // Made here and not in Run, so that Wake has a handle before the thread starts. If this fails,
  // Run skips the transfer and reports the failure to the waiting opener.
  s.multi = curl_multi_init();
  s.wakeable = s.multi != nullptr;
  // Any end of the program context wakes both the waiting opener and the transfer.
  s.programWatch = s.program->OnDone([&s] {
    {
      // Without the lock, the notification could fall between a waiter's test of Done() and its
      // sleep, and be lost.
      std::lock_guard lk(s.mu);
      s.cv.notify_all();
    }
    s.Wake();
  });
  {
    std::lock_guard lk(s.mu);
    s.started = true;
  }
  thread_ = std::thread([this] { Run(); });
  // Declared before the lock so that it is destroyed after it: ending the watch while holding s.mu
  // could deadlock with a cancellation.
  ContextWatch watch(s.program, s.mu, s.cv);
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.headersDone || s.transferDone || s.program->Done(); });
  Opened o;
  // Headers win over a cancellation that came at the same time. A final response counts as ok
  // whatever its code: a 404 gives ok = true and status = 404.
  if (s.headersDone) {
    o.ok = true;
    o.status = s.status;
  } else if (s.transferDone) {
    o.error = s.transferError;
  } else {
    o.error = "context canceled";
  }
  return o;
}

void EventStream::Read(ContextPtr streamCtx, std::function<bool(std::string_view)> onLine,
                       std::function<void(End, const std::string&)> onEnd) {
  Impl& s = *impl_;
  s.streamWatch = streamCtx->OnDone([&s] { s.Wake(); });
  // The callbacks and the context are stored under the same lock as the flag, so a thread that
  // sees reading set also finds them in place.
  std::lock_guard lk(s.mu);
  s.streamCtx = std::move(streamCtx);
  s.onLine = std::move(onLine);
  s.onEnd = std::move(onEnd);
  s.reading = true;
  s.cv.notify_all();
  // A cancellation just after the watch was added may have woken the loop while reading was still
  // false; this wake makes it test the stream context now.
  s.Wake();
}

// Only sets the flag and wakes the thread, without waiting for it. Repeated calls do no harm, and
// the line callback may call it, since that runs without s.mu.
void EventStream::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
  }
  s.Wake();
}

bool EventStream::Finished() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finished;
}

void EventStream::Run() {
  Impl& s = *impl_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");

  struct Ctx {
    EventStream* self;
    CURL* easy;
  } cbctx{this, easy};

  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  auto header = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* c = static_cast<Ctx*>(user);
    Impl& s = *c->self->impl_;
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
      // A blank line ends each header block, including interim ones: after "100 Continue" the code
      // is 100 and the wait goes on until the block of the final response.
      if (code >= 200) {
        std::lock_guard lk(s.mu);
        s.headersDone = true;
        s.status = static_cast<int>(code);
        s.cv.notify_all();
      }
    }
    return size * n;
  };
  // Runs inside curl_multi_perform, so blocking here holds back the whole transfer. Returning
  // fewer bytes than were given makes libcurl abort it.
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* c = static_cast<Ctx*>(user);
    Impl& s = *c->self->impl_;
    size_t total = size * n;
    {
      std::unique_lock lk(s.mu);
      if (!s.reading && !s.closed) {
        // The opener decides (read or close) as soon as the headers are in. The watch goes before the
        // lock is taken again: its end takes the context's lock, under which a cancellation takes this
        // one, so ending it while holding this lock could deadlock with a cancellation.
        lk.unlock();
        {
          ContextWatch watch(s.program, s.mu, s.cv);
          lk.lock();
          s.cv.wait(lk, [&] { return s.reading || s.closed || s.program->Done(); });
          lk.unlock();
        }
        lk.lock();
      }
      // Not reading at this point means that the program context ended before the opener chose.
      if (!s.reading || s.closed) return 0;
    }
    bool go = s.lines.Feed(std::string_view(data, total), [&](std::string_view line) {
      // Tested before each line, so lines that came in the same chunk are not delivered after a
      // cancellation.
      if (s.streamCtx->Done()) {
        s.cancelledAtLine = true;
        return false;
      }
      if (!s.onLine(line)) {
        s.stoppedByCallback = true;
        return false;
      }
      return true;
    });
    return go ? total : 0;
  };

  // Stays in force when either handle could not be made.
  CURLcode result = CURLE_FAILED_INIT;
  if (easy && s.multi) {
    curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals, which do not suit a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &cbctx);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &cbctx);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxy());
    curl_multi_add_handle(s.multi, easy);
    int running = 1;
    bool done = false;
    while (!done) {
      curl_multi_perform(s.multi, &running);
      int left = 0;
      // Read before the test of running, since a transfer that ended in this perform leaves its
      // result only in this queue.
      while (CURLMsg* m = curl_multi_info_read(s.multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      bool stop;
      {
        std::lock_guard lk(s.mu);
        // The order of the last test matters: streamCtx is null until Read sets reading.
        stop = s.closed || s.program->Done() || (s.reading && s.streamCtx->Done());
      }
      if (stop) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // libcurl remembers a wakeup sent before the poll begins, so a flag set just after the test
      // above is not missed. Otherwise the flags are tested again after a second at the latest.
      curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(s.multi, easy);
  }

  End end;
  std::string error;
  bool reading;
  {
    std::lock_guard lk(s.mu);
    reading = s.reading;
    // Several causes can hold at once, so the order decides. When the line callback says stop,
    // result is a write error, yet the end is Stopped with no error text; a Close at any time
    // before this overrides both.
    if (s.closed) {
      end = End::Closed;
      error = "read on closed response body";
    } else if (s.stoppedByCallback) {
      end = End::Stopped;
    } else if (s.cancelledAtLine || (s.reading && s.streamCtx->Done())) {
      end = End::Cancelled;
    } else if (s.lines.TooLong()) {
      end = End::Failed;
      error = "event stream line too long";
    } else if (result == CURLE_OK) {
      end = End::Eof;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      end = End::Failed;
      error = "context canceled";
    } else {
      end = End::Failed;
      error = CurlError(result, errbuf);
    }
    if (!s.headersDone) {
      s.transferDone = true;
      // A transfer can succeed without final headers; the opener then still needs a text to
      // report.
      s.transferError = error.empty() ? "unexpected end of response" : error;
      s.cv.notify_all();
    }
  }
  s.wakeable = false;
  curl_slist_free_all(headers);
  if (easy) curl_easy_cleanup(easy);
  // Runs without s.mu, so the callback may call Close or Finished; the latter still gives false
  // here.
  if (reading && s.onEnd) s.onEnd(end, error);
  std::lock_guard lk(s.mu);
  s.finished = true;
}

Poster::Poster() : curl_(curl_easy_init()) {}

Poster::~Poster() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Poster::Reply Poster::Post(const std::string& url, std::string_view body, const ContextPtr& program) {
  static constexpr size_t kMaxBody = 64 * 1024;
  Reply reply;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    reply.error = "out of memory";
    return reply;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Drops the options of the last call, some of which point to its ended locals, but keeps the
  // open connection for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // libcurl does not copy the body, and a string_view need not end in a zero byte, so the size is
  // given explicitly.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, NoProxy());
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* out = static_cast<std::string*>(user);
    size_t total = size * n;
    // With 60,000 bytes stored and 16,000 arriving, 5,536 are kept. The full count is still
    // returned, as a smaller one would abort the transfer.
    if (out->size() < kMaxBody) out->append(data, std::min(total, kMaxBody - out->size()));
    return total;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  // No time limit, but the end of the program aborts the transfer (checked about once a second).
  auto progress = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<Context*>(user)->Done() ? 1 : 0;
  };
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, program.get());
  // libcurl calls the progress function only when this is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    reply.error = fmt::format("Post {:?}: {}", url, CurlError(rc, errbuf));
    // Part of a body may have arrived before the failure; a failed reply carries only the error.
    reply.body.clear();
    return reply;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // An HTTP error such as 500 is still an answer, so the caller must look at status as well.
  reply.ok = true;
  reply.status = static_cast<int>(code);
  return reply;
}

}  // namespace vaxolink
