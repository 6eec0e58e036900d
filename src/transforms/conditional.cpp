// The two kinds that write a value while a condition holds: Translate (a configured value) and Alarm (the
// text "<severity>:<message>").
#include <fmt/format.h>

#include "platform/json/bind.h"
#include "rlog/rlog.h"
#include "transforms/kinds_internal.h"

namespace vaxo::transforms {

namespace {

namespace json = platform::json;

// Runs a condition: its Boolean result, or the failure (`kind` names the kind in the message).
Result<bool> runCondition(const platform::expr::Program& program, const ValueMap& env, std::string_view kind) {
  auto result = program.Run(env);
  if (!result) return std::unexpected(Error::Wrap("execution error", result.error()));
  if (!result->IsBool()) {
    return platform::base::Fail(fmt::format("result is not boolean for {} type expression", kind));
  }
  return result->AsBool();
}

class TranslateAction final : public Transform {
 public:
  TranslateAction(TranslateActionConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)) {}

  Result<Output> Execute(const ValueMap& env) override {
    auto holds = runCondition(program_, env, "translate");
    if (!holds) return std::unexpected(holds.error());
    // A false condition, like a null configured value, gives no result.
    return Output{cfg_.NodeID, cfg_.Metric, *holds ? cfg_.Val : Value()};
  }

  const std::string& Expression() const override { return cfg_.Condition; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("id", cfg_.ID)
          .Member("name", cfg_.Name)
          .Member("description", cfg_.Description)
          .Member("condition", cfg_.Condition)
          .Member("value", cfg_.Val)
          .Member("valueType", cfg_.ValueType)
          .Member("nodeID", cfg_.NodeID)
          .Member("metric", cfg_.Metric)
          .Member("errorString", cfg_.ErrorString)
          .EndObject();
    });
  }

 private:
  const TranslateActionConfig cfg_;  // Val already converted by ValueType
  const platform::expr::Program program_;
};

class AlarmTransform final : public Transform {
 public:
  AlarmTransform(AlarmConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)), text_(fmt::format("{}:{}", cfg_.Severity, cfg_.Message)) {}

  Result<Output> Execute(const ValueMap& env) override {
    rlog::Trace(5, "alarmTransform.Execute", "Executing alarm action for: {}", cfg_.Name);
    auto holds = runCondition(program_, env, "alarm");
    if (!holds) return std::unexpected(holds.error());
    // The alarm text is written only while the condition holds; a false condition gives no result, so
    // the alarm metric does not claim an alarm on every evaluation.
    return Output{cfg_.NodeID, cfg_.Metric, *holds ? Value(text_) : Value()};
  }

  const std::string& Expression() const override { return cfg_.Condition; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("id", cfg_.ID)
          .Member("name", cfg_.Name)
          .Member("description", cfg_.Description)
          .Member("condition", cfg_.Condition)
          .Member("alarmDelay", cfg_.AlarmDelay)
          .Member("severity", cfg_.Severity)
          .Member("message", cfg_.Message)
          .Member("metric", cfg_.Metric)
          .Member("nodeID", cfg_.NodeID)
          .Member("event", cfg_.Event)
          .Member("notifyList", cfg_.NotifyList)
          .Member("reset_metric", cfg_.ResetMetric)
          .Member("reset_metric_token", cfg_.ResetMetricToken)
          .Member("errorString", cfg_.ErrorString)
          .Member("latch", cfg_.Latch)
          .Member("priority", cfg_.Priority)
          .EndObject();
    });
  }

 private:
  const AlarmConfig cfg_;
  const platform::expr::Program program_;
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
      b.Field("id", &cfg.ID)
          .Field("name", &cfg.Name)
          .Field("description", &cfg.Description)
          .Field("condition", &cfg.Condition)
          .Field("value", &cfg.Val)
          .Field("valueType", &cfg.ValueType)
          .Field("nodeID", &cfg.NodeID)
          .Field("metric", &cfg.Metric)
          .Field("errorString", &cfg.ErrorString);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Condition.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    auto converted = internal::ConvertByValueType(cfg.Val, cfg.ValueType);
    if (!converted) {
      return std::unexpected(internal::ConfigError("cannot read value based on value type provided"));
    }
    cfg.Val = std::move(*converted);
    auto program = internal::CompileWith(cfg.Condition, options);
    if (!program) return std::unexpected(internal::ConfigError(program.error()));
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
      b.Field("id", &cfg.ID)
          .Field("name", &cfg.Name)
          .Field("description", &cfg.Description)
          .Field("condition", &cfg.Condition)
          .Field("alarmDelay", &cfg.AlarmDelay)
          .Field("severity", &cfg.Severity)
          .Field("message", &cfg.Message)
          .Field("metric", &cfg.Metric)
          .Field("nodeID", &cfg.NodeID)
          .Field("event", &cfg.Event)
          .Field("notifyList", &cfg.NotifyList)
          .Field("reset_metric", &cfg.ResetMetric)
          .Field("reset_metric_token", &cfg.ResetMetricToken)
          .Field("errorString", &cfg.ErrorString)
          .Field("latch", &cfg.Latch)
          .Field("priority", &cfg.Priority);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Condition.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    if (cfg.AlarmDelay < 0) return std::unexpected(internal::ConfigError("invalid alarm delay"));
    if (cfg.Severity.empty()) return std::unexpected(internal::ConfigError("missing severity"));
    if (cfg.Message.empty()) return std::unexpected(internal::ConfigError("missing message"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    auto program = internal::CompileWith(cfg.Condition, options);
    if (!program) return std::unexpected(internal::ConfigError(program.error()));
    cfg.ID = internal::IDFor(keep_id);
    return std::make_shared<AlarmTransform>(std::move(cfg), std::move(*program));
  }
};

}  // namespace

std::unique_ptr<TransformFactory> internal::NewTranslateActionFactory() {
  return std::make_unique<TranslateActionFactory>();
}
std::unique_ptr<TransformFactory> internal::NewAlarmFactory() { return std::make_unique<AlarmFactory>(); }

}  // namespace vaxo::transforms
