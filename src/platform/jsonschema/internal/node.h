// Private to platform/jsonschema: the compiled form of a schema, shared by the compiler and the
// evaluator.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/jsonschema/jsonschema.h"

namespace vaxo::platform::jsonschema::internal {

// The JSON types a "type" keyword can name, as bits.
enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kInteger = 32,
  kString = 64,
};

struct Pattern {
  std::string text;
  std::unique_ptr<RE2> re;
};

// One schema after compilation. Sub-schemas are pointers into the owning Impl's node list; a reference
// is resolved to the node it names once the whole document is compiled.
struct Node {
  std::string location;  // JSON pointer of the node in the schema document, for messages

  std::optional<bool> always;  // a boolean schema: true accepts, false refuses everything

  const Node* ref = nullptr;  // "$ref": when set, every other keyword is ignored
  std::string ref_text;

  uint8_t types = 0;
  std::vector<std::string> type_names;  // as written, for the "expected" detail

  std::optional<nlohmann::json> enum_values;  // an array
  std::optional<nlohmann::json> const_value;

  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  std::optional<nlohmann::json> minimum_json, maximum_json, exclusive_minimum_json, exclusive_maximum_json,
      multiple_of_json;  // the limits as written, for the descriptions

  std::optional<uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;

  const Node* items = nullptr;          // one schema for every item
  std::vector<const Node*> item_tuple;  // "items" as a list: one schema per position
  bool items_is_tuple = false;
  const Node* additional_items = nullptr;
  std::optional<uint64_t> min_items, max_items;
  bool unique_items = false;
  const Node* contains = nullptr;

  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;  // in the schema's order
  std::set<std::string, std::less<>> declared;                    // the names in `properties`
  std::vector<std::pair<Pattern, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  std::optional<uint64_t> min_properties, max_properties;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependency_lists;
  std::vector<std::pair<std::string, const Node*>> dependency_schemas;
  const Node* property_names = nullptr;

  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
};

}  // namespace vaxo::platform::jsonschema::internal

namespace vaxo::platform::jsonschema {

struct Schema::Impl {
  Limits limits;
  std::vector<std::unique_ptr<internal::Node>> nodes;  // nodes[0] is the root
  const internal::Node* root = nullptr;
};

}  // namespace vaxo::platform::jsonschema

namespace vaxo::platform::jsonschema::internal {

// Parses `text` as JSON after checking its size and nesting against the limits (the check runs
// before the parser, so a deeply nested text never reaches any recursive code). `what` names the text
// in the error ("schema", "document").
base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, size_t max_bytes, int max_nesting,
                                                  std::string_view what);
base::Result<nlohmann::json> Parse(std::string_view text, size_t max_bytes, int max_nesting,
                                   std::string_view what);

// The JSON value as a dynamic value for the details map; numbers become float64.
base::Value ToValue(const nlohmann::json& j);

}  // namespace vaxo::platform::jsonschema::internal
