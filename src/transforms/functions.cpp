// The metric functions that transform expressions call, and how the engine finds what an expression reads.

#include <fmt/format.h>

#include "transforms/functions.h"
#include "transforms/transforms.h"

namespace vaxo::transforms {

namespace expr = platform::expr;

namespace {

// The data cache and the pending results of the pass this thread runs (see PassScope).
thread_local types::MetricReadWriter* t_rw = nullptr;
// Null outside a PassScope, or inside one given no results; every pending lookup then misses and
// the cache alone answers.
thread_local const std::vector<internal::PendingResult>* t_pending = nullptr;

// The value of the `skip`-th newest pending result for node/name, or null.
const metric::Any* pending(std::string_view node, std::string_view name, int skip) {
  if (t_pending == nullptr) return nullptr;
  for (auto it = t_pending->rbegin(); it != t_pending->rend(); ++it) {
    // The short circuit matters: skip is only counted down on a match for both names. With results
    // a=10, b=3, a=11, a skip of 0 for a finds 11, 1 finds 10 and 2 runs off the end to null.
    if (it->node == node && it->metric == name && skip-- == 0) return &it->value;
  }
  return nullptr;
}

// The argument checks metric() and delta() share.
Status checkArgs(std::span<const Value> args) {
  if (args.size() != 2) return platform::base::Fail("invalid arguments provided");
  if (!args[0].IsString()) return platform::base::Fail("node name must be string");
  if (!args[1].IsString()) return platform::base::Fail("metric name must be string");
  return platform::base::Ok();
}

Result<Value> readMetric(std::span<const Value> args) {
  if (auto st = checkArgs(args); !st) return std::unexpected(st.error());
  auto* rw = t_rw;
  // Without a PassScope on this thread there is no cache to ask, so the call fails instead of
  // dereferencing null.
  if (rw == nullptr) return platform::base::Fail("metric not found");
  // Pending results come first because they are newer than anything the cache holds until the pass
  // has ended.
  if (const metric::Any* v = pending(args[0].AsString(), args[1].AsString(), 0)) return metric::ToValue(*v);
  auto m = rw->ReadMetric(args[0].AsString(), args[1].AsString());
  if (!m) return std::unexpected(m.error());
  return metric::ToValue(m->Data());
}

// Newest sample minus the one before it, with pending results counted as newer than the cache.
// Both must be doubles, otherwise the call fails and no difference is made up.
Result<Value> readDelta(std::span<const Value> args) {
  if (auto st = checkArgs(args); !st) return std::unexpected(st.error());
  auto* rw = t_rw;
  if (rw == nullptr) return platform::base::Fail("error reading current value");
  const std::string& node = args[0].AsString();
  const std::string& name = args[1].AsString();
  if (const metric::Any* newest = pending(node, name, 0)) {
    // Newest a result of this pass; the one before it an earlier result or else the cache's newest.
    const double* now = std::get_if<double>(newest);
    if (now == nullptr) return platform::base::Fail("invalid type: expected number type");
    if (const metric::Any* earlier = pending(node, name, 1)) {
      const double* before = std::get_if<double>(earlier);
      if (before == nullptr) return platform::base::Fail("invalid type: expected number type");
      return Value(*now - *before);
    }
    // The sole pending result is not in the cache yet, so its predecessor is the cache's newest
    // value, not its previous one. With 4 cached and 10 pending the delta is 6; once 11 is pending
    // too, the branch above gives 1.
    auto cached = rw->ReadMetric(node, name);
    // A failed read and a non-number both end as null here, so they share one error text. The
    // pointer looks into cached, which must stay alive until the subtraction.
    const double* before = cached ? std::get_if<double>(&cached->Data()) : nullptr;
    if (before == nullptr) return platform::base::Fail("invalid type: expected number type");
    return Value(*now - *before);
  }
  auto current = rw->ReadMetric(node, name);
  if (!current) return platform::base::Fail("error reading current value");
  if (!current->IsNum()) return platform::base::Fail("invalid type: expected number type");
  // With nothing pending, both samples come from the cache: 5 then 7.5 gives 2.5.
  auto previous = rw->ReadPreviousMetric(node, name);
  if (!previous) return platform::base::Fail("error reading previous value");
  const double* before = std::get_if<double>(&*previous);
  if (before == nullptr) return platform::base::Fail("invalid type: expected number type");
  return Value(current->AsNum().first - *before);
}

// What both functions answer while the dependencies are found.
Result<Value> answerOne(std::span<const Value>) {
  // An integer, so expressions are evaluated with integer rules during extraction: metric('a',
  // 'x') % 0 fails there as a division by zero.
  static const Value one(int64_t{1});
  return one;
}

}  // namespace

// Borrows both pointers, so the cache and the results must outlive the scope.
internal::PassScope::PassScope(types::MetricReadWriter* cache, const std::vector<PendingResult>* results)
    : previous_cache_(t_rw), previous_(t_pending) {
  t_rw = cache;
  t_pending = results;
}

internal::PassScope::~PassScope() {
  // Putting back the saved pointers rather than null lets scopes nest. The scope has to end on the
  // thread that began it, as the pointers are per thread.
  t_rw = previous_cache_;
  t_pending = previous_;
}

metric::Any internal::ToMetricValue(const Value& v) { return metric::Normalize(metric::Any(v)); }

const CompileOptions& internal::MetricFunctions() {
  // Built once and shared by reference. The declared String parameters let a wrongly typed
  // argument be refused before readMetric or readDelta runs.
  static const CompileOptions options = {
      expr::Function{"metric", {expr::Type::String, expr::Type::String}, false, readMetric},
      expr::Function{"delta", {expr::Type::String, expr::Type::String}, false, readDelta},
  };
  return options;
}

void DependencySet::Add(std::string_view node, std::string_view metric) {
  auto [it, added] = deps_.insert(fmt::format("/{}/{}", node, metric));
  // A repeated key stops here, so inputs_ gets no duplicates and keeps the order of first use.
  if (!added) return;
  // Split once here rather than in every pass.
  if (auto parts = ParseMetricKey(*it); parts) inputs_.push_back(std::move(*parts));
}

Result<std::pair<std::string, std::string>> ParseMetricKey(std::string_view key) {
  std::string_view rest = key;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  // Exactly one slash may remain after the optional leading one: "/a/b" and "a/b" both split into
  // a and b, while "/a/b/c" and "//a/b" are refused. An empty metric passes, as in "/a/".
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return platform::base::Fail(fmt::format("invalid metric key format: {}", key));
  }
  return std::make_pair(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
}

Result<DependencySet> ExtractDependenciesFromExpression(std::string_view expression) {
  // Both functions take any arguments here, so that a wrong call is reported with this step's own
  // texts rather than refused by the compiler.
  expr::Options options;
  // Unknown names must fail at compilation, so "foo + 1" is rejected before anything runs.
  options.allow_undefined = false;
  for (const char* name : {"metric", "delta"}) {
    options.functions.push_back(expr::Function{name, {expr::Type::Any}, true, answerOne});
  }
  auto program = expr::Compile(expression, options);
  if (!program) return std::unexpected(Error::Wrap("failed to compile expression", program.error()));

  const ValueMap empty;
  expr::MapEnvironment env(empty);
  // Dependencies are the calls this run records, with each call answered by 1. In metric('a', 'x')
  // > 5 ? metric('a', 'y') : 0 the condition is false, so only /a/x is found.
  auto report = program->DryRun(env, Value(int64_t{1}));
  if (!report) return std::unexpected(Error::Wrap("failed to execute expression", report.error()));

  DependencySet deps;
  for (const auto& call : report->calls) {
    const char* failure = nullptr;
    if (call.args.size() != 2) {
      failure = "metric function requires exactly 2 parameters";
    } else if (!call.args[0].IsString()) {
      failure = "first parameter must be a string";
    } else if (!call.args[1].IsString()) {
      failure = "second parameter must be a string";
    }
    // One bad call rejects the whole expression; no partial set is returned.
    if (failure != nullptr) return platform::base::Fail(fmt::format("failed to execute expression: {}", failure));
    deps.Add(call.args[0].AsString(), call.args[1].AsString());
  }
  return deps;
}

}  // namespace vaxo::transforms
