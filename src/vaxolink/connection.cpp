/*
 * Keeps an event stream to the server open, posts the client's lines to it, and answers the client
 * itself when that fails. The processor takes one line at a time: it connects if needed, refuses
 * the line while a refresh is due, and otherwise posts it; answers come back through the stream's
 * callbacks into the output queue. A lost stream or a failed post signals the monitor, which
 * starts at most one retry loop. That loop and the processor connect under the same attempt lock.
 * Each stream has its own list of waiting requests, closed when the stream ends, and cancelling
 * ctx_ ends the waits.
 */
#include "vaxolink/connection.h"

#include <fmt/format.h>
#include <utility>

#include "vaxolink/log.h"
#include "vaxolink/messages.h"
#include "vaxolink/sse.h"

namespace vaxolink {

using namespace std::chrono_literals;

namespace {
constexpr Duration kSessionWait = 10s;
}

// The first session identifier of one stream, handed from its reader to the waiting Connect().
struct ConnectionManager::SessionHandOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> id;
};

bool Inflight::Add(const std::string& idJson) {
  std::lock_guard lk(mu_);
  // The test and the insert share one lock with Close(). An id is therefore either in the list
  // Close() returns or refused here; one added after the close would wait for an answer that
  // nobody gives.
  if (closed_) return false;
  ids_.insert(idJson);
  return true;
}

bool Inflight::Remove(const std::string& idJson) {
  std::lock_guard lk(mu_);
  auto it = ids_.find(idJson);
  if (it == ids_.end()) return false;
  // Erasing by iterator takes out one entry. Erasing by value would drop every request with the
  // same id, and a second one still waiting would be forgotten.
  ids_.erase(it);
  return true;
}

bool Inflight::Empty() const {
  std::lock_guard lk(mu_);
  return ids_.empty();
}

std::vector<std::string> Inflight::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Duplicates are kept, so two waiting requests with the same id get two replies.
  std::vector<std::string> ids(ids_.begin(), ids_.end());
  ids_.clear();
  return ids;
}

std::string_view StateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
  }
  return "unknown";
}

void logTransaction(std::string_view direction, std::string_view message) {
  // Tested before the message is parsed, so that a large message costs nothing when info is not
  // logged.
  if (!LogEnabled(Level::Info)) return;
  MCPRequest req = ReadRequest(message);
  LogInfo("Protocol Transaction", {Str("direction", direction),
                                   Str("method", req.method.empty() ? "response/notification" : req.method),
                                   Str("id", req.hasId ? req.idText : "null"), Str("data", message)});
}

ConnectionManager::ConnectionManager(Config config, StdioFds fds, Clock& clock)
    : config_(std::move(config)), fds_(fds), clock_(clock), ctx_(Context::Background()) {}

ConnectionManager::~ConnectionManager() {
  // Cancelling comes first, because the joins below would otherwise wait for tasks still blocked
  // on the context. The tasks are joined before the reaping, since the monitor and the processor
  // can add loops and streams while they run.
  ctx_->Cancel();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  ReapThreads(true);
}

ConnectionState ConnectionManager::GetState() const {
  std::shared_lock lk(stateMu_);
  return state_;
}

void ConnectionManager::SetState(ConnectionState state) {
  ConnectionState from;
  {
    std::unique_lock lk(stateMu_);
    from = state_;
    // Setting the state it already has changes and logs nothing. The log call is made after the
    // lock is released, so readers of the state do not wait for it.
    if (from == state) return;
    state_ = state;
  }
  LogInfo("Gateway state transition", {Str("from", StateName(from)), Str("to", StateName(state))});
}

std::string ConnectionManager::GetSessionID() const {
  std::shared_lock lk(sessionMu_);
  return sessionID_;
}

void ConnectionManager::SetSessionID(const std::string& id) {
  std::unique_lock lk(sessionMu_);
  sessionID_ = id;
  // The old list belongs to another session's stream. Without a list, postToSSE() notes no request
  // and answers one only when its post fails.
  inflight_ = nullptr;
}

bool ConnectionManager::GetNeedsSessionRefresh() const {
  std::shared_lock lk(sessionMu_);
  return needsSessionRefresh_;
}

void ConnectionManager::SetNeedsSessionRefresh(bool needs) {
  std::unique_lock lk(sessionMu_);
  needsSessionRefresh_ = needs;
}

void ConnectionManager::SignalReconnect() { reconnectCh_.TrySend('x'); }

void ConnectionManager::Track(std::shared_ptr<EventStream> stream) {
  // Called before the lock is taken, because it locks tasksMu_ itself and std::mutex cannot be
  // locked twice by one thread. Reaping here keeps the list from growing with every reconnection.
  ReapThreads(false);
  std::lock_guard lk(tasksMu_);
  streams_.push_back(std::move(stream));
}

// Moves the entries out under the lock and waits for them after it. A retry loop gets here itself,
// through Connect() and Track(); its own `done` is still false then, so it does not try to join
// its own thread.
void ConnectionManager::ReapThreads(bool all) {
  std::vector<std::shared_ptr<EventStream>> streams;
  std::vector<Loop> loops;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (all || (*it)->Finished()) {
        streams.push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (all || it->done->load()) {
        loops.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a stream's destructor waits for its thread.
  for (auto& l : loops) {
    if (l.thread.joinable()) l.thread.join();
  }
  streams.clear();
}

MaybeError ConnectionManager::Connect() {
  // Read before the state is overwritten: it decides at the end whether the client has to refresh.
  // Every failure below sets Disconnected before returning, so no failed attempt is left in
  // Connecting.
  ConnectionState before = GetState();
  SetState(ConnectionState::Connecting);
  LogInfo("Connecting to VAXO", {Str("url", config_.ServerURL)});

  if (auto bad = CheckURL(config_.ServerURL)) {
    SetState(ConnectionState::Disconnected);
    return "failed to create request: " + *bad;
  }
  auto stream = std::make_shared<EventStream>(config_.ServerURL, ctx_, kMaxStreamLine);
  // Tracked before it is opened, so a stream whose opening fails is reaped later like the others.
  Track(stream);
  EventStream::Opened opened = stream->Open();
  if (!opened.ok) {
    SetState(ConnectionState::Disconnected);
    return "failed to connect: " + opened.error;
  }
  if (opened.status != 200) {
    stream->Close();
    SetState(ConnectionState::Disconnected);
    return fmt::format("SSE connection failed with status: {}", opened.status);
  }

  // A child of the program context: cancelling it ends this stream alone, while cancelling ctx_
  // ends this one too.
  ContextPtr streamCtx = Context::WithCancel(ctx_);
  ContextPtr replaced;
  {
    std::unique_lock lk(stateMu_);
    replaced = std::exchange(sseCancel_, streamCtx);
  }
  // Only one stream is current: the one replaced stops reading.
  if (replaced) replaced->Cancel();
  // Shared, because this call can give up after the wait while the reader still holds the
  // hand-over and may yet write to it.
  auto handOver = std::make_shared<SessionHandOver>();
  // A new list for each stream, so the end of an old stream cannot answer requests posted on the
  // new session.
  auto inflight = std::make_shared<Inflight>();
  readSSE(stream, streamCtx, handOver, inflight);

  std::optional<std::string> id;
  {
    // The wait below also ends on cancellation, which the reader's notify does not cover; the
    // watch links ctx_ to the same mutex and condition variable.
    ContextWatch watch(ctx_, handOver->mu, handOver->cv);
    std::unique_lock lk(handOver->mu);
    auto deadline = clock_.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(kSessionWait);
    clock_.WaitUntil(lk, handOver->cv, deadline, [&] { return ctx_->Done() || handOver->id.has_value(); });
    id = handOver->id;
  }
  if (!id || ctx_->Done()) {
    // Closing the body makes the reader's pending read fail: it then asks for a reconnection, which the
    // monitor acts on because the state is already disconnected.
    SetState(ConnectionState::Disconnected);
    stream->Close();
    // Cancelled only after the close: a reader that ends as cancelled returns without asking for a
    // reconnection.
    streamCtx->Cancel();
    return ctx_->Done() ? "context cancelled" : "timeout waiting for session ID";
  }
  {
    // The id and its list change under one lock, so a post cannot pair the new session with the
    // old list. Both are in place before the state becomes Connected.
    std::unique_lock lk(sessionMu_);
    sessionID_ = *id;
    inflight_ = inflight;
  }
  SetState(ConnectionState::Connected);
  // The very first connection counts as well, since the manager starts disconnected: the client
  // must send initialize before its other lines are forwarded.
  if (before == ConnectionState::Disconnected || before == ConnectionState::Reconnecting) {
    SetNeedsSessionRefresh(true);
    LogInfo("Connected with session ID - refresh needed", {Str("session_id", *id)});
  } else {
    LogInfo("Connected with session ID", {Str("session_id", *id)});
  }
  return std::nullopt;
}

// Read() runs the callbacks after this call has returned, so what they need is captured by value
// or held through shared pointers. When onLine returns false, reading stops and onEnd is told
// Stopped.
void ConnectionManager::readSSE(const std::shared_ptr<EventStream>& stream, const ContextPtr& streamCtx,
                                const std::shared_ptr<SessionHandOver>& handOver,
                                const std::shared_ptr<Inflight>& inflight) {
  auto parser = std::make_shared<SseParser>();
  auto handed = std::make_shared<bool>(false);
  auto onLine = [this, parser, handed, handOver, streamCtx, inflight](std::string_view line) {
    std::optional<SseEvent> event = parser->Line(line);
    // Many short lines can add up to one huge event, so the limit is applied to the collected data
    // as well as to a single line.
    if (parser->PendingData() > kMaxStreamLine) return false;
    if (!event) return true;
    if (event->type == "message") {
      logTransaction("sse -> stdio", event->data);
      // An answer to a request of the client: the id it answers is no longer waiting.
      std::optional<std::string> answered;
      // With nothing waiting, the message is not parsed at all.
      if (!inflight->Empty()) {
        MCPRequest reply = ReadRequest(event->data);
        // A server may send requests of its own, with ids that equal a client's. Those have a
        // method, and must not clear the client's waiting id.
        if (reply.hasId && reply.method.empty()) answered = reply.idJson;
      }
      // The data is moved away here, so the id had to be read before. The id is forgotten only
      // once the answer is queued: if the send is cancelled, it stays in the list and onEnd
      // answers it.
      if (!sseOutputChan_.Send(streamCtx, std::move(event->data))) return false;
      if (answered) inflight->Remove(*answered);
      return true;
    }
    if (event->type == "endpoint") {
      LogInfo("SSE endpoint event received", {Str("data", event->data)});
      if (auto id = SessionIdFromEndpoint(event->data); id && !*handed) {
        *handed = true;
        std::lock_guard lk(handOver->mu);
        handOver->id = std::move(*id);
        handOver->cv.notify_all();
      }
    }
    return true;
  };
  auto onEnd = [this, parser, streamCtx, inflight](EventStream::End end, const std::string& error) {
    // The session ends with its stream: what was posted on it and not yet answered never will be.
    for (const std::string& id : inflight->Close()) {
      LogWarn("Request lost with its session", {Str("id", id)});
      // The id is stored as JSON, so it goes in unchanged: the text "two" keeps its quotes and the
      // number 2 has none. This small object stands for the request, whose full line is no longer
      // kept.
      sendErrorResponse("{\"id\":" + id + "}", kServerErrorCode, kNotAvailable);
    }
    switch (end) {
      case EventStream::End::Cancelled:
        LogInfo("SSE reader cancelled");
        return;
      case EventStream::End::Stopped:
        // Reading stops for two reasons: the output queue refused the message on cancellation, or
        // an event was too large. The context tells them apart, and only the second asks for a new
        // connection.
        if (streamCtx->Done()) return;
        // An event larger than the limit.
        LogError("SSE read error", {Str("error", "event stream event too large")});
        SignalReconnect();
        return;
      case EventStream::End::Eof:
        SignalReconnect();
        return;
      case EventStream::End::Closed:
      case EventStream::End::Failed:
        LogError("SSE read error", {Str("error", error)});
        SignalReconnect();
        return;
    }
  };
  stream->Read(streamCtx, std::move(onLine), std::move(onEnd));
}

void ConnectionManager::MonitorReconnection() {
  while (reconnectCh_.Recv(ctx_)) {
    switch (GetState()) {
      case ConnectionState::Connected:
        LogWarn("Connection signal received while connected; lost connection?");
        // Set here and not left to the loop's thread, so the processor stops posting on the lost
        // session at once.
        SetState(ConnectionState::Reconnecting);
        StartReconnectLoop();
        break;
      case ConnectionState::Disconnected:
        LogInfo("Retrying initial connection...");
        StartReconnectLoop();
        break;
      // While connecting or reconnecting an attempt is already under way, so the signal is used up
      // without effect.
      default:
        break;
    }
  }
}

void ConnectionManager::StartReconnectLoop() {
  // One loop at a time: a loop already running goes on with its own attempts.
  if (loopRunning_.exchange(true)) return;
  ReapThreads(false);
  // Held by pointer, because the thread needs a fixed address while the vector moves its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  loops_.push_back({std::thread([this, done] {
                      Reconnect();
                      loopRunning_ = false;
                      *done = true;
                    }),
                    done});
}

MaybeError ConnectionManager::SerialisedConnect(bool& skipped) {
  std::lock_guard lk(attemptMu_);
  // Looked at only after the lock is held: whoever waited here sees the result of the attempt
  // before it and does not open a second stream.
  skipped = GetState() == ConnectionState::Connected;
  if (skipped) return std::nullopt;
  return Connect();
}

void ConnectionManager::Reconnect() {
  ContextPtr current;
  {
    std::shared_lock lk(stateMu_);
    current = sseCancel_;
  }
  // The cancelled stream's reader answers the requests still waiting and ends without a signal of
  // its own.
  if (current) current->Cancel();
  SetState(ConnectionState::Reconnecting);
  Duration delay = config_.InitialRetryDelay;
  while (!ctx_->Done()) {
    LogInfo("Attempting to reconnect...", {Dur("delay", delay)});
    // The pause comes before the first attempt too. It returns false when the context is
    // cancelled, which leads to the last log line.
    if (!SleepFor(clock_, ctx_, delay)) break;
    bool skipped = false;
    MaybeError err = SerialisedConnect(skipped);
    if (skipped) {
      LogDebug("Connection already restored by another attempt");
      return;
    }
    if (!err) {
      LogInfo("Reconnected successfully");
      return;
    }
    LogError("Reconnection failed", {Str("error", *err)});
    // Comparing with half the maximum avoids doubling a value that could overflow. With 1 s and a
    // maximum of 5 s the delays are 1, 2, 4, then 5, because 4 is above 2.5. An initial delay
    // above the maximum is used once as it stands, and zero stays zero.
    delay = delay > config_.MaxRetryDelay / 2 ? config_.MaxRetryDelay : delay * 2;
    if (delay > config_.MaxRetryDelay) delay = config_.MaxRetryDelay;
  }
  LogInfo("Reconnection cancelled");
}

void ConnectionManager::ProcessStdinMessages() {
  while (auto line = stdinChan_.Recv(ctx_)) {
    MCPRequest req = ReadRequest(*line);
    bool initialize = req.parsed && req.method == "initialize";
    if (initialize) {
      LogInfo("Received initialize request from client");
      SetNeedsSessionRefresh(false);
    }
    if (ConnectionState state = GetState(); state != ConnectionState::Connected) {
      LogWarn("Attempted to send message while not connected", {Str("state", StateName(state))});
      bool skipped = false;
      // The processor connects by itself and does not wait for the retry loop's delay. Later lines
      // stay in the queue meanwhile, and after a failure each of them makes its own attempt.
      if (MaybeError err = SerialisedConnect(skipped)) {
        LogError("Auto-connect failed during message processing", {Str("error", *err)});
        sendErrorResponse(*line, kServerErrorCode, kNotAvailable);
        continue;
      }
      // The initialize request that this new connection will carry is the refresh it asks for.
      if (initialize) SetNeedsSessionRefresh(false);
    }
    if (GetNeedsSessionRefresh() && !initialize) {
      LogWarn("Refusing non-initialize request because session needs refresh");
      sendErrorResponse(*line, kServerErrorCode, kRefreshNeeded);
      continue;
    }
    logTransaction("stdio -> sse", *line);
    if (MaybeError err = WriteMessage(*line)) LogError("Failed to forward message to SSE", {Str("error", *err)});
  }
}

MaybeError ConnectionManager::WriteMessage(const std::string& line) {
  ConnectionState state = GetState();
  if (state == ConnectionState::Connected) return postToSSE(line);
  LogWarn("VAXO not available, sending error to client", {Str("state", StateName(state))});
  sendErrorResponse(line, kServerErrorCode, kNotAvailable);
  // The state may have changed since the processor looked. Only Disconnected needs a signal, as
  // the other two states mean that an attempt is under way.
  if (state == ConnectionState::Disconnected) SignalReconnect();
  return std::string("not connected");
}

MaybeError ConnectionManager::postToSSE(const std::string& line) {
  std::string session;
  std::shared_ptr<Inflight> inflight;
  {
    std::shared_lock lk(sessionMu_);
    session = sessionID_;
    inflight = inflight_;
  }
  if (session.empty()) return std::string("no session ID");
  // A request is noted before its post: the answer may arrive on the stream before the post returns.
  MCPRequest req = ReadRequest(line);
  std::optional<std::string> noted;
  // A notification has no id, and a client's answer to the server has no method; neither gets a
  // reply, so neither is noted.
  if (req.hasId && !req.method.empty() && inflight) {
    if (!inflight->Add(req.idJson)) {
      // The session was lost a moment ago; its stream's end has asked for a reconnection.
      sendErrorResponse(line, kServerErrorCode, kNotAvailable);
      return std::string("session lost");
    }
    noted = req.idJson;
  }
  LogDebug("Posting message to SSE", {Str("session_id", session)});
  // No lock is held during the post, which may take long. The address is always the configured
  // one, with the session added as "sessionid" however the server spelled it.
  Poster::Reply reply = poster_.Post(fmt::format("{}?sessionid={}", config_.ServerURL, session), line, ctx_);
  // A request whose post failed would otherwise wait for the client's own time-out: it is answered here,
  // unless the session's end answered it already.
  auto answerRequest = [&] {
    if (!req.hasId || req.method.empty()) return;
    // Remove() settles who answers: when it returns false, the server's answer or the stream's end
    // has already dealt with this request.
    if (noted && !inflight->Remove(*noted)) return;
    sendErrorResponse(line, kServerErrorCode, kNotAvailable);
  };
  if (!reply.ok) {
    LogError("HTTP POST failed", {Str("error", reply.error)});
    SignalReconnect();
    answerRequest();
    return reply.error;
  }
  // Accepted, but not yet answered: the id stays in the list until the stream brings the reply.
  if (reply.status == 200 || reply.status == 202) return std::nullopt;
  LogError("POST rejected by VAXO", {Int("status", reply.status), Str("body", reply.body)});
  // A refusal shows that the server can be reached, so unlike a failed post it asks for no
  // reconnection.
  answerRequest();
  return fmt::format("POST returned {}", reply.status);
}

// Only cancels and does not wait; the threads are joined in the destructor.
void ConnectionManager::Shutdown() {
  LogInfo("Gateway shutting down...");
  ContextPtr current;
  {
    std::shared_lock lk(stateMu_);
    current = sseCancel_;
  }
  if (current) current->Cancel();
  ctx_->Cancel();
  LogInfo("Gateway shutdown complete");
}

}  // namespace vaxolink
