// Display names, pattern descriptions and the readable sentence of each violation.
#include <fmt/format.h>

#include "jsonschema/jsonschema.h"
#include "platform/text/value.h"

namespace vaxo::jsonschema {
namespace {

namespace base = platform::base;
using platform::text::FormatValue;

// "sections[2].metrics[0].nodeId" -> "sections[].metrics[].nodeId": indexes read as the "[]" of the
// paths the maps are built with.
std::string WithoutIndexes(std::string_view path) {
  // Copies character by character and jumps over whatever stands between a "[" and its "]". For
  // "a[12].b" the "[" at 1 finds the "]" at 4, i becomes 3, the loop step lands on 4, and the
  // result is "a[].b".
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    if (path[i] != '[') continue;
    size_t close = path.find(']', i);
    // A "[" with no "]" after it is copied like any other character, and so is the rest of the
    // path.
    if (close == std::string_view::npos) continue;
    i = close - 1;  // the loop adds the "]" next
  }
  return out;
}

// Turns underscores into spaces first, so that the second pass sees every word start: "node_id"
// becomes "Node Id". Only ASCII a to z are raised and letters inside a word stay as they are, so
// "nodeId" becomes "NodeId".
std::string TitleCase(std::string_view word_list) {
  std::string out(word_list);
  for (auto& c : out) {
    if (c == '_') c = ' ';
  }
  bool start = true;
  for (auto& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  return out;
}

std::string Join(const base::ValueList& values, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += FormatValue(values[i]);
  }
  return out;
}

// The result points into the violation's own details, so it is good only while `v` lives and its
// details are unchanged. Null means the key is absent; Sentence tests for that before each use.
const base::Value* Detail(const platform::jsonschema::Violation& v, std::string_view key) {
  auto it = v.details.find(key);
  return it == v.details.end() ? nullptr : &it->second;
}

}  // namespace

// An entry for the exact path wins over one for its "[]" form, so a single list element can have a
// name of its own.
std::string Validator::DisplayName(std::string_view path) const {
  if (path == "(root)") return "";
  if (auto it = field_names_.find(std::string(path)); it != field_names_.end()) return it->second;
  if (auto it = field_names_.find(WithoutIndexes(path)); it != field_names_.end()) return it->second;
  size_t dot = path.rfind('.');
  // With no entry the last segment serves as the name: "sections[2].node_id" gives "Node Id". A
  // path without a dot is used whole.
  return TitleCase(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string Validator::PatternDescription(std::string_view path) const {
  if (auto it = pattern_descriptions_.find(std::string(path)); it != pattern_descriptions_.end()) return it->second;
  if (auto it = pattern_descriptions_.find(WithoutIndexes(path)); it != pattern_descriptions_.end()) {
    return it->second;
  }
  // The whole path is searched, not just its last segment, and the first match below wins:
  // "contactEmail.url" is described as an email address.
  std::string lower(path);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("email") != std::string::npos) return "must be a valid email address";
  if (lower.find("phone") != std::string::npos) return "must be a valid phone number";
  if (lower.find("url") != std::string::npos) return "must be a valid URL";
  if (lower.find("date") != std::string::npos) return "must be a valid date";
  return "has invalid format";
}

// An empty result tells Validate to leave the violation out of the report. A list or numeric limit
// is used only after its kind is checked; when it is absent or of another kind, the sentence falls
// back to a wording without it.
std::string Validator::Sentence(const platform::jsonschema::Violation& v) const {
  const std::string& type = v.type;
  if (type == "all_of" || type == "any_of" || type == "one_of" || type == "number_one_of") return "";
  std::string name = DisplayName(v.field);
  const base::Value* detail = nullptr;
  if (type == "enum") {
    detail = Detail(v, "allowed");
    if (detail && detail->IsList()) return fmt::format("{} must be one of: {}", name, Join(*detail->IfList(), ", "));
    return fmt::format("{} has invalid value", name);
  }
  if (type == "type") {
    detail = Detail(v, "expected");
    if (detail && detail->IsList()) {
      return fmt::format("{} must be of type: {}", name, Join(*detail->IfList(), " or "));
    }
    return fmt::format("{} has invalid type", name);
  }
  if (type == "const") {
    detail = Detail(v, "allowed");
    return fmt::format("{} must be {}", name, detail ? FormatValue(*detail) : FormatValue(base::Value()));
  }
  if (type == "maximum" || type == "maximum_exclusive") {
    detail = Detail(v, "maximum");
    if (detail && detail->IsFloat()) return fmt::format("{} must not exceed {}", name, FormatValue(*detail));
    return fmt::format("{} is too high", name);
  }
  if (type == "minimum" || type == "minimum_exclusive") {
    detail = Detail(v, "minimum");
    if (detail && detail->IsFloat()) return fmt::format("{} must be at least {}", name, FormatValue(*detail));
    return fmt::format("{} is too low", name);
  }
  if (type == "pattern") {
    detail = Detail(v, "pattern");
    return fmt::format("{} {} (valid format: {})", name, PatternDescription(v.field),
                       detail ? FormatValue(*detail) : FormatValue(base::Value()));
  }
  if (type == "required") return fmt::format("{} is required", name);
  if (type == "max_length") {
    detail = Detail(v, "max_length");
    if (detail && detail->IsFloat()) {
      return fmt::format("{} must not exceed {} characters", name, FormatValue(*detail));
    }
    return fmt::format("{} is too long", name);
  }
  if (type == "min_length") {
    detail = Detail(v, "min_length");
    if (detail && detail->IsFloat()) {
      return fmt::format("{} must be at least {} characters", name, FormatValue(*detail));
    }
    return fmt::format("{} is too short", name);
  }
  // Types without a branch above keep the description that came with the violation, so a new type
  // still yields a readable line.
  return fmt::format("{}: {}", name, v.description);
}

// The schema is compiled on each call. A schema that does not compile and a document that cannot
// be checked both fail under "validation failed", while a document that breaks the schema fails
// with one sentence per line, in the order of the violations.
base::Status Validator::Validate(std::string_view document) const {
  auto schema = platform::jsonschema::Schema::Compile(schema_);
  if (!schema) return base::Fail(base::Error::Wrap("validation failed", schema.error()));
  auto violations = schema->Validate(document);
  if (!violations) return base::Fail(base::Error::Wrap("validation failed", violations.error()));
  if (violations->empty()) return base::Ok();
  std::string report;
  for (const auto& violation : *violations) {
    std::string sentence = Sentence(violation);
    if (sentence.empty()) continue;
    // The separator goes in front of each sentence after the first, so skipped violations leave no
    // blank lines.
    if (!report.empty()) report += '\n';
    report += sentence;
  }
  return base::Fail(std::move(report));
}

base::Status Validate(std::string_view schema, std::string_view document) {
  auto validator = NewValidator(schema);
  if (!validator) return base::Fail(base::Error::Wrap("schema error", validator.error()));
  return validator->Validate(document);
}

}  // namespace vaxo::jsonschema
