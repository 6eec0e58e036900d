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

}  // namespace vaxo::rulesengine
