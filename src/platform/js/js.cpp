// The interpreter on Duktape. Host-held values live in the heap stash under a slot number each; the
// allocator below counts every byte of the heap against the VM's limit.
#include "platform/js/js.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "duktape.h"
#include "platform/text/value.h"

namespace vaxo::platform::js {

namespace {

duk_context* C(void* ctx) { return static_cast<duk_context*>(ctx); }

// The stash property holding host-held values, by slot number.
constexpr const char* kRefs = "vaxoRefs";

// Each block carries its size in front, so frees and reallocations can be counted.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

// Duktape requires that a fatal error handler does not return, hence the abort.
void fatal(void*, const char* msg) {
  // Only reached for an error outside every protected call, which this file never makes.
  std::fprintf(stderr, "javascript interpreter fatal error: %s\n", msg != nullptr ? msg : "");
  std::abort();
}

}  // namespace

// TimeoutCheck and Allocator stay outside the unnamed namespace because VM's friend declarations
// name them in this one. Inside it they would be other entities, without access to VM's private
// members.
int TimeoutCheck(void* udata);
struct Allocator {
  static void* Alloc(void* udata, duk_size_t size) {
    auto* vm = static_cast<VM*>(udata);
    if (size == 0) return nullptr;
    // Testing `size` alone first keeps a huge request from wrapping the sum and passing. On null
    // Duktape collects garbage and tries again before it raises an allocation error in the script.
    if (size > vm->options_.memory_limit || vm->used_.load(std::memory_order_relaxed) + size > vm->options_.memory_limit) {
      return nullptr;
    }
    void* block = std::malloc(kHeader + size);
    if (block == nullptr) return nullptr;
    // The header stores the requested size, and used_ counts that size without the header. Realloc
    // and Free subtract what they read here, so the three must agree on it.
    std::memcpy(block, &size, sizeof(size));
    vm->used_.fetch_add(size, std::memory_order_relaxed);
    return static_cast<char*>(block) + kHeader;
  }

  static void* Realloc(void* udata, void* ptr, duk_size_t size) {
    auto* vm = static_cast<VM*>(udata);
    if (ptr == nullptr) return Alloc(udata, size);
    if (size == 0) {
      Free(udata, ptr);
      return nullptr;
    }
    char* block = static_cast<char*>(ptr) - kHeader;
    size_t old = 0;
    std::memcpy(&old, block, sizeof(old));
    const size_t used = vm->used_.load(std::memory_order_relaxed);
    // Only growth is checked, so a shrink works even at the cap. With a limit of 100, 90 used and
    // a block of 30, growing to 50 would make 110 and is refused.
    if (size > old && (size > vm->options_.memory_limit || used - old + size > vm->options_.memory_limit)) {
      return nullptr;  // the old block stays valid, as realloc leaves it
    }
    void* grown = std::realloc(block, kHeader + size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof(size));
    if (size > old) {
      vm->used_.fetch_add(size - old, std::memory_order_relaxed);
    } else {
      vm->used_.fetch_sub(old - size, std::memory_order_relaxed);
    }
    return static_cast<char*>(grown) + kHeader;
  }

  static void Free(void* udata, void* ptr) {
    if (ptr == nullptr) return;
    auto* vm = static_cast<VM*>(udata);
    char* block = static_cast<char*>(ptr) - kHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    vm->used_.fetch_sub(size, std::memory_order_relaxed);
    std::free(block);
  }
};

// Answers 1 while an interruption is pending. It only reads the flag, so it keeps answering 1
// until ClearInterrupt, however often a script catches the error.
int TimeoutCheck(void* udata) {
  return udata != nullptr && static_cast<VM*>(udata)->interrupted_.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace vaxo::platform::js

extern "C" int vaxo_js_timeout_check(void* udata) { return vaxo::platform::js::TimeoutCheck(udata); }

namespace vaxo::platform::js {

Ref& Ref::operator=(Ref&& other) noexcept {
  if (this != &other) {
    // The old slot is released before the new one is taken over, and `other` is emptied so that
    // its destructor does not release the same slot again.
    reset();
    vm_ = other.vm_;
    slot_ = other.slot_;
    other.vm_ = nullptr;
  }
  return *this;
}

void Ref::reset() {
  if (vm_ != nullptr) vm_->release(slot_);
  vm_ = nullptr;
}

template <typename F>
base::Status VM::guarded(int nargs, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  // duk_safe_call takes a plain function pointer, so this lambda captures nothing and reaches `fn`
  // through udata. `fn` lives in the caller until the call is over.
  auto trampoline = [](duk_context* c, void* udata) -> duk_ret_t { return (*static_cast<Fn*>(udata))(c); };
  // On success exactly one result stays on the stack, undefined if `fn` returned 0, and the caller
  // must pop or stash it. On failure the error takes its place and errorFromStack pops it.
  if (duk_safe_call(C(ctx_), trampoline, &fn, nargs, 1) != DUK_EXEC_SUCCESS) return std::unexpected(errorFromStack());
  return base::Ok();
}

Result<std::unique_ptr<VM>> VM::New(Options options) {
  std::unique_ptr<VM> vm(new VM());
  // Must come before duk_create_heap, which already allocates through Allocator and so reads the
  // limit from this VM.
  vm->options_ = options;
  duk_context* ctx = duk_create_heap(&Allocator::Alloc, &Allocator::Realloc, &Allocator::Free, vm.get(), &fatal);
  if (ctx == nullptr) return base::Fail("javascript interpreter: not enough memory for a new heap");
  // Set before the next step can fail, so that the destructor then frees the heap.
  vm->ctx_ = ctx;
  auto made = vm->guarded(0, [](duk_context* c) {
    duk_push_heap_stash(c);
    duk_push_array(c);  // indexes stay in its array part: reading and deleting a slot need no memory
    duk_put_prop_string(c, -2, kRefs);
    return 0;
  });
  if (!made) return base::Fail("javascript interpreter: not enough memory for a new heap");
  duk_pop(ctx);
  return vm;
}

VM::~VM() {
  // Runs while the members still exist, as it should: each block freed here goes through
  // Allocator::Free, which updates used_.
  if (ctx_ != nullptr) duk_destroy_heap(C(ctx_));
}

Result<Ref> VM::stash() {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = next_slot_++;
  }
  auto stored = guarded(1, [slot](duk_context* c) {
    duk_push_heap_stash(c);
    duk_get_prop_string(c, -1, kRefs);  // [value stash refs]
    // duk_safe_call works in the current stack frame, so index 0 is the bottom of the whole stack.
    // The value is found there only if nothing lies beneath it, so every method must leave the
    // stack balanced.
    duk_dup(c, 0);
    duk_put_prop_index(c, -2, slot);
    return 0;
  });
  if (!stored) {
    // No Ref was made for this slot, so it can be handed out again.
    free_slots_.push_back(slot);
    return std::unexpected(stored.error());
  }
  duk_pop(C(ctx_));
  return Ref(this, slot);
}

void VM::push(const Ref& r) {
  duk_context* ctx = C(ctx_);
  if (r.empty()) {
    duk_push_undefined(ctx);
    return;
  }
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kRefs);
  duk_get_prop_index(ctx, -1, r.slot_);
  // Takes out refs, then the stash, from [stash refs value], leaving just the value.
  duk_remove(ctx, -2);
  duk_remove(ctx, -2);
}

void VM::release(uint32_t slot) {
  auto dropped = guarded(0, [slot](duk_context* c) {
    duk_push_heap_stash(c);
    duk_get_prop_string(c, -1, kRefs);
    duk_del_prop_index(c, -1, slot);
    return 0;
  });
  if (!dropped) return;  // the slot is never handed out again
  duk_pop(C(ctx_));
  // Recycled only after the deletion, which also lets the collector free the value. Reusing low
  // numbers keeps the array from growing with each new Ref.
  free_slots_.push_back(slot);
}

base::Error VM::errorFromStack() {
  duk_context* ctx = C(ctx_);
  // Checked first, so that any failure during a pending interruption reports the reason, whatever
  // error the script raised.
  if (interrupted_.load(std::memory_order_relaxed)) {
    duk_pop(ctx);
    std::lock_guard lock(reason_mu_);
    return base::Error(reason_);
  }
  duk_size_t len = 0;
  // The safe variant cannot throw, even if the error's own toString does. The text belongs to the
  // heap, so it is copied into `err` before the pop.
  const char* text = duk_safe_to_lstring(ctx, -1, &len);
  base::Error err(std::string(text != nullptr ? text : "", len));
  duk_pop(ctx);
  return err;
}

Result<Ref> VM::Compile(std::string_view source, std::string_view name) {
  auto compiled = guarded(0, [&](duk_context* c) {
    duk_push_lstring(c, source.data(), source.size());
    duk_push_lstring(c, name.data(), name.size());
    // Takes [source name] and leaves a function that Run calls. Both texts were copied into the
    // heap, so a long source counts against the memory limit.
    duk_compile(c, 0);
    return 1;
  });
  if (!compiled) return std::unexpected(compiled.error());
  return stash();
}

Result<Ref> VM::Run(const Ref& program) {
  push(program);
  auto ran = guarded(1, [](duk_context* c) {
    duk_call(c, 0);
    return 1;
  });
  if (!ran) return std::unexpected(ran.error());
  return stash();
}

Ref VM::Global(std::string_view name) {
  auto read = guarded(0, [&](duk_context* c) {
    duk_get_global_lstring(c, name.data(), name.size());
    return 1;
  });
  // A missing global gives a Ref that holds undefined and is not empty(); only a failed lookup or
  // stash gives an empty one. push yields undefined for both.
  if (!read) return Ref();
  auto ref = stash();
  return ref ? std::move(*ref) : Ref();
}

namespace {

void pushValue(duk_context* ctx, const base::Value& v, int depth) {
  // Bounds the recursion: the outermost value has depth 0, so whatever sits at depth 65 becomes
  // null.
  if (depth > 64) {
    duk_push_null(ctx);
    return;
  }
  switch (v.kind()) {
    case base::Kind::Null:
      duk_push_null(ctx);
      return;
    case base::Kind::Bool:
      duk_push_boolean(ctx, *v.IfBool() ? 1 : 0);
      return;
    case base::Kind::Int:
      // Doubles are exact for integers up to 2^53; 9007199254740993 arrives as 9007199254740992.
      duk_push_number(ctx, static_cast<double>(*v.IfInt()));
      return;
    case base::Kind::Uint:
      duk_push_number(ctx, static_cast<double>(*v.IfUint()));
      return;
    case base::Kind::Float:
      duk_push_number(ctx, *v.IfFloat());
      return;
    case base::Kind::String: {
      const std::string& s = *v.IfString();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case base::Kind::List: {
      // The index returned counts from the bottom of the frame, so it still names the array while
      // items are pushed above it.
      duk_idx_t arr = duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& item : *v.IfList()) {
        pushValue(ctx, item, depth + 1);
        duk_put_prop_index(ctx, arr, i++);
      }
      return;
    }
    case base::Kind::Map: {
      duk_idx_t obj = duk_push_object(ctx);
      for (const auto& [key, item] : *v.IfMap()) {
        pushValue(ctx, item, depth + 1);
        duk_put_prop_lstring(ctx, obj, key.data(), key.size());
      }
      return;
    }
    default: {
      const std::string s = text::FormatValue(v);
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
  }
}

}  // namespace

base::Status VM::SetGlobal(std::string_view name, const base::Value& value) {
  auto set = guarded(0, [&](duk_context* c) {
    pushValue(c, value, 0);
    // Assigned only once the whole value is built, so a failed conversion leaves the old global in
    // place.
    duk_put_global_lstring(c, name.data(), name.size());
    return 0;
  });
  if (!set) return set;
  duk_pop(C(ctx_));
  return base::Ok();
}

base::Status VM::SetGlobal(std::string_view name, const Ref& value) {
  push(value);
  auto set = guarded(1, [&](duk_context* c) {
    duk_put_global_lstring(c, name.data(), name.size());
    return 0;
  });
  if (!set) return set;
  duk_pop(C(ctx_));
  return base::Ok();
}

Result<Ref> VM::ToValue(const base::Value& value) {
  auto made = guarded(0, [&](duk_context* c) {
    pushValue(c, value, 0);
    return 1;
  });
  if (!made) return std::unexpected(made.error());
  return stash();
}

bool VM::IsFunction(const Ref& value) {
  duk_context* ctx = C(ctx_);
  push(value);
  const bool is = duk_is_function(ctx, -1) != 0;
  duk_pop(ctx);
  return is;
}

Result<Ref> VM::Call(const Ref& fn, const Ref* self, std::initializer_list<const Ref*> args) {
  duk_context* ctx = C(ctx_);
  // duk_call_method expects [function this arguments...], so the pushes follow that order and
  // guarded takes nargs + 2 values: four for two arguments. A null argument becomes undefined to
  // keep the positions.
  push(fn);
  if (self != nullptr) {
    push(*self);
  } else {
    duk_push_undefined(ctx);
  }
  for (const Ref* a : args) {
    if (a != nullptr) {
      push(*a);
    } else {
      duk_push_undefined(ctx);
    }
  }
  const int nargs = static_cast<int>(args.size());
  auto called = guarded(nargs + 2, [nargs](duk_context* c) {
    duk_call_method(c, nargs);
    return 1;
  });
  if (!called) return std::unexpected(called.error());
  return stash();
}

namespace {

// [value] -> [json text]; may throw (a cycle, a toJSON that throws, an interruption, no memory).
duk_ret_t encodeObject(duk_context* ctx, void*) {
  // Wraps a primitive, so 5 becomes a Number object that is still written as 5. It throws for
  // undefined and null, which ToObjectJSON turns away beforehand with a clearer error.
  duk_to_object(ctx, -1);
  duk_json_encode(ctx, -1);
  return 1;
}

}  // namespace

Result<std::string> VM::ToObjectJSON(const Ref& value) {
  duk_context* ctx = C(ctx_);
  push(value);
  if (duk_is_null_or_undefined(ctx, -1)) {
    duk_pop(ctx);
    return base::Fail("javascript value is null or undefined");
  }
  if (duk_safe_call(ctx, encodeObject, nullptr, 1, 1) != DUK_EXEC_SUCCESS) return std::unexpected(errorFromStack());
  if (!duk_is_string(ctx, -1)) {  // a function: JSON has no form for it
    duk_pop(ctx);
    return base::Fail("javascript value has no JSON form");
  }
  duk_size_t len = 0;
  const char* text = duk_get_lstring(ctx, -1, &len);
  // Copied before the pop, after which the heap may free the text.
  std::string out(text, len);
  duk_pop(ctx);
  return out;
}

void VM::Interrupt(std::string reason) {
  {
    std::lock_guard lock(reason_mu_);
    reason_ = std::move(reason);
  }
  // Set after the reason: the other way round, a call could stop and report an older or empty one.
  interrupted_.store(true, std::memory_order_relaxed);
}

// The old reason may stay, since it is read only while the flag is set.
void VM::ClearInterrupt() { interrupted_.store(false, std::memory_order_relaxed); }

}  // namespace vaxo::platform::js
