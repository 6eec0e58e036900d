// Pieces the kinds share: compiling with the engine's functions, the lenient conversions, the factories.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/writer.h"
#include "platform/text/value.h"
#include "transforms/kinds.h"

namespace vaxo::transforms::internal {

// Compiles `text` with undefined names allowed (they evaluate to nil) and the engine's functions.
Result<platform::expr::Program> CompileWith(std::string_view text, const CompileOptions& options);

// The "number" conversion: numbers of any width as float64, Booleans 1/0, nil 0, text that reads as a
// float; nothing for any other value.
inline std::optional<double> ToNumber(const Value& v) { return platform::text::ToFloat(v); }

// Translate's conversion of its configured value (see kinds.h).
Result<Value> ConvertByValueType(const Value& v, std::string_view value_type);

// "configuration error: <text>", keeping `cause`.
Error ConfigError(std::string_view text);
Error ConfigError(const Error& cause);

// Writes a JSON text, or fails with the writer's error.
Result<std::string> WriteJSON(const std::function<void(platform::json::Writer&)>& write);

// A kind's factory: its fixed name and description; the kind adds Build.
class NamedFactory : public TransformFactory {
 public:
  NamedFactory(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  const std::string& Name() const override { return name_; }
  const std::string& Description() const override { return description_; }

 private:
  const std::string name_;
  const std::string description_;
};

// The identifier of a transform being built: `keep_id` when given, else a new one.
std::string IDFor(const std::string* keep_id);

std::unique_ptr<TransformFactory> NewComputeFactory();
std::unique_ptr<TransformFactory> NewTranslateActionFactory();
std::unique_ptr<TransformFactory> NewAlarmFactory();

}  // namespace vaxo::transforms::internal
