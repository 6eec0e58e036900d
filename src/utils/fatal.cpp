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
std::mutex hook_mu;
std::function<void()> stop_hook;
std::function<void(int)> exit_hook;

bool IsNotFound(const platform::base::Error& err) {
  return err.Contains("not found") || err.Contains("no such file");
}

// Ends the process with status 1 at once, skipping static destructors: this thread may be one that a
// static's owner joins at exit (the timer thread, a pool's), and a thread cannot join itself; other
// threads still use them too.
[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// Reports `err` (not null); false when it was a silent one (not found, or a second fatal error).
bool Report(const platform::base::Error& err, std::string_view tag, std::string_view message) {
  if (IsNotFound(err) || fatal_under_way.exchange(true)) return false;
  rlog::Errorf(err, tag, "{}", message);
  rlog::Error(tag, "Shutting down triggered by {}\n", tag);
  fmt::print("{}\n", message);
  return true;
}

}  // namespace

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

platform::base::Status ReportFatal(const platform::base::Error* err, std::string_view tag,
                                   std::string_view message) {
  if (err == nullptr) return platform::base::Ok();
  (void)Report(*err, tag, message);
  std::fflush(nullptr);
  return platform::base::Fail(*err);
}

void FatalIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message) {
  if (err == nullptr) return;
  if (!Report(*err, tag, message)) EndProcess();
  RunStopHook();
  EndProcess();
}

void LogIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message) {
  if (err == nullptr || IsNotFound(*err)) return;
  rlog::Errorf(*err, tag, "{}", message);
}

}  // namespace vaxo::utils
