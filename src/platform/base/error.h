// Error values and results.
//
// Errors are values: a function that can fail returns Result<T> (std::expected<T, Error>), and no
// exception crosses a package boundary. An Error carries the full text a user sees and, optionally, the
// error it wraps, so that callers can ask whether a known error is somewhere in the chain (Is).
//
// Error is a small immutable value; copies share the cause chain. Safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vaxo::platform::base {

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string text);
  // An error whose text is already complete (it usually contains the cause's text) and that keeps
  // `cause` reachable for Is() and Cause().
  Error(std::string text, const Error& cause);

  // A sentinel: an error with an identity of its own, meant to be defined once (a namespace-scope
  // constant) and compared with Is(). Two sentinels with the same text are still different errors.
  static Error Sentinel(std::string text);

  // Wraps `cause` as "<prefix>: <cause text>", the usual way to add context.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error that the operating system reported: `code` is its errno value (EADDRINUSE, ECONNREFUSED...;
  // Asio's system errors carry the same numbers). Callers that must tell failures apart ask Code() rather
  // than reading the text, whose spelling differs between libraries.
  static Error System(std::string text, int code);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // The errno value of this error or, failing that, of the first error in its cause chain that has one;
  // 0 when none has.
  int Code() const;

  // The wrapped error, or nullptr when this error wraps none.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is `target` (same sentinel identity), or, for
  // errors that are not sentinels, has the same text.
  bool Is(const Error& target) const;

  // True when the text contains `needle` (used for "not found" style checks the system makes on texts).
  bool Contains(std::string_view needle) const { return text_.find(needle) != std::string::npos; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  uint64_t identity_ = 0;  // non-zero for sentinels
  int code_ = 0;           // errno value, 0 when the error is not the system's
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("bad input");`
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }

// Result of an operation that returns nothing on success.
using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace vaxo::platform::base
