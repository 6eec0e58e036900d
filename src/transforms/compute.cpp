// The Compute kind: a number computed by an expression.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "rlog/rlog.h"
#include "transforms/kinds_internal.h"
#include "utils/utils.h"

namespace vaxo::transforms {

namespace {

namespace json = platform::json;

class ComputeTransform final : public Transform {
 public:
  ComputeTransform(ComputeConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)) {}

  Result<Output> Execute(const ValueMap& env) override {
    rlog::Trace(5, "computeTransform.Execute", "Executing compute action for: {}", cfg_.Name);
    auto result = program_.Run(env);
    if (!result) return std::unexpected(Error::Wrap("execution error", result.error()));
    auto number = internal::ToNumber(*result);
    // A result that is no number (a text such as "abc", a list) goes out as it is.
    if (!number) return Output{cfg_.NodeID, cfg_.Metric, std::move(*result)};
    double x = *number;
    if (std::isinf(x)) return platform::base::Fail(fmt::format("execution error {}: value is infinity", cfg_.Name));
    if (std::isnan(x)) return platform::base::Fail(fmt::format("execution error {}: value is not a number", cfg_.Name));
    if (cfg_.SetPrecision) {
      const int64_t digits = std::min<int64_t>(cfg_.Precision, std::numeric_limits<int>::max());
      x = utils::TruncateFloat(x, static_cast<int>(digits));
    }
    return Output{cfg_.NodeID, cfg_.Metric, Value(x)};
  }

  const std::string& Expression() const override { return cfg_.Expression; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("id", cfg_.ID)
          .Member("name", cfg_.Name)
          .Member("description", cfg_.Description)
          .Member("expression", cfg_.Expression)
          .Member("nodeID", cfg_.NodeID)
          .Member("metric", cfg_.Metric)
          .Member("setPrecision", cfg_.SetPrecision)
          .Member("precision", cfg_.Precision)
          .Member("errorString", cfg_.ErrorString)
          .EndObject();
    });
  }

 private:
  const ComputeConfig cfg_;
  const platform::expr::Program program_;
};

class ComputeFactory final : public internal::NamedFactory {
 public:
  ComputeFactory() : NamedFactory("Compute", "Compute a new value from an existing value.") {}

 protected:
  Result<std::shared_ptr<Transform>> Build(std::string_view config, const CompileOptions& options,
                                           const std::string* keep_id) const override {
    ComputeConfig cfg;
    auto bound = json::Bind(config, [&](json::Binder& b) {
      b.Field("id", &cfg.ID)
          .Field("name", &cfg.Name)
          .Field("description", &cfg.Description)
          .Field("expression", &cfg.Expression)
          .Field("nodeID", &cfg.NodeID)
          .Field("metric", &cfg.Metric)
          .Field("setPrecision", &cfg.SetPrecision)
          .Field("precision", &cfg.Precision)
          .Field("errorString", &cfg.ErrorString);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Expression.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    if (cfg.SetPrecision && cfg.Precision < 0) return std::unexpected(internal::ConfigError("invalid precision"));
    auto program = internal::CompileWith(cfg.Expression, options);
    if (!program) return std::unexpected(Error::Wrap("expression syntax error", program.error()));
    cfg.ID = internal::IDFor(keep_id);
    return std::make_shared<ComputeTransform>(std::move(cfg), std::move(*program));
  }
};

}  // namespace

std::unique_ptr<TransformFactory> internal::NewComputeFactory() { return std::make_unique<ComputeFactory>(); }

}  // namespace vaxo::transforms
