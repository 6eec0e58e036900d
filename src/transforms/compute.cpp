// The Compute kind: a number computed by an expression.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"
#include "transforms/kinds_internal.h"
#include "utils/utils.h"

namespace vaxo::transforms {

namespace {

namespace json = platform::json;

using platform::record::F;
using C = ComputeConfig;

// A configuration is JSON only (the store keeps its text).
constexpr auto kComputeFields = platform::record::Fields<C>(
    F("", "id", &C::ID),
    F("", "name", &C::Name),
    F("", "description", &C::Description),
    F("", "expression", &C::Expression),
    F("", "nodeID", &C::NodeID),
    F("", "metric", &C::Metric),
    F("", "setPrecision", &C::SetPrecision),
    F("", "precision", &C::Precision),
    F("", "errorString", &C::ErrorString));

// A numeric result is checked and, if configured, has its precision applied; anything else passes
// through unchanged. Both fields are const, so a run leaves nothing in the object for the next
// one.
class ComputeTransform final : public Transform {
 public:
  ComputeTransform(ComputeConfig cfg, platform::expr::Program program)
      : cfg_(std::move(cfg)), program_(std::move(program)) {}

  Result<Output> Execute(const ValueMap& env) override {
    rlog::Trace(5, "computeTransform.Execute", "Executing compute action for: {}", cfg_.Name);
    auto result = program_.Run(env);
    // The engine logs this error and moves on to the next transform, so a failed run writes
    // nothing.
    if (!result) return std::unexpected(Error::Wrap("execution error", result.error()));
    auto number = internal::ToNumber(*result);
    // A result that is no number (a text such as "abc", a list) goes out as it is.
    if (!number) return Output{cfg_.NodeID, cfg_.Metric, std::move(*result)};
    double x = *number;
    // Infinity and NaN become errors before an Output exists, so neither reaches the cache or a
    // message.
    if (std::isinf(x)) return platform::base::Fail(fmt::format("execution error {}: value is infinity", cfg_.Name));
    if (std::isnan(x)) return platform::base::Fail(fmt::format("execution error {}: value is not a number", cfg_.Name));
    if (cfg_.SetPrecision) {
      // The clamp must come before the cast to int: a configured 3000000000 becomes 2147483647
      // instead of wrapping. Build has already refused negative values.
      const int64_t digits = std::min<int64_t>(cfg_.Precision, std::numeric_limits<int>::max());
      x = utils::TruncateFloat(x, static_cast<int>(digits));
    }
    return Output{cfg_.NodeID, cfg_.Metric, Value(x)};
  }

  // The engine extracts the transform's inputs from this text when it loads it, so it must stay
  // the text that program_ was compiled from.
  const std::string& Expression() const override { return cfg_.Expression; }
  const std::string& NodeID() const override { return cfg_.NodeID; }
  const std::string& Name() const override { return cfg_.Name; }
  const std::string& ID() const override { return cfg_.ID; }

  // Writes through the same field table that Build binds with, so the keys match in both
  // directions. The id written is the one Build assigned.
  Result<std::string> GetConfig() const override {
    return internal::WriteJSON([&](json::Writer& w) {
      platform::record::WriteObject(w, kComputeFields, cfg_);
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
    // The checks run in order and the first failure is returned, so a config lacking both
    // expression and metric reports only the expression.
    ComputeConfig cfg;
    auto bound = json::Bind(config, [&](json::Binder& b) {
      platform::record::Bind(b, kComputeFields, &cfg);
    });
    if (!bound) return std::unexpected(internal::ConfigError(bound.error().ToError()));
    if (cfg.Expression.empty()) return std::unexpected(internal::ConfigError("missing expression"));
    if (cfg.Metric.empty()) return std::unexpected(internal::ConfigError("missing metric"));
    // Precision counts only when SetPrecision is on: -1 is refused with it and accepted without
    // it, while 0 passes either way.
    if (cfg.SetPrecision && cfg.Precision < 0) return std::unexpected(internal::ConfigError("invalid precision"));
    auto program = internal::CompileWith(cfg.Expression, options);
    if (!program) return std::unexpected(Error::Wrap("expression syntax error", program.error()));
    // Replaces whatever id the JSON carried, so the caller's keep_id decides and not the
    // configuration text.
    cfg.ID = internal::IDFor(keep_id);
    return std::make_shared<ComputeTransform>(std::move(cfg), std::move(*program));
  }
};

}  // namespace

std::unique_ptr<TransformFactory> internal::NewComputeFactory() { return std::make_unique<ComputeFactory>(); }

}  // namespace vaxo::transforms
