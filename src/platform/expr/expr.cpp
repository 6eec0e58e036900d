/*
 * Compile lets Parse fill a fresh Impl and hands it over as shared and const, and each run or dry
 * run passes that Impl to RunImpl together with an environment, which for a plain map is a
 * temporary MapEnvironment.
 */
#include "platform/expr/expr.h"

#include "platform/expr/tree.h"

namespace vaxo::platform::expr {

Result<std::optional<Value>> MapEnvironment::Lookup(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return std::optional<Value>();
  return std::optional<Value>(it->second);
}

Program::Program() : impl_(std::make_shared<const Impl>()) {}

const std::string& Program::Text() const { return impl_->text; }

Result<Value> Program::Run(Environment& env) const { return RunImpl(*impl_, env, nullptr, nullptr); }

Result<Value> Program::Run(const ValueMap& env) const {
  MapEnvironment e(env);
  return RunImpl(*impl_, e, nullptr, nullptr);
}

Result<DryRunReport> Program::DryRun(Environment& env, const Value& answer) const {
  // RunImpl records into the report while it runs; the result is added only on success, so a
  // failed dry run yields just the error.
  DryRunReport report;
  auto result = RunImpl(*impl_, env, &report, &answer);
  if (!result) return std::unexpected(std::move(result.error()));
  report.result = std::move(*result);
  return report;
}

Result<Program> Compile(std::string_view text, const Options& options) {
  auto impl = std::make_shared<Program::Impl>();
  impl->text = std::string(text);
  impl->limits = options.limits;
  if (auto s = Parse(text, options, impl.get()); !s) return std::unexpected(std::move(s.error()));
  return Program(std::move(impl));
}

}  // namespace vaxo::platform::expr
