/*
 * Compile fills an Impl through a mutable pointer, then gives it to the Condition as a pointer to
 * const, so copies can share the parsed form and Evaluate merely walks it.
 */
#include "platform/cond/cond.h"

#include "platform/cond/tree.h"

namespace vaxo::platform::cond {

Result<Value> MapParameters::Get(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return base::Fail(not_found_);
  return it->second;
}

Condition::Condition() : impl_(std::make_shared<const Impl>()) {}

const std::string& Condition::Text() const { return impl_->text; }

Result<Value> Condition::Evaluate(Parameters& params) const { return EvaluateImpl(*impl_, params); }

Result<Condition> Compile(std::string_view text, const Functions& functions, const Limits& limits) {
  auto impl = std::make_shared<Condition::Impl>();
  impl->text = std::string(text);
  // Set before Parse runs, because Parse gets the limits only through impl.
  impl->limits = limits;
  if (auto s = Parse(text, functions, impl.get()); !s) return std::unexpected(std::move(s.error()));
  return Condition(std::move(impl));
}

}  // namespace vaxo::platform::cond
