// Checks a JSON document against a JSON schema (draft-07) and turns every violation into one sentence a
// user can read, naming fields by the schema's own titles and "ui:schema" labels.
//
// The checking is done by platform/jsonschema; this package reads the schema a second time into a small
// model of its own (SchemaField) to find display names and pattern descriptions. Nothing is cached: a
// Validator is built for each call of Validate.
//
// Field paths are property names from the root joined by dots ("network.port"); "[]" after a path
// stands for the items of a list ("sections[].title"); the validator reports a list item with its index
// ("sections[2].title") and the root value as "(root)".
//
// Everything here is safe to use from any number of threads; a Validator is immutable once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/jsonschema/jsonschema.h"

namespace vaxo::jsonschema {

// Hints of the web interface's form builder ("ui:schema"); only Label is used here.
struct UISchema {
  std::string Label;        // "ui:label"
  std::string Help;         // "ui:help"
  std::string Widget;       // "ui:widget"
  std::string Placeholder;  // "ui:placeholder"
  int64_t Order = 0;        // "ui:order"
};

// This package's reading of one schema node. Every field is optional; keys the model has no field for
// are skipped. Type holds the type when the schema names one type, and stays empty for a list of types.
struct SchemaField {
  std::string Type;                                    // "type"
  std::string Title;                                   // "title"
  std::string Description;                             // "description"
  std::map<std::string, SchemaField> Properties;       // "properties"
  std::shared_ptr<SchemaField> Items;                  // "items" (one schema for all items), or null
  ::vaxo::jsonschema::UISchema UISchema;               // "ui:schema"
  std::string Pattern;                                 // "pattern"
  platform::base::ValueList Enum;                      // "enum"
  std::optional<double> Minimum, Maximum;              // "minimum", "maximum"
  std::optional<int64_t> MinLength, MaxLength;         // "minLength", "maxLength"
  std::vector<std::string> Required;                   // "required"
  std::vector<SchemaField> OneOf;                      // "oneOf"
};

class Validator {
 public:
  const SchemaField& Root() const { return root_; }
  // Field path -> display name, and field path -> pattern description, as built from the schema.
  const std::map<std::string, std::string>& FieldNames() const { return field_names_; }
  const std::map<std::string, std::string>& PatternDescriptions() const { return pattern_descriptions_; }

  // The name a sentence uses for a reported path: empty for "(root)"; the title or label of the path
  // (list indexes read as "[]"); else the last part of the path with underscores as blanks and each
  // word capitalised ("max_retry_count" -> "Max Retry Count").
  std::string DisplayName(std::string_view path) const;

  // What a "pattern" sentence says about the path: the schema's description of that pattern, else a
  // phrase guessed from the path ("must be a valid email address", ... "has invalid format").
  std::string PatternDescription(std::string_view path) const;

  // The sentence for one violation, or "" for the kinds that only summarise others (all_of, any_of,
  // one_of, number_one_of).
  std::string Sentence(const platform::jsonschema::Violation& violation) const;

  // Checks `document` against the schema. Ok when it is valid. Otherwise the error's text is
  // "validation failed: <reason>" when the check cannot run (the schema cannot be compiled, the
  // document is not JSON, a limit is exceeded), else the sentences of the violations in the validator's
  // order, empty ones left out, joined by "\n" (an empty text when every sentence was empty).
  platform::base::Status Validate(std::string_view document) const;

 private:
  friend platform::base::Result<Validator> NewValidator(std::string_view schema);
  Validator() = default;

  std::string schema_;  // the schema bytes, compiled by the platform validator for each check
  SchemaField root_;
  std::map<std::string, std::string> field_names_;
  std::map<std::string, std::string> pattern_descriptions_;
};

// Reads `schema` into the model and builds both maps. Fails with "invalid schema: <reason>" when the
// schema is not JSON, is larger or deeper than the platform validator's limits, or gives one of the
// model's keys a value of the wrong kind (a "title" that is a number, say).
platform::base::Result<Validator> NewValidator(std::string_view schema);

// Checks `document` against `schema`: Ok when valid; otherwise an error whose text is
// "schema error: invalid schema: <reason>" when the schema cannot be read, or as Validator::Validate.
platform::base::Status Validate(std::string_view schema, std::string_view document);

}  // namespace vaxo::jsonschema
