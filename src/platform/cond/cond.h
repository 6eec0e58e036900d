// The rule-condition language: an infix language over bracketed variables, in which rule triggers are
// written (docs/conditions.md is the user's reference).
//
//   [/boiler1/temperature] > 20 && changed('[/boiler1/temperature]')
//   [/*/alarm] == true
//   [/a/x]>1&&[/b/y]<2
//
// A text is compiled once, with the table of functions it may call, into a Condition, which is then
// evaluated any number of times against Parameters that give the value of each variable. Numbers are
// 64-bit floats; the result is any value (the caller decides what a non-Boolean result means).
//
// A Condition is immutable and may be evaluated by several threads at once, provided that the
// Parameters and the functions it was compiled with are safe to use from those threads. The language
// has no loops or assignment and no access to files, processes or the network; texts, nesting and
// evaluation steps are limited (Limits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::cond {

using base::Error;
using base::Result;
using base::Value;
using base::ValueMap;

// The source of variable values during one evaluation.
class Parameters {
 public:
  virtual ~Parameters() = default;

  // The value of a variable: a bracketed name without its brackets ("/boiler1/temperature") or a bare
  // name ("temperature"). An error ends the evaluation and is returned by Evaluate unchanged, so a
  // caller can compare it with its own "not found" error.
  virtual Result<Value> Get(std::string_view name) = 0;
};

// Parameters over a map of names to values; a name that the map lacks gives `not_found`. Holds a
// reference: the map must outlive the evaluations and must not change during one.
class MapParameters final : public Parameters {
 public:
  MapParameters(const ValueMap& map, Error not_found) : map_(map), not_found_(std::move(not_found)) {}
  Result<Value> Get(std::string_view name) override;

 private:
  const ValueMap& map_;
  Error not_found_;
};

// A function that conditions may call. It receives the evaluated arguments, in any number and of any
// kind, and checks them itself; an error it returns ends the evaluation and is returned unchanged.
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using Functions = std::map<std::string, Function, std::less<>>;

struct Limits {
  size_t max_text = 4096;       // bytes of source text
  int max_depth = 100;          // nesting of operators, parentheses and calls
  int64_t max_steps = 100000;   // operations evaluated in one evaluation
  size_t max_string = 1 << 20;  // bytes of a text that `+` builds
};

class Condition {
 public:
  // A condition that evaluates to true. Copies share the compiled form.
  Condition();

  // Evaluates the condition. Returns its value, or the first error: an error of the Parameters or of a
  // function (unchanged), a type error of an operation, or a limit that was reached. && and || evaluate
  // their right side only when it decides the result, and ?: only the branch it takes, so variables and
  // calls elsewhere are not read.
  Result<Value> Evaluate(Parameters& params) const;

  // The text the condition was compiled from.
  const std::string& Text() const;

  struct Impl;

 private:
  explicit Condition(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Condition> Compile(std::string_view text, const Functions& functions, const Limits& limits);
  std::shared_ptr<const Impl> impl_;
};

// Compiles `text`. The functions that the text calls are copied from `functions`. Fails with a syntax
// error ("unexpected \")\" at column 7"), an unknown function, an invalid regular expression literal,
// an unterminated bracketed name or text, or a text longer or deeper than the limits allow.
Result<Condition> Compile(std::string_view text, const Functions& functions, const Limits& limits = {});

// The metric paths that a condition text names, each once, in order of first appearance: the name of
// every bracketed variable, and the inside of every quoted text that is one bracketed name (the path
// argument of calls such as changed('[/boiler1/temperature]')). Works on any text, also one that does
// not compile; a bracketed name ends at the first "]", so "[/a/x]>1&&[/b/y]<2" names /a/x and /b/y.
std::vector<std::string> Features(std::string_view text);

}  // namespace vaxo::platform::cond
