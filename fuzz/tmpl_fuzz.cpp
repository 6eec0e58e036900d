// Text and HTML templates: the first byte picks the mode ('h' for HTML), the rest is the template. Any
// text parses or fails with an error; what parses executes within its limits over a small data map and a
// function shaped like the notification templates' metric().
#include "fuzz_input.h"
#include "platform/tmpl/tmpl.h"

using namespace vaxo::platform;
using base::Value;

namespace {

tmpl::FuncMap Functions() {
  tmpl::FuncMap f;
  f["metric"] = tmpl::Function{2, 2, false, [](std::span<const Value> args) -> base::Result<Value> {
                                 if (!args[0].IsString()) return std::unexpected(base::Error("node must be text"));
                                 return Value(base::ValueMap{{"Valid", Value(true)}, {"Value", Value(21.25)}});
                               }};
  f["markup"] = tmpl::Function{0, 0, true, [](std::span<const Value>) -> base::Result<Value> {
                                 return Value("<b>bold</b>");
                               }};
  return f;
}

const Value& Data() {
  static const Value data(base::ValueMap{
      {"TargetID", Value("boiler1")},
      {"/boiler/temp", Value(21.5)},
      {"Count", Value(int64_t{3})},
      {"Items", Value(base::ValueList{Value("a"), Value(int64_t{2}), Value(base::ValueMap{{"K", Value("<v>")}})})},
      {"On", Value(true)},
      {"Url", Value("javascript:alert(1)")},
  });
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tmpl::Options opts;
  opts.mode = data[0] == 'h' ? tmpl::Mode::HTML : tmpl::Mode::Text;
  opts.functions = Functions();
  opts.limits.max_steps = 20000;
  opts.limits.max_output = 1 << 16;
  opts.limits.max_time = base::Duration::Milliseconds(200);
  auto t = tmpl::Parse("fuzz", vaxo::fuzz::AsText(data + 1, size - 1), opts);
  if (!t) return 0;
  (void)t->Execute(Data());
  return 0;
}
