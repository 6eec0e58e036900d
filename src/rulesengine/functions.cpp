/*
 * Builds the functions a rule condition can call to ask how a metric moved. Apart from received,
 * each one strips the brackets from its path argument, reads that metric's delta from a context
 * and tests its sign or size. The context is looked up at call time, so one table can serve
 * several threads, each under its own EvaluationScope.
 */
#include "rulesengine/functions.h"

#include <functional>
#include <span>
#include <utility>

namespace vaxo::rulesengine {

const base::Error ErrInvalidArguments = base::Error::Sentinel("invalid arguments provided");

namespace {

using Args = std::span<const base::Value>;

// The context of the evaluation running on this thread, when an EvaluationScope set one.
thread_local dcParameters* t_scope = nullptr;

// The thread's scope wins over the context the table was built on. Without a scope that context is
// used through a plain pointer, so it must outlive the table.
dcParameters* contextFor(dcParameters* made_over) { return t_scope != nullptr ? t_scope : made_over; }

// The two answers, made once (which also keeps GCC's uninitialised-use analysis of Value quiet).
const base::Value& answer(bool b) {
  static const base::Value yes(true), no(false);
  return b ? yes : no;
}

// The metric path of a "[/node/metric]" argument.
std::optional<std::string> pathArg(const base::Value& v) {
  // "[/d1/temp]" has 10 characters, so 8 are taken from position 1, giving "/d1/temp". The size
  // check keeps the subtraction below from wrapping around.
  if (!v.IsString() || v.AsString().size() < 2) return std::nullopt;
  const std::string& s = v.AsString();
  return s.substr(1, s.size() - 2);
}

platform::cond::Function onePath(dcParameters* params, std::function<bool(double)> test) {
  return [params, test = std::move(test)](Args args) -> base::Result<base::Value> {
    if (args.empty()) return std::unexpected(ErrInvalidArguments);
    auto path = pathArg(args[0]);
    if (!path) return std::unexpected(ErrInvalidArguments);
    return answer(test(contextFor(params)->GetDelta(*path)));
  };
}

platform::cond::Function pathAndAmount(dcParameters* params, std::function<bool(double, double)> test) {
  return [params, test = std::move(test)](Args args) -> base::Result<base::Value> {
    if (args.size() != 2) return std::unexpected(ErrInvalidArguments);
    auto path = pathArg(args[0]);
    double amount = 0;
    if (!path || !args[1].ToDouble(&amount)) return std::unexpected(ErrInvalidArguments);
    return answer(test(contextFor(params)->GetDelta(*path), amount));
  };
}

}  // namespace

platform::cond::Functions EvalFunctions(dcParameters& params) {
  dcParameters* p = &params;
  platform::cond::Functions f;
  f["changed"] = onePath(p, [](double d) { return d != 0; });
  f["received"] = [](Args) -> base::Result<base::Value> { return answer(true); };
  f["increased"] = onePath(p, [](double d) { return d > 0; });
  f["decreased"] = onePath(p, [](double d) { return d < 0; });
  f["increasedBy"] = pathAndAmount(p, [](double d, double n) { return d >= n; });
  // Deltas are negative on a fall: -5 with an amount of 3 gives -2 and passes, -2 gives 1 and does
  // not. A fall of exactly the amount passes.
  f["decreasedBy"] = pathAndAmount(p, [](double d, double n) { return d + n <= 0; });
  return f;
}

// Keeping the previous scope lets scopes nest; they must end in reverse order, on the thread that
// opened them.
EvaluationScope::EvaluationScope(dcParameters& params) : previous_(std::exchange(t_scope, &params)) {}

EvaluationScope::~EvaluationScope() { t_scope = previous_; }

platform::cond::Functions InitEvalFunctions() { return EvalFunctions(SharedContext()); }

}  // namespace vaxo::rulesengine
