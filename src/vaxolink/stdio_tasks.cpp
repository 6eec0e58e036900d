// The bridge's two ends on the client's side: the stdin reader, the stdout writer and the error replies
// injected straight into standard output.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vaxolink/connection.h"
#include "vaxolink/log.h"
#include "vaxolink/messages.h"

namespace vaxolink {
namespace {

// Writes all of `data`; the error's text on failure.
MaybeError WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

void ConnectionManager::StartTasks() {
  tasks_.emplace_back([this] { ReadFromStdin(); });
  tasks_.emplace_back([this] { ProcessStdinMessages(); });
  tasks_.emplace_back([this] { WriteToStdout(); });
  tasks_.emplace_back([this] { MonitorReconnection(); });
}

void ConnectionManager::ReadFromStdin() {
  std::string pending;
  std::string chunk(64 * 1024, '\0');
  auto fail = [&](const std::string& error) {
    LogError("Stdin scanner error", {Str("error", error)});
    errorChan_.Send(ctx_, error);
    if (fatalHook_) fatalHook_();
  };
  // Hands on one line (its line feed removed); false when the reader must stop.
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ctx_->Done()) return false;
    if (line.empty()) return true;
    return stdinChan_.Send(ctx_, std::move(line));
  };
  for (;;) {
    ssize_t n = ::read(fds_.in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("read: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      // The end of input: a last line without a line feed still counts; the program keeps running.
      if (pending.size() >= kMaxStdinLine) fail("token too long");
      else if (!pending.empty()) deliver(std::move(pending));
      return;
    }
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t lf = pending.find('\n', start);
      if (lf == std::string::npos) break;
      if (lf + 1 - start > kMaxStdinLine) {
        fail("token too long");
        return;
      }
      if (!deliver(pending.substr(start, lf - start))) return;
      start = lf + 1;
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxStdinLine) {
      fail("token too long");
      return;
    }
  }
}

void ConnectionManager::WriteToStdout() {
  while (auto message = sseOutputChan_.Recv(ctx_)) {
    if (LogEnabled(Level::Debug)) {
      if (size_t count = PromptsCount(*message); count > 0) {
        LogDebug("VAXO returned prompts", {Int("count", static_cast<int64_t>(count))});
      }
    }
    if (message->empty() || message->back() != '\n') message->push_back('\n');
    MaybeError err;
    {
      std::lock_guard lk(stdoutMu_);
      err = WriteAll(fds_.out, *message);
    }
    if (err) LogError("Failed to write to stdout", {Str("error", *err)});
  }
}

void ConnectionManager::sendErrorResponse(std::string_view line, int code, std::string_view message) {
  std::string reply = ErrorResponse(line, code, message);
  MaybeError err;
  {
    std::lock_guard lk(stdoutMu_);
    err = WriteAll(fds_.out, reply);
  }
  if (err) {
    LogError("Failed to write error response to stdout", {Str("error", *err)});
    return;
  }
  LogInfo("Injected error response to stdout", {Int("code", code), Str("message", message)});
}

}  // namespace vaxolink
