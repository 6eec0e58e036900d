/*
 * Joins the public Template to the interpreter in internal::Execute. The two Execute forms differ
 * just in passing null or the caller's bindings, and on an error the output written so far is
 * dropped.
 */
#include "platform/tmpl/tmpl.h"

#include "platform/tmpl/tree.h"

namespace vaxo::platform::tmpl {

namespace {
// Default templates share one empty Impl, so the accessors need no null test for them.
const std::shared_ptr<const Template::Impl>& EmptyImpl() {
  static const std::shared_ptr<const Template::Impl> empty = std::make_shared<Template::Impl>();
  return empty;
}
}  // namespace

Template::Template() : impl_(EmptyImpl()) {}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  if (auto s = internal::Execute(*impl_, data, nullptr, out); !s) return std::unexpected(s.error());
  return out;
}

Result<std::string> Template::Execute(const Value& data, const FuncMap& bindings) const {
  std::string out;
  if (auto s = internal::Execute(*impl_, data, &bindings, out); !s) return std::unexpected(s.error());
  return out;
}

const std::string& Template::Name() const { return impl_->name; }
const std::string& Template::Text() const { return impl_->text; }
Mode Template::GetMode() const { return impl_->options.mode; }

}  // namespace vaxo::platform::tmpl
