// The compiled expression language: per-metric expressions, transforms, computed values and Modbus and
// LabJack value expressions are written in it (docs/expressions.md is the user's reference).
//
//   metric('vSensor', 'power_watts') / 1000
//   value > 20 ? value * 1.8 + 32 : 0
//   $env["/boiler/temp"] * 2
//
// A text is compiled once into a Program with Compile and then run any number of times against an
// Environment, which resolves the names that the text uses. Programs are immutable: one Program may be
// run by several threads at once, provided that each run gets its own Environment (or a thread-safe one)
// and that the custom functions it was compiled with are safe to call from those threads.
//
// The language has no loops, no assignment and no access to files, processes or the network; the
// only effects of a run are the calls of the custom functions that the caller registered. Texts, nesting
// and evaluation steps are limited (Limits), so no text can hang or exhaust a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::expr {

using base::Error;
using base::Result;
using base::Value;
using base::ValueMap;

// Resolves the names of a running program. Implementations need not be thread-safe: a run calls its
// environment from the running thread only.
class Environment {
 public:
  virtual ~Environment() = default;

  // The value of `name`; std::nullopt when the environment has no such name (the name then evaluates
  // to nil); or an error, which ends the run and is returned by Run unchanged.
  virtual Result<std::optional<Value>> Lookup(std::string_view name) = 0;
};

// An Environment over a map of names to values. Holds a reference: the map must outlive the runs and
// must not change during one.
class MapEnvironment final : public Environment {
 public:
  explicit MapEnvironment(const ValueMap& map) : map_(map) {}
  Result<std::optional<Value>> Lookup(std::string_view name) override;

 private:
  const ValueMap& map_;
};

// The type of a custom function's parameter. A run refuses an argument of another kind before the
// function is called; Compile already refuses a literal argument of another kind.
enum class Type : uint8_t {
  Any,       // every value, nil included
  Bool,
  Number,    // a signed or unsigned integer or a float
  String,
  List,
  Map,
  Time,
  Duration,
};

// A function that the caller adds to the language, such as metric(node, name).
struct Function {
  std::string name;
  // Parameter types; a call must pass exactly this many arguments, or with `variadic` at least
  // params.size() - 1, the last type applying to every further argument.
  std::vector<Type> params;
  bool variadic = false;
  // Called with the evaluated arguments, already checked against `params`. An error it returns ends
  // the run and is returned by Run unchanged.
  std::function<Result<Value>(std::span<const Value> args)> call;
};

struct Limits {
  size_t max_text = 4096;      // bytes of source text
  int max_depth = 100;         // nesting of operators, parentheses, calls and list items
  int64_t max_steps = 100000;  // operations evaluated in one run
  size_t max_string = 1 << 20; // bytes of a text that `+` builds
};

struct Options {
  // When true, every name compiles and a name that the environment lacks evaluates to nil. When false,
  // a name must be one of `names` (or a function), else Compile fails with "unknown name <name>".
  bool allow_undefined = false;
  std::vector<std::string> names;
  // Custom functions; a custom function hides a built-in function of the same name.
  std::vector<Function> functions;
  Limits limits;
};

// One call of a custom function seen by DryRun.
struct Call {
  std::string function;
  std::vector<Value> args;
  bool operator==(const Call&) const = default;
};

// What one dry run of a program did.
struct DryRunReport {
  std::vector<std::string> names;  // names looked up, distinct, in order of first use ($env access included)
  std::vector<Call> calls;         // custom function calls reached, distinct, in order of first call
  Value result;                    // the run's result
};

class Program {
 public:
  // An empty program, which runs to nil. Copies share the compiled form.
  Program();

  // Runs the program. Returns its result, or the first error: a type error of an operation, an error
  // of a custom function or of the environment (returned unchanged), or a limit that was reached.
  Result<Value> Run(Environment& env) const;
  Result<Value> Run(const ValueMap& env) const;

  // Runs the program once with every custom function replaced by a stub that records the call and
  // answers `answer` (the arguments are still checked against the function's parameters). Names are
  // looked up in `env` and recorded. Tells which inputs a program reaches on this path: a call on a
  // branch that the run does not take is not reported.
  Result<DryRunReport> DryRun(Environment& env, const Value& answer) const;

  // The text the program was compiled from.
  const std::string& Text() const;

  struct Impl;

 private:
  explicit Program(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Program> Compile(std::string_view text, const Options& options);
  std::shared_ptr<const Impl> impl_;
};

// Compiles `text`. Fails with a syntax error ("unexpected \")\" at column 7"), an unknown name or
// function, a wrong number of arguments, a literal argument of the wrong type, an invalid literal, or
// a text longer or deeper than the limits allow.
Result<Program> Compile(std::string_view text, const Options& options = {});

}  // namespace vaxo::platform::expr
