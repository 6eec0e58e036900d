// The connection manager: the one connection to the server's MCP endpoint (an event stream opened with
// GET, one POST per client message), its states, reconnection, and the error replies it gives the client
// itself. It also owns the queues and the bodies of the bridge's tasks.
//
// Lock order: attemptMu_ before stateMu_ and sessionMu_ (each of those is held for one access only);
// stdoutMu_ is taken alone. Safe to share between the tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vaxolink/http.h"
#include "vaxolink/options.h"
#include "vaxolink/sync.h"

namespace vaxolink {

enum class ConnectionState { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };
std::string_view StateName(ConnectionState state);

// An error text; nothing means success.
using MaybeError = std::optional<std::string>;

inline constexpr int kServerErrorCode = -32000;
inline constexpr std::string_view kNotAvailable = "VAXO Server is not available";
inline constexpr std::string_view kRefreshNeeded = "VAXO Server was reconnected. Please refresh the session.";
// A line from standard input, with its line end, fits in this: the server takes a message body of up to
// 8 MiB, room for the largest file a tool writes (1 MiB) even with every byte escaped. A longer line is
// answered with an error and passed over.
inline constexpr size_t kMaxStdinLine = 8 * 1048576;
// A line of the event stream, and an event's data, fit in this.
inline constexpr size_t kMaxStreamLine = 16 * 1048576;

// Where the bridge's standard input and output are (tests use pipes).
struct StdioFds {
  int in = 0;
  int out = 1;
};

// Logs one forwarded message at info as "Protocol Transaction".
void logTransaction(std::string_view direction, std::string_view message);

// The requests posted on one session whose answers have not come back on its stream. When the session is
// lost its stream can no longer carry them: Close() hands them over, to be answered by the bridge. Safe to
// share between the processor and the session's stream reader.
class Inflight {
 public:
  // Notes a request by its id (as JSON); false when the session is already lost.
  bool Add(const std::string& idJson);
  // Forgets an answered request; false when it was not waiting (answered already, or never noted).
  bool Remove(const std::string& idJson);
  bool Empty() const;
  // Marks the session lost and returns the ids still waiting; later calls return nothing.
  std::vector<std::string> Close();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::multiset<std::string> ids_;
};

class ConnectionManager {
 public:
  // The manager starts disconnected. `clock` times the session wait and the retry delays.
  explicit ConnectionManager(Config config, StdioFds fds = {}, Clock& clock = Clock::Real());
  // Cancels the program context and waits for every task the manager started.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  ConnectionState GetState() const;
  // Logs "Gateway state transition" when the state changes.
  void SetState(ConnectionState state);
  std::string GetSessionID() const;
  void SetSessionID(const std::string& id);
  bool GetNeedsSessionRefresh() const;
  void SetNeedsSessionRefresh(bool needs);

  // Opens the event stream and waits (up to 10 s) for its session. Returns the failure's text.
  MaybeError Connect();
  // Sends a reconnect signal without waiting (dropped when one is pending).
  void SignalReconnect();

  // Task bodies; each returns when the program context is cancelled (the stdin reader also at the end
  // of its input or on a read error).
  void MonitorReconnection();
  void Reconnect();
  void ProcessStdinMessages();
  void ReadFromStdin();
  void WriteToStdout();

  // Starts the stdin reader, the processor, the stdout writer and the reconnection monitor.
  void StartTasks();

  // Forwards one client line (or answers it when not connected).
  MaybeError WriteMessage(const std::string& line);
  MaybeError postToSSE(const std::string& line);
  // Writes an injected error reply for `line` straight to standard output.
  void sendErrorResponse(std::string_view line, int code, std::string_view message);

  // Cancels the current stream and the program context.
  void Shutdown();

  // Called after the stdin reader put an error on the error queue (main wakes on it).
  void SetFatalErrorHook(std::function<void()> hook) { fatalHook_ = std::move(hook); }
  Chan<std::string>& errorChan() { return errorChan_; }
  Chan<std::string>& stdinChan() { return stdinChan_; }
  Chan<std::string>& sseOutputChan() { return sseOutputChan_; }
  const ContextPtr& context() const { return ctx_; }

 private:
  struct SessionHandOver;
  void readSSE(const std::shared_ptr<EventStream>& stream, const ContextPtr& streamCtx,
               const std::shared_ptr<SessionHandOver>& handOver, const std::shared_ptr<Inflight>& inflight);
  void StartReconnectLoop();
  void Track(std::shared_ptr<EventStream> stream);
  void ReapThreads(bool all);
  // A Connect() under the attempt lock, unless another attempt connected meanwhile.
  MaybeError SerialisedConnect(bool& skipped);

  Config config_;
  StdioFds fds_;
  Clock& clock_;
  ContextPtr ctx_;

  mutable std::shared_mutex stateMu_;
  ConnectionState state_ = ConnectionState::Disconnected;
  ContextPtr sseCancel_;
  mutable std::shared_mutex sessionMu_;
  std::string sessionID_;
  std::shared_ptr<Inflight> inflight_;  // of the session named by sessionID_ (none when set by hand)
  bool needsSessionRefresh_ = false;

  std::mutex attemptMu_;
  std::atomic<bool> loopRunning_{false};
  std::mutex stdoutMu_;

  Chan<char> reconnectCh_{1};
  Chan<std::string> stdinChan_{100};
  Chan<std::string> sseOutputChan_{100};
  Chan<std::string> errorChan_{10};
  std::function<void()> fatalHook_;

  Poster poster_;

  std::mutex tasksMu_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Loop> loops_;
  std::vector<std::thread> tasks_;
};

}  // namespace vaxolink
