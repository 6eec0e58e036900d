// The rule-condition language: any text compiles or fails with an error; what compiles evaluates within
// its limits against a few variables and functions shaped like the rule engine's.
#include "fuzz_input.h"
#include "platform/cond/cond.h"

using namespace vaxo::platform;
using base::Value;

namespace {

const cond::Functions& Table() {
  static const cond::Functions table = [] {
    cond::Functions f;
    auto first_is_text = [](std::span<const Value> args) -> base::Result<Value> {
      if (args.empty() || !args[0].IsString()) return std::unexpected(base::Error("invalid arguments provided"));
      return Value(true);
    };
    for (const char* name : {"changed", "increased", "decreased", "increasedBy", "decreasedBy"}) f[name] = first_is_text;
    f["received"] = [](std::span<const Value>) -> base::Result<Value> { return Value(true); };
    return f;
  }();
  return table;
}

const base::ValueMap& Variables() {
  static const base::ValueMap vars = {
      {"/boiler1/temperature", Value(21.5)}, {"/a/x", Value(int64_t{2})}, {"/b/y", Value("text")},
      {"/a/alarm", Value(true)},             {"temperature", Value(3.0)}, {"/list", Value(base::ValueList{1, 2})},
  };
  return vars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  (void)cond::Features(text);
  cond::Limits limits;
  limits.max_steps = 20000;
  auto c = cond::Compile(text, Table(), limits);
  if (!c) return 0;
  cond::MapParameters params(Variables(), base::Error("not found"));
  (void)c->Evaluate(params);
  return 0;
}
