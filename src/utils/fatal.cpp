#include "utils/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "rlog/rlog.h"

namespace vaxo::utils {

namespace {

std::atomic<bool> fatal_under_way{false};
// Frames of CatchFatal on this thread.
thread_local int catch_depth = 0;
std::mutex hook_mu;
std::function<void()> stop_hook;
std::function<void(int)> exit_hook;

bool IsNotFound(const platform::base::Error& err) {
  return err.Contains("not found") || err.Contains("no such file");
}

// Ends the program with status 1: through the catching frame when there is one, else at once. Ending
// at once skips static destructors: this thread may be one that a static's owner joins at exit (the
// timer thread, a pool's), and a thread cannot join itself; other threads still use them too.
[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  UnwindFatal(1);
  std::_Exit(1);
}

}  // namespace

std::optional<int> CatchFatal(const std::function<void()>& fn) {
  struct Depth {
    Depth() { ++catch_depth; }
    ~Depth() { --catch_depth; }
  };
  try {
    Depth depth;
    fn();
  } catch (const FatalExit& fatal) {
    std::fflush(nullptr);
    return fatal.status;
  }
  return std::nullopt;
}

void UnwindFatal(int status) {
  if (catch_depth > 0) throw FatalExit{status};
}

void SetStopHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  stop_hook = std::move(hook);
}

void RunStopHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = stop_hook;
  }
  if (hook) hook();
}

void SetExitHook(std::function<void(int status)> hook) {
  std::lock_guard lock(hook_mu);
  exit_hook = std::move(hook);
}

void RequestExit(int status) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = exit_hook;
  }
  if (hook) {
    hook(status);
    return;
  }
  // The stop sequence may wait for the caller (a web request in progress): it runs on a task of its own.
  // It ends the process without static destructors: with no exit hook nothing joins the other threads,
  // which may still be using them (a test's main thread among them).
  std::thread([status] {
    RunStopHook();
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
}

bool FatalStopUnderWay() { return fatal_under_way.load(); }

void FatalIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message) {
  if (err == nullptr) return;
  if (IsNotFound(*err) || fatal_under_way.exchange(true)) EndProcess();
  rlog::Errorf(*err, tag, "{}", message);
  rlog::Error(tag, "Shutting down triggered by {}\n", tag);
  fmt::print("{}\n", message);
  if (catch_depth > 0) EndProcess();  // the catcher runs the stop sequence
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = stop_hook;
  }
  if (hook) hook();
  EndProcess();
}

void LogIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message) {
  if (err == nullptr || IsNotFound(*err)) return;
  rlog::Errorf(*err, tag, "{}", message);
}

}  // namespace vaxo::utils
