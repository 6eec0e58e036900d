/*
 * Finds the factory for a transform type and has it build transforms, and holds the conversion,
 * error and JSON helpers for the kinds. A type passes through KindName, then FindFactory, then one
 * of the two Create methods, which both end in the factory's Build. They differ only in the
 * identifier pointer: null asks for a new identifier, as IDFor reads it.
 */
#include <cmath>
#include <map>

#include "platform/ids/ids.h"
#include "platform/text/number.h"
#include "transforms/kinds_internal.h"

namespace vaxo::transforms {

namespace text = platform::text;
using platform::base::Kind;

namespace internal {

Result<platform::expr::Program> CompileWith(std::string_view text, const CompileOptions& options) {
  platform::expr::Options opts;
  opts.allow_undefined = true;
  opts.functions = options;
  return platform::expr::Compile(text, opts);
}

// Converts by the target type's name; an unknown name returns the value unchanged. Lists and maps
// do not convert to "bool" or "string".
Result<Value> ConvertByValueType(const Value& v, std::string_view value_type) {
  const Error cannot("cannot convert value");
  if (value_type == "bool") {
    switch (v.kind()) {
      case Kind::Null: return Value(false);
      case Kind::Bool: return v;
      case Kind::Int: return Value(v.AsInt() != 0);
      case Kind::Uint: return Value(v.AsUint() != 0);
      // Any nonzero number is true, so 0.5 gives true, and so does NaN, which compares unequal to
      // 0.
      case Kind::Float: return Value(v.AsFloat() != 0);
      case Kind::String: {
        auto b = text::ParseBool(v.AsString());
        // Text that does not parse returns the parser's own error, not the general one.
        if (!b) return std::unexpected(b.error());
        return Value(*b);
      }
      default: return std::unexpected(cannot);
    }
  }
  if (value_type == "number") {
    auto d = ToNumber(v);
    if (!d) return std::unexpected(cannot);
    return Value(*d);
  }
  if (value_type == "string") {
    switch (v.kind()) {
      case Kind::Null: return Value("");
      case Kind::Bool: return Value(v.AsBool() ? "true" : "false");
      case Kind::Int: return Value(std::to_string(v.AsInt()));
      case Kind::Uint: return Value(std::to_string(v.AsUint()));
      case Kind::Float: return Value(text::FormatFloatPlain(v.AsFloat()));
      case Kind::String: return v;
      // The bytes are copied as they are, without checking that they form valid text.
      case Kind::Bytes: return Value(std::string(v.IfBytes()->begin(), v.IfBytes()->end()));
      default: return std::unexpected(cannot);
    }
  }
  return v;
}

Error ConfigError(std::string_view text) { return Error("configuration error: " + std::string(text)); }
Error ConfigError(const Error& cause) { return Error::Wrap("configuration error", cause); }

Result<std::string> WriteJSON(const std::function<void(platform::json::Writer&)>& write) {
  std::string out;
  platform::json::Writer w(&out);
  write(w);
  if (auto st = w.Finish(); !st) return std::unexpected(st.error());
  return out;
}

std::string IDFor(const std::string* keep_id) { return keep_id != nullptr ? *keep_id : platform::ids::NewString(); }

}  // namespace internal

Result<std::pair<std::string, std::shared_ptr<Transform>>> TransformFactory::CreateTransform(
    std::string_view config, const CompileOptions& options) const {
  auto t = Build(config, options, nullptr);
  if (!t) return std::unexpected(t.error());
  // ID() refers to a string inside the transform, so the pair gets its own copy.
  std::string id = (*t)->ID();
  return std::make_pair(std::move(id), std::move(*t));
}

Result<std::shared_ptr<Transform>> TransformFactory::CreateTransformWithID(std::string_view id,
                                                                          std::string_view config,
                                                                          const CompileOptions& options) const {
  // Build receives a pointer to this local, so it must copy the text and not keep the pointer.
  const std::string keep(id);
  return Build(config, options, &keep);
}

namespace {

// Made once, read-only afterwards.
const std::map<std::string, std::unique_ptr<TransformFactory>, std::less<>>& factories() {
  static const auto table = [] {
    std::map<std::string, std::unique_ptr<TransformFactory>, std::less<>> t;
    // The elements of an initializer list are const and cannot be moved from, so the factories
    // travel as raw pointers and are owned again in the loop. Names must differ, since emplace
    // keeps the first entry.
    for (auto* f : {internal::NewComputeFactory().release(), internal::NewTranslateActionFactory().release(),
                    internal::NewAlarmFactory().release()}) {
      t.emplace(f->Name(), std::unique_ptr<TransformFactory>(f));
    }
    return t;
  }();
  return table;
}

// Made before main, so that the table outlives every engine and transform made while the program runs.
[[maybe_unused]] const bool kFactoriesMade = (factories(), true);

}  // namespace

const TransformFactory* FindFactory(std::string_view kind) {
  const auto& table = factories();
  // The match is exact: "compute" is found only after KindName has made it "Compute". The table
  // keeps ownership of the factory.
  auto it = table.find(kind);
  return it == table.end() ? nullptr : it->second.get();
}

std::string KindName(std::string_view transform_type) {
  std::string kind(transform_type);
  // Changes only an ASCII first letter: 'c' is 99, and 99 - 97 + 65 = 67 is 'C'. The rest keeps
  // its case.
  if (!kind.empty() && kind[0] >= 'a' && kind[0] <= 'z') kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
  return kind;
}

}  // namespace vaxo::transforms
