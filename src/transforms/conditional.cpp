// The two kinds that write a value while a condition holds: Translate (a configured value) and Alarm (the
// text "<severity>:<message>").
#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"
#include "transforms/kinds_internal.h"

namespace vaxo::transforms {

namespace {

namespace json = platform::json;

using platform::record::F;
using T = TranslateActionConfig;
using A = AlarmConfig;

// Configurations are JSON only (the store keeps their text).
constexpr auto kTranslateFields = platform::record::Fields<T>(
    F("", "id", &T::ID),
    F("", "name", &T::Name),
    F("", "description", &T::Description),
    F("", "condition", &T::Condition),
    F("", "value", &T::Val),
    F("", "valueType", &T::ValueType),
    F("", "nodeID", &T::NodeID),
    F("", "metric", &T::Metric),
    F("", "errorString", &T::ErrorString));

// Build reads and GetConfig writes through this one table, so a field left out here would be lost
// in both directions. The two reset keys are spelled with underscores, unlike their neighbours;
// renaming a key would stop it matching configurations already stored under the old spelling.
constexpr auto kAlarmFields = platform::record::Fields<A>(
    F("", "id", &A::ID),
    F("", "name", &A::Name),
    F("", "description", &A::Description),
    F("", "condition", &A::Condition),
    F("", "alarmDelay", &A::AlarmDelay),
    F("", "severity", &A::Severity),
    F("", "message", &A::Message),
    F("", "metric", &A::Metric),
    F("", "nodeID", &A::NodeID),
    F("", "event", &A::Event),
    F("", "notifyList", &A::NotifyList),
    F("", "reset_metric", &A::ResetMetric),
    F("", "reset_metric_token", &A::ResetMetricToken),
    F("", "errorString", &A::ErrorString),
    F("", "latch", &A::Latch),
    F("", "priority", &A::Priority));

// Runs a condition: its Boolean result, or the failure (`kind` names the kind in the message).
Result<bool> runCondition(const platform::expr::Program& program, const ValueMap& env, std::string_view kind) {
  // Both kinds share this step, so a failed run and a result of the wrong type are reported alike
  // for Translate and Alarm.
  auto result = program.Run(env);
  if (!result) return std::unexpected(Error::Wrap("execution error", result.error()));
  // There is no conversion to Boolean: a condition that yields the number 1 or the text "true" is
  // an error, not a condition that holds.
  if (!result->IsBool()) {
    return platform::base::Fail(fmt::format("result is not boolean for {} type expression", kind));
  }
  return result->AsBool();
}

// The condition only decides whether the configured value goes out; the condition's own result is
// never the output.
class TranslateAction final : public Transform {
 public:
  TranslateAction(TranslateActionConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)) {}

  Result<Output> Execute(const ValueMap& env) override {
    // The error is passed on unwrapped, because runCondition has already put the context into its
    // message.
    auto holds = runCondition(program_, env, "translate");
    if (!holds) return std::unexpected(holds.error());
    // A false condition, like a null configured value, gives no result.
    return Output{cfg_.NodeID, cfg_.Metric, *holds ? cfg_.Val : Value()};
  }

  // The condition is this kind's expression: the engine finds the input nodes and metrics in it,
  // and these decide which messages trigger a run.
  const std::string& Expression() const override { return cfg_.Condition; }
  const std::string& NodeID() const override { return cfg_.NodeID; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  // The value is written after its conversion, with ValueType still beside it. Building again from
  // this text converts it a second time, so ConvertByValueType has to accept its own results.
  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      platform::record::WriteObject(w, kTranslateFields, cfg_);
    });
  }

 private:
  const TranslateActionConfig cfg_;  // Val already converted by ValueType
  const platform::expr::Program program_;
};

// Each run is judged by itself: no field remembers whether the condition held before, so the text
// goes out again on every run in which it holds.
class AlarmTransform final : public Transform {
 public:
  // The text is formatted from cfg_ and not from the parameter, which has been moved from by then.
  // Severity "high" and message "too hot" give "high:too hot".
  AlarmTransform(AlarmConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)), text_(fmt::format("{}:{}", cfg_.Severity, cfg_.Message)) {}

  // A null Value makes the engine skip the result altogether, so a condition that turns false
  // leaves the metric's earlier text in place rather than clearing it.
  Result<Output> Execute(const ValueMap& env) override {
    rlog::Trace(5, "alarmTransform.Execute", "Executing alarm action for: {}", cfg_.Name);
    auto holds = runCondition(program_, env, "alarm");
    if (!holds) return std::unexpected(holds.error());
    // The alarm text is written only while the condition holds; a false condition gives no result, so
    // the alarm metric does not claim an alarm on every evaluation.
    return Output{cfg_.NodeID, cfg_.Metric, *holds ? Value(text_) : Value()};
  }

  // As in TranslateAction, the engine takes the inputs from the condition; metrics named only in
  // the message text do not trigger a run.
  const std::string& Expression() const override { return cfg_.Condition; }
  const std::string& NodeID() const override { return cfg_.NodeID; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      platform::record::WriteObject(w, kAlarmFields, cfg_);
    });
  }

 private:
  const AlarmConfig cfg_;
  const platform::expr::Program program_;
  // Built once, as the config is const. It must stay declared after cfg_: members are initialised
  // in declaration order, and placed above it this would read a config not yet constructed.
  const std::string text_;
};

class TranslateActionFactory final : public internal::NamedFactory {
 public:
  TranslateActionFactory()
      : NamedFactory("Translate", "Translate from one value and datatype to another value and datatype.") {}

 protected:
  Result<std::shared_ptr<Transform>> Build(std::string_view config, const CompileOptions& options,
                                           const std::string* keep_id) const override {
    TranslateActionConfig cfg;
    auto bound = json::Bind(config, [&](json::Binder& b) {
      platform::record::Bind(b, kTranslateFields, &cfg);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Condition.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    // Conversion happens once, here, so Execute only copies the value and a mismatch with
    // ValueType is refused at creation instead of failing on each message. It also precedes
    // compilation, so a bad value is reported ahead of a bad condition.
    auto converted = internal::ConvertByValueType(cfg.Val, cfg.ValueType);
    if (!converted) {
      // The converter's own error is dropped for this fixed text.
      return std::unexpected(internal::ConfigError("cannot read value based on value type provided"));
    }
    cfg.Val = std::move(*converted);
    auto program = internal::CompileWith(cfg.Condition, options);
    if (!program) return std::unexpected(internal::ConfigError(program.error()));
    // Assigned last, once nothing can fail any more, and over any id bound from the JSON.
    cfg.ID = internal::IDFor(keep_id);
    return std::make_shared<TranslateAction>(std::move(cfg), std::move(*program));
  }
};

class AlarmFactory final : public internal::NamedFactory {
 public:
  AlarmFactory() : NamedFactory("Alarm", "Raise an alarm based on a condition.") {}

 protected:
  Result<std::shared_ptr<Transform>> Build(std::string_view config, const CompileOptions& options,
                                           const std::string* keep_id) const override {
    AlarmConfig cfg;
    auto bound = json::Bind(config, [&](json::Binder& b) {
      platform::record::Bind(b, kAlarmFields, &cfg);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Condition.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    // Zero passes and is also a valid setting; only a negative delay such as -1 is refused.
    if (cfg.AlarmDelay < 0) return std::unexpected(internal::ConfigError("invalid alarm delay"));
    // Severity and message must both be present because they form the two halves of the alarm
    // text; an empty one would give ":too hot" or "high:".
    if (cfg.Severity.empty()) return std::unexpected(internal::ConfigError("missing severity"));
    if (cfg.Message.empty()) return std::unexpected(internal::ConfigError("missing message"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    // Compiled once per transform; Execute reruns the stored program. The options come from the
    // caller and determine what the condition may use.
    auto program = internal::CompileWith(cfg.Condition, options);
    if (!program) return std::unexpected(internal::ConfigError(program.error()));
    cfg.ID = internal::IDFor(keep_id);
    return std::make_shared<AlarmTransform>(std::move(cfg), std::move(*program));
  }
};

}  // namespace

// The factory classes are local to this file, so these two functions are the way to obtain them.
// The caller owns the returned factory.
std::unique_ptr<TransformFactory> internal::NewTranslateActionFactory() {
  return std::make_unique<TranslateActionFactory>();
}
std::unique_ptr<TransformFactory> internal::NewAlarmFactory() { return std::make_unique<AlarmFactory>(); }

}  // namespace vaxo::transforms
