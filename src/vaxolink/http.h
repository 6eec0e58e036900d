// HTTP for the bridge, on libcurl: the event stream's GET, run by a thread of its own that reads the body
// line by line, and the POST of one message.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vaxolink/sync.h"

namespace vaxolink {

// Checks that `url` can be requested; the reason when it cannot.
std::optional<std::string> CheckURL(const std::string& url);

// One GET of an event stream. Open() starts the transfer on the stream's own thread and waits for the
// response headers; Read() then hands the body's lines to a callback on that thread. The transfer is
// bound to the program context: cancelling it, the stream context given to Read(), or Close() ends it
// at once. Safe to share; the destructor waits for the thread, so it must not run on that thread.
class EventStream {
 public:
  // How reading ended.
  enum class End {
    Eof,        // the server ended the body
    Cancelled,  // the stream context was cancelled before the next line
    Stopped,    // the line callback said stop
    Closed,     // Close() was called: a read on a closed body
    Failed,     // a transport error or an over-long line (see the error text)
  };

  EventStream(std::string url, ContextPtr program, size_t maxLine);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  struct Opened {
    bool ok = false;    // headers arrived; `status` holds the code
    int status = 0;
    std::string error;  // the transport failure otherwise
  };
  // Starts the transfer and waits for the headers, a failure or the program context's end.
  Opened Open();

  // Reads the body: each line without its line feed goes to `onLine` (false stops reading); `onEnd` runs
  // once at the end with how it ended and an error text. Both run on the stream's thread. Call once, after
  // an Open() that gave status 200.
  void Read(ContextPtr streamCtx, std::function<bool(std::string_view)> onLine,
            std::function<void(End, const std::string&)> onEnd);

  // Ends the transfer; a pending read ends as End::Closed.
  void Close();
  // True once the thread has nothing left to do.
  bool Finished() const;

 private:
  struct Impl;
  void Run();

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Posts messages with one reused connection. Not safe to share (the processor task owns it).
class Poster {
 public:
  Poster();
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  struct Reply {
    bool ok = false;    // an answer came; `status` and `body` hold it
    int status = 0;
    std::string body;   // the first 64 KiB of the answer's body
    std::string error;  // the transport failure otherwise
  };
  // POSTs `body` as application/json to `url` without a time limit; the program context's end aborts it.
  Reply Post(const std::string& url, std::string_view body, const ContextPtr& program);

 private:
  void* curl_;
};

}  // namespace vaxolink
