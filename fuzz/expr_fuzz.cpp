// The expression language: any text compiles or fails with an error; what compiles runs within its
// limits, for real and as a dry run, against names and a custom function shaped like the transforms'.
#include "fuzz_input.h"
#include "platform/expr/expr.h"

using namespace vaxo::platform;
using base::Value;

namespace {

const expr::Options& Opts() {
  static const expr::Options opts = [] {
    expr::Options o;
    o.allow_undefined = true;
    o.limits.max_steps = 20000;
    o.functions.push_back(expr::Function{
        "metric", {expr::Type::String, expr::Type::String}, false,
        [](std::span<const Value> args) -> base::Result<Value> { return Value(double(args[0].AsString().size())); }});
    o.functions.push_back(expr::Function{
        "sum", {expr::Type::Number}, true, [](std::span<const Value> args) -> base::Result<Value> {
          return Value(int64_t(args.size()));
        }});
    return o;
  }();
  return opts;
}

const base::ValueMap& Env() {
  static const base::ValueMap env = {
      {"value", Value(21.5)},
      {"count", Value(int64_t{3})},
      {"name", Value("boiler")},
      {"on", Value(true)},
      {"list", Value(base::ValueList{1, 2.5, "x"})},
      {"$env", Value(base::ValueMap{{"/boiler/temp", Value(20.0)}})},
  };
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto program = expr::Compile(vaxo::fuzz::AsText(data, size), Opts());
  if (!program) return 0;
  (void)program->Run(Env());
  expr::MapEnvironment env(Env());
  (void)program->DryRun(env, Value(1.0));
  return 0;
}
