// A function that the write path calls for every value and that is replaced only now and then (the
// store's cache hook, a test's callback). Calling reads one atomic pointer: no lock, no count. A replaced
// function is kept until the slot is destroyed, so a caller that read it just before the change may still
// finish with it safely; replacements are rare, and each one keeps one small function alive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vaxo::tsmem::internal::disk {

template <typename F>
class HookSlot {
 public:
  // The current function; null when none is set.
  const F* Get() const { return current_.load(std::memory_order_acquire); }

  // An empty function clears the slot.
  void Set(F fn) {
    std::lock_guard lock(mu_);
    const F* next = nullptr;
    if (fn) {
      kept_.push_back(std::make_unique<const F>(std::move(fn)));
      next = kept_.back().get();
    }
    current_.store(next, std::memory_order_release);
  }

 private:
  std::atomic<const F*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<const F>> kept_;
};

}  // namespace vaxo::tsmem::internal::disk
