// A JSON Schema (draft-07) validator that reports every violation as a record a program can read: a
// type name, the field path of the offending value, a details map and a sentence.
//
// Field paths are property names from the root joined by dots ("network.port"); an item of a list is
// its list's path followed by the index in brackets ("sections[2].title", "[0]" for an item of a
// root list); a violation of the root value itself has the path "(root)". A missing required property
// is reported at its own path ("config.nodeID"), not at the object that lacks it.
//
// Violation types and their details:
//   "type"                 expected: list of the type names the schema allows
//   "enum"                 allowed: list of the allowed values
//   "const"                allowed: the one allowed value
//   "required"             property: the missing name
//   "minimum", "minimum_exclusive", "maximum", "maximum_exclusive"
//                          minimum / maximum: the limit (float64)
//   "multiple_of"          multiple_of: the divisor (float64)
//   "min_length", "max_length"   min_length / max_length: the limit in characters (float64)
//   "pattern"              pattern: the regular expression
//   "min_items", "max_items", "min_properties", "max_properties"   the same key: the limit (float64)
//   "unique_items"         first, second: indexes of two equal items
//   "contains", "additional_items", "not", "false"   none
//   "additional_properties"   property: the name that is not allowed (path: the object)
//   "dependencies"         property, dependency: names (path: the object)
//   "property_names"       property: the name that breaks the rule (path: the object)
//   "all_of", "any_of", "one_of" (no member matched)   none
//   "number_one_of"        matched: how many members matched (more than one)
//                          The violations of the failing members come first ("any_of" and
//                          "one_of" report those of the member that came closest)
// Numbers taken from the schema or the document appear in the details as float64, texts as strings,
// lists and maps as lists and maps. The formats named by "format" are not checked (draft-07 makes that
// optional). Patterns are RE2 expressions searched anywhere in the text, so every check runs in time
// linear in the input.
//
// Only references inside the schema document are followed: "#", JSON pointers ("#/definitions/a"),
// plain-name anchors declared with "$id": "#name", and those forms after the root's own "$id".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::jsonschema {

// Bounds that keep a hostile schema or document from exhausting memory, stack or time. Going over one
// is an error, never a crash.
struct Limits {
  size_t max_schema_bytes = size_t{1} << 20;
  size_t max_document_bytes = size_t{8} << 20;
  // Nesting of lists and objects in the schema text and in the document.
  int max_nesting = 64;
  // Schemas applied inside each other for one value (references, combinators, sub-schemas).
  int max_schema_chain = 256;
  // Schema applications and item comparisons in one validation.
  uint64_t max_steps = 4'000'000;
};

// Checks a JSON text's size and the nesting of its lists and objects without parsing it (brackets
// inside strings do not count), so that a text that would overflow a recursive reader never reaches
// one. Fails with "<what> is larger than N bytes" or "<what> is nested deeper than N levels".
base::Status CheckShape(std::string_view text, size_t max_bytes, int max_nesting, std::string_view what);

struct Violation {
  std::string type;
  std::string field;
  base::ValueMap details;
  std::string description;
};

// A compiled schema. Immutable once compiled: copies share it, and any number of threads may call
// Validate at the same time.
class Schema {
 public:
  // Parses and compiles `schema_json`. Fails when it is not JSON, breaks the limits, uses a keyword
  // with a value of the wrong form, holds a pattern RE2 cannot compile, or refers to something that is
  // not in the document; the error text names the place ("minLength at #/properties/name: ...").
  static base::Result<Schema> Compile(std::string_view schema_json, const Limits& limits = {});

  // Checks `document_json` and returns every violation, in evaluation order: keywords of a schema in a
  // fixed order (reference, type, enum, const, numbers, texts, lists, objects, conditionals,
  // combinators), properties in the schema's order, items and other members in document order. An
  // empty list means the document is valid. Fails (no violations returned) when the document is not
  // JSON or breaks the limits.
  base::Result<std::vector<Violation>> Validate(std::string_view document_json) const;

  struct Impl;

 private:
  explicit Schema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vaxo::platform::jsonschema
