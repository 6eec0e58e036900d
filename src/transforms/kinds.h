// The kinds of transform: each derives one metric from the data flowing through the transform engine.
//
//   Compute    a number computed by an expression ("metric('sensor1', 'temp') * 1.8 + 32")
//   Translate  a fixed value written while a condition holds ("metric('pump', 'rpm') > 3000" -> "fast")
//   Alarm      the text "<severity>:<message>" written while a condition holds
//
// A factory builds a kind from its JSON configuration: it decodes the record (unknown keys ignored, keys
// matched without regard to letter case), checks it, compiles its expression with undefined names
// allowed (an undefined name evaluates to nil) and with the functions the engine passes, and gives the
// record a new 20-character identifier.
//
// Factories and the factory table are read-only after start and may be used from any thread. A built
// Transform is immutable: Execute may run on several threads at once (the engine runs each transform on
// the worker of its nodes, and on two workers only for the moment a change of the transforms moves them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/expr/expr.h"

namespace vaxo::transforms {

using platform::base::Error;
using platform::base::Result;
using platform::base::Status;
using platform::base::Value;
using platform::base::ValueMap;

// What one run of a transform produced: the result's node and metric, and its value. A null value means
// no result in this pass.
struct Output {
  std::string NodeID;
  std::string Metric;
  Value Val;
};

class Transform {
 public:
  virtual ~Transform() = default;

  // Runs the transform against `env` (names an expression may read). Failures: "execution error: <why>"
  // and the kind's own texts (see the kinds below).
  virtual Result<Output> Execute(const ValueMap& env) = 0;
  // The expression (Compute) or condition (Translate, Alarm): the engine finds its inputs in it.
  virtual const std::string& Expression() const = 0;
  // The node its results go to.
  virtual const std::string& NodeID() const = 0;
  // The configuration record as JSON (without the compiled program).
  virtual Result<std::string> GetConfig() const = 0;
  // The configured name, for log lines.
  virtual const std::string& Name() const = 0;
  // The identifier the configuration record carries.
  virtual const std::string& ID() const = 0;
  // Called when the engine drops the transform; the kinds hold nothing to release.
  virtual void Stop() {}
};

// The compiler entries the engine hands to every kind: its metric functions.
using CompileOptions = std::vector<platform::expr::Function>;

class TransformFactory {
 public:
  virtual ~TransformFactory() = default;

  virtual const std::string& Name() const = 0;
  virtual const std::string& Description() const = 0;

  // Builds a transform from `config` (JSON) with a new identifier, which is returned with it. Fails with
  // the kind's configuration errors (see ParseConfig of each kind).
  Result<std::pair<std::string, std::shared_ptr<Transform>>> CreateTransform(std::string_view config,
                                                                            const CompileOptions& options) const;
  // The same, keeping `id` as the transform's identifier.
  Result<std::shared_ptr<Transform>> CreateTransformWithID(std::string_view id, std::string_view config,
                                                           const CompileOptions& options) const;

 protected:
  // Decodes, checks and compiles. The transform gets `keep_id` when given, else a new identifier.
  virtual Result<std::shared_ptr<Transform>> Build(std::string_view config, const CompileOptions& options,
                                                   const std::string* keep_id) const = 0;
};

// The factory registered under `kind` ("Compute", "Translate", "Alarm"; exact case), or nullptr.
//
// What building a configuration checks, in order (the first failure is returned):
//   any kind:  a body that does not decode: "configuration error: <decoder's text>";
//   Compute:   "configuration error: missing expression", "... missing metric", "... invalid precision"
//              (setPrecision with a negative precision); a compile error "expression syntax error: <why>";
//   Translate: "configuration error: missing expression" (no condition), "... missing metric",
//              "configuration error: cannot read value based on value type provided"; a compile error
//              "configuration error: <why>";
//   Alarm:     "configuration error: missing expression", "... invalid alarm delay", "... missing
//              severity", "... missing message", "... missing metric"; a compile error as Translate.
// What running one gives:
//   Compute:   the result as float64 (Booleans 1/0, nil 0, numeric text read), cut to `precision`
//              decimals with setPrecision; a result that is no number is returned as it is. Fails with
//              "execution error: <why>", "execution error <name>: value is infinity" or "... value is
//              not a number".
//   Translate: the converted value while the condition is true, nothing while it is false; a condition
//              that is not Boolean fails with "result is not boolean for translate type expression".
//   Alarm:     "<severity>:<message>" while the condition is true, nothing while it is false; a
//              condition that is not Boolean fails with "result is not boolean for alarm type expression".
const TransformFactory* FindFactory(std::string_view kind);

// The kind a stored or requested type names: the type with its first letter upper-cased ("compute" and
// "Compute" both name "Compute"); empty for an empty type.
std::string KindName(std::string_view transform_type);

// ---- Configuration records (JSON keys in brackets) --------------------------------------------------

struct ComputeConfig {
  std::string ID;           // "id"; replaced by a new identifier when parsed
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Expression;   // "expression"
  std::string NodeID;       // "nodeID": node of the result
  std::string Metric;       // "metric": metric of the result
  bool SetPrecision = false;  // "setPrecision"
  int64_t Precision = 0;      // "precision": decimals kept (cut toward zero)
  std::string ErrorString;    // "errorString": kept, not used
};

struct TranslateActionConfig {
  std::string ID, Name, Description;
  std::string Condition;  // "condition": a Boolean expression
  Value Val;              // "value": written while the condition holds, converted by ValueType
  std::string ValueType;  // "valueType": "bool", "number", "string", or anything else for no conversion
  std::string NodeID, Metric;
  std::string ErrorString;
};

struct AlarmConfig {
  std::string ID, Name, Description;
  std::string Condition;    // "condition": a Boolean expression
  int64_t AlarmDelay = 0;   // "alarmDelay": seconds, not negative; kept, not used
  std::string Severity;     // "severity"
  std::string Message;      // "message"
  std::string Metric, NodeID;
  std::string Event;                    // "event": kept, not used
  std::vector<std::string> NotifyList;  // "notifyList": kept, not used
  std::string ResetMetric;              // "reset_metric": kept, not used
  std::string ResetMetricToken;         // "reset_metric_token": kept, not used
  std::string ErrorString;
  bool Latch = false;    // "latch": kept, not used
  std::string Priority;  // "priority": kept, not used
};

}  // namespace vaxo::transforms
