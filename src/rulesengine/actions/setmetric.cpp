// Kind 10: the set-metric action.
#include <fmt/format.h>

#include "platform/base/format.h"
#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/metrics.h"

namespace vaxo::rulesengine::actions {

namespace tmpl = platform::tmpl;

namespace {

constexpr std::string_view kSetMetricRunKey = "actionsmodbus.run";

const base::Error kSetMetricOptionsError("Error in action configuration");
const base::Error kSetMetricMandatory("Error in action configuration - 'TargetID' and 'Metric Name' are mandatory");

// metric(node, name) for templates: the record GetMetric answers, read from `params`; nullptr gives a
// record of a value that was not found (the binding between runs).
tmpl::Function metricFunction(dcParameters* params) {
  tmpl::Function f;
  // The function below reads args[0] and args[1] without a check and relies on these bounds.
  f.min_args = 2;
  f.max_args = 2;
  // Captures the bare pointer, so the parameters must outlive the binding. Run sees to that by
  // binding anew before it returns.
  f.call = [params](std::span<const base::Value> args) -> base::Result<base::Value> {
    // Arguments that are not strings are formatted as text, so a number can name a node or metric.
    auto text = [](const base::Value& v) { return v.IsString() ? v.AsString() : platform::text::FormatValue(v); };
    const std::string node = text(args[0]);
    const std::string metric = text(args[1]);
    Value v;
    if (params != nullptr) {
      v = params->GetMetric(node, metric);
    } else {
      // The same path form that GetMetric builds: "boiler" and "temp" give "/boiler/temp".
      v.NodeID = "/" + node + "/" + metric;
    }
    return base::Value(base::ValueMap{{"NodeID", base::Value(v.NodeID)},
                                      {"Value", v.Val},
                                      {"Time", base::Value(v.Time)},
                                      {"Valid", base::Value(v.Valid)}});
  };
  return f;
}

}  // namespace

base::Status SetMetric::Init(std::string_view options, ActionCacheEntry&) {
  auto st = DecodeOptions(options, [this](platform::json::Binder& b) {
    b.Field("nodeID", &options_.nodeID)
        .Field("metricName", &options_.metricName)
        .Field("datatype", &options_.datatype)
        .Field("rhs", &options_.rhs);
  });
  if (!st) {
    rlog::Errorf(st.error(), "rulesengine.addActionToActions", "Error in parsing options for action");
    // The parser's detail goes to the log, and the caller gets the fixed sentence.
    return base::Fail(kSetMetricOptionsError);
  }
  if (options_.nodeID.empty() || options_.metricName.empty()) return base::Fail(kSetMetricMandatory);
  const std::string& t = options_.datatype;
  // Run treats whatever is not number, bool or string as JSON, so this check is what keeps a
  // misspelt type from being evaluated that way.
  if (t != "number" && t != "bool" && t != "string" && t != "JSON") {
    return base::Fail(fmt::format("invalid datatype: {}", t));
  }
  if (options_.rhs.empty()) return base::Fail("a value expression is required");
  // The expression may call metric, so the name has to be known when it is built, though there are
  // no parameters to read from yet.
  auto cv = value::NewComputedValue(base::Value(options_.rhs), {{"metric", metricFunction(nullptr)}});
  if (!cv) return base::Fail(base::Error("failed to create expression: " + cv.error().Text(), cv.error()));
  value_ = std::move(*cv);
  return base::Ok();
}

base::Status SetMetric::Run(std::string_view trig_id, ActionCacheEntry&, dcParameters& params) {
  rlog::Trace(2, kSetMetricRunKey, "Called function");
  // The branches below store a failure here instead of returning it, so the binding is also reset
  // after a failed evaluation.
  base::Result<base::Value> result;
  {
    // value_ is shared by the runs of this action. The lock spans binding, evaluation and reset;
    // otherwise another run could swap in its own parameters midway.
    std::lock_guard lock(mu_);
    const bool bound = value_.IsComputed();
    if (bound) value_.WithTemplateFuncs({{"metric", metricFunction(&params)}});
    // A copy of the context taken before the evaluation: what metric calls write to params during
    // it does not show up here.
    const base::Value env(params.GetContext());
    const std::string& t = options_.datatype;
    if (t == "number") {
      auto r = value_.EvalFloat64(env);
      result = r ? base::Result<base::Value>(base::Value(*r)) : std::unexpected(r.error());
    } else if (t == "bool") {
      auto r = value_.EvalBool(env);
      result = r ? base::Result<base::Value>(base::Value(*r)) : std::unexpected(r.error());
    } else if (t == "string") {
      auto r = value_.EvalString(env);
      result = r ? base::Result<base::Value>(base::Value(*r)) : std::unexpected(r.error());
    } else {
      // The object text goes into the data map as the object itself, which every JSON writer writes
      // back as that text.
      auto r = value_.EvalJSON(env);
      // Text that does not decode ends up in the same error path as a failed evaluation.
      result = r ? platform::json::Decode(*r) : std::unexpected(r.error());
    }
    // The snapshot lives only for this run: the binding must not outlast it.
    if (bound) value_.WithTemplateFuncs({{"metric", metricFunction(nullptr)}});
  }
  if (!result) {
    base::Error err("failed to evaluate expression: " + result.error().Text(), result.error());
    rlog::Error(kSetMetricRunKey, "error evaluating value: {}", err);
    return base::Fail(err);
  }
  SendDataResult(deps_, {options_.nodeID, options_.metricName, std::move(*result), false, kSetMetricRunKey, RuleName(trig_id)});
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
