// Reads a schema into the SchemaField model and builds the field-name and pattern-description maps.
#include <fmt/format.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "jsonschema/jsonschema.h"

namespace vaxo::jsonschema {
namespace {

namespace base = platform::base;
using json = nlohmann::json;

// The phrases carry their article so that they fit after "got" in Wrong. Signed, unsigned and
// floating numbers all end in the default branch.
std::string_view KindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    default:
      return "a number";
  }
}

// Every number becomes a double, so 5 and 5.0 give the same value and integers beyond 2^53 may be
// rounded. Null takes the default branch and becomes an empty Value.
base::Value ToValue(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return base::Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return base::Value(j.get<double>());
    case json::value_t::string:
      return base::Value(j.get<std::string>());
    case json::value_t::array: {
      base::ValueList list;
      for (const auto& item : j) list.push_back(ToValue(item));
      return base::Value(std::move(list));
    }
    case json::value_t::object: {
      base::ValueMap map;
      for (const auto& [key, item] : j.items()) map.emplace(key, ToValue(item));
      return base::Value(std::move(map));
    }
    default:
      return base::Value();
  }
}

// Decodes one node; the text's nesting was checked before parsing, which bounds the recursion. A key
// holding null is left empty, as are the valid draft-07 forms the model has no room for: a list of
// types, a list of item schemas, and the schemas true and false.
class Reader {
 public:
  // Fills out in place and stops at the first error, so after a failure out may be half filled and
  // must be dropped, as NewValidator does. The json type keeps object keys sorted, so with several
  // mistakes the alphabetically first key is reported: "enum" before "title", whatever their order
  // in the text.
  base::Status Read(const json& j, const std::string& at, SchemaField& out) {
    if (j.is_boolean() || j.is_null()) return base::Ok();
    if (!j.is_object()) return Wrong(at, "an object", j);
    for (const auto& [key, value] : j.items()) {
      if (value.is_null()) continue;
      std::string here = at + "/" + key;
      base::Status st = base::Ok();
      if (key == "type") {
        if (value.is_string()) {
          out.Type = value.get<std::string>();
        } else if (!value.is_array()) {
          st = Wrong(here, "a string or an array", value);
        }
      } else if (key == "title") {
        st = Text(value, here, out.Title);
      } else if (key == "description") {
        st = Text(value, here, out.Description);
      } else if (key == "pattern") {
        st = Text(value, here, out.Pattern);
      } else if (key == "properties") {
        if (!value.is_object()) {
          st = Wrong(here, "an object", value);
        } else {
          for (const auto& [name, sub] : value.items()) {
            // The entry is created before it is read, so a property whose schema is true, false or
            // null still appears in Properties, with empty fields.
            st = Read(sub, here + "/" + name, out.Properties[name]);
            if (!st) break;
          }
        }
      } else if (key == "items") {
        if (value.is_object()) {
          // Items is set only for a single object schema; for a list or a boolean it stays null,
          // which BuildMaps tests for.
          out.Items = std::make_shared<SchemaField>();
          st = Read(value, here, *out.Items);
        } else if (!value.is_array() && !value.is_boolean()) {
          st = Wrong(here, "an object, an array or a boolean", value);
        }
      } else if (key == "ui:schema") {
        st = ReadUI(value, here, out.UISchema);
      } else if (key == "enum") {
        if (!value.is_array()) {
          st = Wrong(here, "an array", value);
        } else {
          for (const auto& item : value) out.Enum.push_back(ToValue(item));
        }
      } else if (key == "minimum" || key == "maximum") {
        if (!value.is_number()) {
          st = Wrong(here, "a number", value);
        } else {
          (key == "minimum" ? out.Minimum : out.Maximum) = value.get<double>();
        }
      } else if (key == "minLength" || key == "maxLength") {
        st = Integer(value, here, key == "minLength" ? out.MinLength : out.MaxLength);
      } else if (key == "required") {
        if (!value.is_array()) {
          st = Wrong(here, "an array of strings", value);
        } else {
          for (const auto& name : value) {
            if (!name.is_string()) {
              // The path names the whole list but the kind is that of the bad element: ["a", 5]
              // gives "#/required: expected an array of strings, got a number".
              st = Wrong(here, "an array of strings", name);
              break;
            }
            out.Required.push_back(name.get<std::string>());
          }
        }
      } else if (key == "oneOf") {
        if (!value.is_array()) {
          st = Wrong(here, "an array", value);
        } else {
          for (size_t i = 0; i < value.size() && st; ++i) {
            // Appending before reading keeps positions equal to those in the schema, even for a
            // boolean member that fills in nothing.
            out.OneOf.emplace_back();
            st = Read(value[i], fmt::format("{}/{}", here, i), out.OneOf.back());
          }
        }
      }
      if (!st) return st;
    }
    return base::Ok();
  }

 private:
  // At the root the path is empty, so the text starts with "#:"; deeper nodes give
  // "#/properties/a/title:".
  static base::Status Wrong(const std::string& at, std::string_view want, const json& got) {
    return base::Fail(fmt::format("#{}: expected {}, got {}", at, want, KindOf(got)));
  }
  static base::Status Text(const json& j, const std::string& at, std::string& out) {
    if (!j.is_string()) return Wrong(at, "a string", j);
    out = j.get<std::string>();
    return base::Ok();
  }
  // Accepts whole numbers in either notation, so 5, 5.0 and 1e3 pass and 2.5 does not. The parser
  // stores non-negative integers as unsigned, hence the comparison with INT64_MAX: a larger value
  // is refused here instead of turning negative.
  static base::Status Integer(const json& j, const std::string& at, std::optional<int64_t>& out) {
    if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
      out = j.get<int64_t>();
      return base::Ok();
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      // 9.2e18 lies just below 2^63, about 9.223e18, so the cast cannot overflow, which would be
      // undefined behaviour for a double out of range.
      if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
        return base::Ok();
      }
    }
    return Wrong(at, "an integer", j);
  }
  static base::Status ReadUI(const json& j, const std::string& at, UISchema& out) {
    if (!j.is_object()) return Wrong(at, "an object", j);
    for (const auto& [key, value] : j.items()) {
      if (value.is_null()) continue;
      std::string here = at + "/" + key;
      base::Status st = base::Ok();
      if (key == "ui:label") {
        st = Text(value, here, out.Label);
      } else if (key == "ui:help") {
        st = Text(value, here, out.Help);
      } else if (key == "ui:widget") {
        st = Text(value, here, out.Widget);
      } else if (key == "ui:placeholder") {
        st = Text(value, here, out.Placeholder);
      } else if (key == "ui:order") {
        // Order is a plain integer while Integer fills an optional, so the value passes through a
        // local and Order keeps its 0 on failure.
        std::optional<int64_t> order;
        st = Integer(value, here, order);
        if (order) out.Order = *order;
      }
      if (!st) return st;
    }
    return base::Ok();
  }
};

// Titles, labels and pattern descriptions by field path; a later oneOf member's name replaces an
// earlier one's.
void BuildMaps(const SchemaField& field, const std::string& path, std::map<std::string, std::string>& names,
               std::map<std::string, std::string>& patterns) {
  // The label is written after the title and so replaces it. An empty title or label writes
  // nothing and leaves an earlier name for the same path in place.
  if (!field.Title.empty()) names[path] = field.Title;
  if (!field.UISchema.Label.empty()) names[path] = field.UISchema.Label;
  // A description counts as an explanation of the pattern only when both stand on the same node.
  if (!field.Pattern.empty() && !field.Description.empty()) patterns[path] = field.Description;
  for (const auto& [name, child] : field.Properties) {
    // The root's path is empty and adds no dot, so the paths grow as "network", then
    // "network.port".
    BuildMaps(child, path.empty() ? name : path + "." + name, names, patterns);
  }
  // For a list at "sections" the items are visited as "sections[]", and their title property
  // becomes "sections[].title".
  if (field.Items) BuildMaps(*field.Items, path + "[]", names, patterns);
  // Members describe the same value as the field itself, so they share its path. They come last,
  // and their names replace those found through Properties.
  for (const auto& member : field.OneOf) BuildMaps(member, path, names, patterns);
}

std::string ParseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

base::Result<Validator> NewValidator(std::string_view schema) {
  const platform::jsonschema::Limits limits;
  auto invalid = [](std::string_view why) { return base::Fail(fmt::format("invalid schema: {}", why)); };
  // This has to come before parsing: the nesting limit is what bounds the recursion in Reader,
  // ToValue and BuildMaps.
  if (auto st = platform::jsonschema::CheckShape(schema, limits.max_schema_bytes, limits.max_nesting, "schema");
      !st) {
    return invalid(st.error().Text());
  }
  Validator v;
  try {
    // Parsing reports errors by throwing and Reader by its status; both paths end in the same
    // "invalid schema: " prefix.
    json doc = json::parse(schema);
    Reader reader;
    if (auto st = reader.Read(doc, "", v.root_); !st) return invalid(st.error().Text());
  } catch (const std::exception& e) {
    return invalid(ParseErrorText(e));
  }
  // The view may not outlive this call, so the Validator keeps its own copy of the text for later
  // checks.
  v.schema_ = std::string(schema);
  BuildMaps(v.root_, "", v.field_names_, v.pattern_descriptions_);
  return v;
}

}  // namespace vaxo::jsonschema
