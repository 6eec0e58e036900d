// The six functions that rule conditions may call, each on the change (GetDelta) of one metric path:
//
//   changed('[/boiler/temp]')         the value changed
//   received()                         always true
//   increased('[/boiler/temp]')        it went up
//   decreased('[/boiler/temp]')        it went down
//   increasedBy('[/boiler/temp]', 2)   it went up by at least 2
//   decreasedBy('[/boiler/temp]', 2)   it went down by at least 2
//
// The path is written in brackets inside quotes, so that the rule store finds it among the condition's
// metric paths; the functions drop the first and last characters of the text. Wrong arguments fail the
// evaluation with "invalid arguments provided".
#pragma once

#include "platform/cond/cond.h"
#include "rulesengine/dcparams.h"

namespace vaxo::rulesengine {

// "invalid arguments provided".
extern const base::Error ErrInvalidArguments;

// The function table over the shared context (SharedContext): what the rule store compiles every
// condition with and what condition validation uses.
platform::cond::Functions InitEvalFunctions();

// The same table over `params`, which must outlive every condition compiled with it.
platform::cond::Functions EvalFunctions(dcParameters& params);

// While a scope lives, the functions called by conditions evaluated on this thread read `params` instead
// of the context their table was made over, so an evaluation with a context of its own (a scheduled run)
// sees its own values in changed() and the others too. Scopes nest; each restores the one before it.
// Not copyable; make and drop it on the same thread.
class EvaluationScope {
 public:
  explicit EvaluationScope(dcParameters& params);
  ~EvaluationScope();
  EvaluationScope(const EvaluationScope&) = delete;
  EvaluationScope& operator=(const EvaluationScope&) = delete;

 private:
  dcParameters* previous_;
};

}  // namespace vaxo::rulesengine
