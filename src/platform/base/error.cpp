/*
 * Builds errors as a text with an optional chain of causes, which Code and Is walk from the
 * outermost inwards.
 */
#include "platform/base/error.h"

#include <atomic>

namespace vaxo::platform::base {

Error::Error(std::string text) : text_(std::move(text)) {}

// The cause is copied to the heap, so the caller's error may go away.
Error::Error(std::string text, const Error& cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(cause)) {}

Error Error::Sentinel(std::string text) {
  // Starts at 1, since identity 0 marks an error that is no sentinel.
  static std::atomic<uint64_t> next{1};
  Error err(std::move(text));
  err.identity_ = next.fetch_add(1, std::memory_order_relaxed);
  return err;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text_.size());
  text.append(prefix).append(": ").append(cause.text_);
  return Error(std::move(text), cause);
}

Error Error::System(std::string text, int code) {
  Error err(std::move(text));
  err.code_ = code;
  return err;
}

// The outermost code wins when several links have one.
int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (target.identity_ != 0) {
      if (e->identity_ == target.identity_) return true;
    } else if (e->identity_ == 0 && e->text_ == target.text_) {
      return true;
    }
  }
  return false;
}

}  // namespace vaxo::platform::base
