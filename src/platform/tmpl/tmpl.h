// The template language: texts with actions between "{{" and "}}" that are filled from a data value
// (docs/templates.md is the user's reference).
//
//   Boiler {{.TargetID}} reads {{index . "/boiler/temp"}} °C
//   {{with (metric "boiler" "temp")}}{{if .Valid}}{{printf "%.1f" .Value}}{{else}}no data{{end}}{{end}}
//   {{range $k, $v := .}}{{$k}}={{$v}} {{else}}empty{{end}}
//
// A text is parsed once into a Template with Parse and then executed any number of times with a data
// value. In Mode::HTML every value that an action inserts is escaped for the place in the markup where
// it lands (element text, attribute value, URL attribute); in Mode::Text it is inserted as it is.
//
// Templates are immutable: one Template may be executed by several threads at once, provided that the
// functions it calls are safe to call from those threads and that nobody changes the data meanwhile.
//
// The language has no loops other than `range` over the data, no access to files, processes or the
// network; the only effects of an execution are the calls of the functions that the caller registered.
// Texts, nesting, steps, run time and output are limited (Limits), so no template can hang or exhaust a
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::tmpl {

using base::Error;
using base::Result;
using base::Value;

enum class Mode : uint8_t {
  Text,  // values are inserted as they are
  HTML,  // values are escaped for where they land in the markup
};

// A function that the caller adds to the language, such as metric(node, name).
struct Function {
  // Number of arguments a call must pass (a piped value counts as the last one). Parse refuses calls
  // with fewer than `min_args` or, when `max_args` is not negative, more than `max_args`.
  int min_args = 0;
  int max_args = -1;
  // In Mode::HTML, the result is markup that the caller vouches for: inserted as element text it is
  // written unescaped. Everywhere else, and in Mode::Text, it is an ordinary value.
  bool trusted_html = false;
  // Called with the evaluated arguments (a missing key is passed as null). An error it returns ends the
  // execution as "error calling <name>: <error text>", with the error kept as the cause.
  std::function<Result<Value>(std::span<const Value> args)> call;
};

// Functions by name. A caller's function hides a built-in function of the same name.
using FuncMap = std::map<std::string, Function, std::less<>>;

struct Limits {
  size_t max_text = 256 * 1024;             // bytes of template text
  int max_depth = 100;                      // nesting of blocks and parentheses
  int64_t max_steps = 1'000'000;            // actions, iterations and calls in one execution
  base::Duration max_time = base::Duration::Seconds(1);  // run time of one execution
  size_t max_output = 4 * 1024 * 1024;      // bytes that one execution writes
};

struct Options {
  Mode mode = Mode::Text;
  // Functions known to the parser; a call of any other name is a parse error. Their `call` is the
  // binding used unless an execution passes another one.
  FuncMap functions;
  Limits limits;
};

class Template {
 public:
  // An empty template named "", which executes to the empty text. Copies share the parsed form.
  Template();

  // Executes the template with `data` as its dot. Returns the output, or the first error, whose text
  // is "template: <name>:<line>:<column>: at <action>: <what happened>" and which keeps an error of a
  // caller's function as its cause.
  Result<std::string> Execute(const Value& data) const;

  // As Execute, with `bindings` replacing, for this execution only, the `call` (and `trusted_html`) of
  // the functions of the same name given to Parse. Names that Parse was not given are ignored; a
  // binding without `call` keeps the one given to Parse.
  Result<std::string> Execute(const Value& data, const FuncMap& bindings) const;

  const std::string& Name() const;
  // The text the template was parsed from.
  const std::string& Text() const;
  Mode GetMode() const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Template> Parse(std::string_view name, std::string_view text, const Options& options);
  std::shared_ptr<const Impl> impl_;
};

// Parses `text` as a template called `name` (the name appears in error texts). Fails with
// "template: <name>:<line>:<column>: <what is wrong>": bad syntax, an unclosed action or block, an
// undefined variable or function, a call with the wrong number of arguments, or a text longer or deeper
// than the limits allow.
Result<Template> Parse(std::string_view name, std::string_view text, const Options& options = {});

}  // namespace vaxo::platform::tmpl
