// The bridge's two ends on the client's side: the stdin reader, the stdout writer and the error replies
// injected straight into standard output.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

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
  std::string pending;  // the line being read
  // A line too long to carry is passed over to its line feed; only its id is kept, for the answer.
  std::optional<IdSkimmer> skipping;
  size_t skipped = 0;
  std::string chunk(64 * 1024, '\0');
  // Hands on one line (its line feed removed); false when the reader must stop.
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ctx_->Done()) return false;
    if (line.empty()) return true;
    return stdinChan_.Send(ctx_, std::move(line));
  };
  // Answers the line passed over; the client's other requests go on.
  auto refuse = [&] {
    LogError("Stdin line too long", {Int("bytes", static_cast<int64_t>(skipped)),
                                     Int("limit", static_cast<int64_t>(kMaxStdinLine))});
    sendErrorResponse(skipping->StandIn(), kServerErrorCode,
                      fmt::format("message too large: {} bytes, more than the {} bytes one line may hold", skipped,
                                  kMaxStdinLine));
    skipping.reset();
    skipped = 0;
  };
  for (;;) {
    ssize_t n = ::read(fds_.in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::string("read: ") + std::strerror(errno);
      LogError("Stdin scanner error", {Str("error", error)});
      errorChan_.Send(ctx_, error);
      if (fatalHook_) fatalHook_();
      return;
    }
    if (n == 0) {
      // The end of input: a last line without a line feed still counts; the program keeps running.
      if (skipping) refuse();
      else if (!pending.empty()) deliver(std::move(pending));
      return;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      std::string_view part = data.substr(0, lf);
      if (skipping) {
        skipping->Feed(part);
        skipped += part.size();
      } else if (pending.size() + part.size() + 1 > kMaxStdinLine) {
        // With its line feed the line no longer fits.
        skipping.emplace();
        skipping->Feed(pending);
        skipping->Feed(part);
        skipped = pending.size() + part.size();
        std::string().swap(pending);
      } else {
        pending.append(part);
      }
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      if (skipping) {
        ++skipped;
        refuse();
        if (ctx_->Done()) return;
        continue;
      }
      if (!deliver(std::exchange(pending, std::string()))) return;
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
