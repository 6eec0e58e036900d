// An embedded JavaScript interpreter that another thread can stop.
//
//   auto vm = js::VM::New();
//   auto program = (*vm)->Compile("var n = 0; function decode(c, m) { return {n: ++n, m: m}; }", "decoder");
//   (*vm)->Run(*program);
//   js::Ref decode = (*vm)->Global("decode");
//   auto out = (*vm)->Call(decode, nullptr, {(*vm)->ToValue(ctx), (*vm)->ToValue(msg)});
//   auto text = (*vm)->ToObjectJSON(*out);          // {"n":1,"m":...}
//
// Each VM is one interpreter (ECMAScript 5.1 with some later additions) with a heap of its own, capped
// at Options::memory_limit bytes: a script that asks for more fails its call ("Error: alloc failed");
// the process never runs out because of a script. A heap at its cap fails the host's operations too
// (ToValue, SetGlobal, Compile, Call), never the process. What a script keeps in its globals stays
// between calls.
//
// Interrupt(reason) stops whatever the VM runs: the running call (or the next one, while the
// interruption stays pending) fails with an error whose text is the reason. A script cannot catch its
// way out: the interruption is raised again at every catch until the call returns. Built-in functions
// that run long without bytecode (a join of a huge array, a loop of them) are ended too: while an
// interruption is pending the heap grants no memory, so they fail at their next allocation. Host
// operations that need memory fail as well until ClearInterrupt takes the interruption back.
//
// Thread safety: a VM serves one thread at a time (the caller serialises); only Interrupt and
// ClearInterrupt may be called from any thread at any time. Refs belong to their VM and must be dropped
// before it, on the thread that uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::js {

template <typename T>
using Result = base::Result<T>;

struct Options {
  size_t memory_limit = 16 * 1024 * 1024;  // bytes the interpreter's heap may hold at once
};

class VM;

// A script value that the host holds: it stays alive inside the interpreter until the Ref goes.
// Move-only; an empty Ref stands for undefined.
class Ref {
 public:
  Ref() = default;
  Ref(Ref&& other) noexcept : vm_(other.vm_), slot_(other.slot_) { other.vm_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  bool empty() const { return vm_ == nullptr; }
  void reset();

 private:
  friend class VM;
  Ref(VM* vm, uint32_t slot) : vm_(vm), slot_(slot) {}
  VM* vm_ = nullptr;
  uint32_t slot_ = 0;
};

class VM {
 public:
  // A fresh interpreter. Fails only when its heap cannot be made within the memory limit.
  static Result<std::unique_ptr<VM>> New(Options options = {});
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Compiles `source` as a non-strict script named `name` (the name appears in stack traces). The error
  // is the syntax error's message, such as "SyntaxError: unterminated string (line 1)".
  Result<Ref> Compile(std::string_view source, std::string_view name);
  // Runs a compiled program; its completion value, or the thrown error's text.
  Result<Ref> Run(const Ref& program);

  // The global `name` (undefined when there is none, or when the heap has no room to look it up).
  Ref Global(std::string_view name);
  // Sets the global `name` to the script form of `value`. Fails when the heap has no room for it.
  base::Status SetGlobal(std::string_view name, const base::Value& value);
  // Sets the global `name` to the script value itself (the same object, not a copy).
  base::Status SetGlobal(std::string_view name, const Ref& value);
  // Whether `value` can be called.
  bool IsFunction(const Ref& value);
  // The script form of a host value: null, Booleans, numbers (integers become doubles), texts, lists as
  // arrays and maps as objects; times, durations and bytes as their text form. Fails when the heap has
  // no room for it.
  Result<Ref> ToValue(const base::Value& value);

  // Calls `fn` with `self` as this (null: undefined) and the arguments. The returned value, or the thrown
  // error's text; an interrupted call fails with the interruption's reason.
  Result<Ref> Call(const Ref& fn, const Ref* self, std::initializer_list<const Ref*> args);

  // The value converted to an object and written as JSON text as JSON.stringify writes it (a number or a
  // text gives its own JSON text). Fails for undefined and null, for values JSON cannot write (functions,
  // cycles) and when interrupted.
  Result<std::string> ToObjectJSON(const Ref& value);

  // Any thread: makes the running or the next call fail with `reason`.
  void Interrupt(std::string reason);
  // Any thread: takes back an interruption that no call has met yet.
  void ClearInterrupt();

  // Bytes the interpreter's heap holds now.
  size_t MemoryUsed() const { return used_.load(std::memory_order_relaxed); }

 private:
  friend class Ref;
  friend int TimeoutCheck(void* udata);
  friend struct Allocator;
  VM() = default;

  Result<Ref> stash();             // stores the value on top of the stack, pops it
  // Runs `fn` (which takes `nargs` values from the stack top and leaves one) where an error (no memory,
  // an interruption) is caught: the error, popped, instead of the process's end.
  template <typename F>
  base::Status guarded(int nargs, F&& fn);
  void push(const Ref& r);         // pushes the value of `r` (undefined when empty)
  void release(uint32_t slot);
  base::Error errorFromStack();    // the error on top of the stack, popped; the reason when interrupted

  void* ctx_ = nullptr;            // the interpreter (duk_context)
  Options options_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> interrupted_{false};
  mutable std::mutex reason_mu_;
  std::string reason_;
  std::vector<uint32_t> free_slots_;
  uint32_t next_slot_ = 0;
};

}  // namespace vaxo::platform::js
