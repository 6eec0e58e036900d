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

[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  // Other threads are still running: skip static destructors, which they may still be using.
  std::_Exit(1);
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
