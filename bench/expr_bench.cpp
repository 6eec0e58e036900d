// Evaluations per second of the two compiled languages on the paths the server runs for every reading:
// a rule condition over two bracketed variables, and an expression over two variables (a per-metric or
// Modbus value expression), plus a transform's expression with two metric() calls. Compilation is done
// once, outside the timed loop, as the server does.
#include <benchmark/benchmark.h>

#include "platform/cond/cond.h"
#include "platform/expr/expr.h"

namespace base = vaxo::platform::base;
namespace cond = vaxo::platform::cond;
namespace expr = vaxo::platform::expr;

namespace {

// The left test, 5 > 1, is true, so the right one, 1 < 2, still decides the result and neither
// variable can be left out of an evaluation.
void BM_ConditionTwoVariables(benchmark::State& state) {
  base::ValueMap values{{"/a/x", base::Value(5.0)}, {"/b/y", base::Value(1.0)}};
  cond::MapParameters params(values, base::Error::Sentinel("data not found"));
  auto c = cond::Compile("[/a/x] > 1 && [/b/y] < 2", {});
  // With no compiled condition there is nothing to evaluate, so the run is marked as failed and
  // left before the timed loop starts.
  if (!c) {
    state.SkipWithError(c.error().what());
    return;
  }
  for (auto _ : state) {
    auto r = c->Evaluate(params);
    // Keeps the compiler from dropping an evaluation whose result nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionTwoVariables);

// A comparison joined to a call of a host function. The temperature of 21.5 passes the test
// against 20, so the result depends on the call as well.
void BM_ConditionWithFunction(benchmark::State& state) {
  base::ValueMap values{{"/boiler1/temperature", base::Value(21.5)}};
  cond::MapParameters params(values, base::Error::Sentinel("data not found"));
  cond::Functions functions{{"changed", [](std::span<const base::Value>) -> base::Result<base::Value> {
                               return base::Value(true);
                             }}};
  auto c = cond::Compile("[/boiler1/temperature] > 20 && changed('[/boiler1/temperature]')", functions);
  if (!c) {
    state.SkipWithError(c.error().what());
    return;
  }
  for (auto _ : state) {
    auto r = c->Evaluate(params);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionWithFunction);

void BM_ExpressionTwoVariables(benchmark::State& state) {
  // The offset is made from an integer and the value from a double, so the expression mixes the
  // two kinds: 21.5 * 1.8 + 32 - 2 gives 68.7.
  base::ValueMap env{{"value", base::Value(21.5)}, {"offset", base::Value(2)}};
  expr::MapEnvironment e(env);
  // Compile gets only the text and the options, not the environment. Hence the permission for
  // undefined names: value and offset are supplied later, when Run is given e.
  auto p = expr::Compile("value * 1.8 + 32 - offset", expr::Options{.allow_undefined = true});
  if (!p) {
    state.SkipWithError(p.error().what());
    return;
  }
  for (auto _ : state) {
    auto r = p->Run(e);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpressionTwoVariables);

void BM_ExpressionTwoMetricCalls(benchmark::State& state) {
  // The options must be complete before Compile, which takes the function's name, argument types
  // and body from them.
  expr::Options options;
  options.allow_undefined = true;
  options.functions.push_back(expr::Function{"metric",
                                             {expr::Type::String, expr::Type::String},
                                             false,
                                             [](std::span<const base::Value>) -> base::Result<base::Value> {
                                               // The same number for whatever names are passed, so
                                               // no lookup is timed; the whole expression comes to
                                               // 24 + 0.05 * 24 = 25.2.
                                               return base::Value(24.0);
                                             }});
  auto p = expr::Compile("metric('vSensor', 'bme680_temp_c') + (0.05 * metric('vSensor', 'bme680_humidity'))", options);
  if (!p) {
    state.SkipWithError(p.error().what());
    return;
  }
  // Empty because the expression names no variables: its inputs all come through the two calls.
  base::ValueMap env;
  expr::MapEnvironment e(env);
  for (auto _ : state) {
    auto r = p->Run(e);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpressionTwoMetricCalls);

}  // namespace
