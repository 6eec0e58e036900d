/*
 * Exercises the schema validator through its public entry points: a schema text is compiled, the
 * result validates a document text, and the violations or the error text are compared with what is
 * expected. Most cases are rows in a table, which a small helper turns into short "type field"
 * strings so that order, type and path are checked together. Separate tests look at what those
 * strings leave out: the details maps, the errors for unusable schemas, and the limits on size,
 * nesting, reference loops and steps. Every test builds its own schemas and shares no state with
 * the others.
 */
#include "platform/jsonschema/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaxo::platform::jsonschema {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each violation as "type field", in the order reported.
std::vector<std::string> Check(const std::string& schema, const std::string& document) {
  // A failed compile or validation comes back as a single list entry holding the error text. A
  // table case that hits one therefore fails with the reason in its mismatch message, and the loop
  // goes on to the next case.
  auto compiled = Schema::Compile(schema);
  if (!compiled) return {"compile failed: " + compiled.error().Text()};
  auto violations = compiled->Validate(document);
  if (!violations) return {"validate failed: " + violations.error().Text()};
  std::vector<std::string> out;
  // Details and description are dropped here, so table cases cannot notice a change in them. A
  // min_length violation at "a" becomes "min_length a".
  for (const auto& v : *violations) out.push_back(v.type + " " + v.field);
  return out;
}

// One row of the table: validating the document against the schema must give exactly the strings
// in `want`.
struct Case {
  const char* name;
  const char* schema;
  const char* document;
  // Empty means the document must be accepted; an error in compiling or validating still fails
  // such a case, because it yields one string.
  std::vector<std::string> want;
};

TEST(SchemaTest, ReportsEachKeywordWithTypeAndPath) {
  // Some rows turn on a number. 9007199254740993 is 2^53+1 and rounds to 2^53 as a double, which
  // would equal the maximum and pass, so the row needs an integer comparison. In doubles 0.3/0.1
  // gives 2.9999999999999996, so a bare test for a whole quotient would refuse it. "äöü" is three
  // characters but six bytes in UTF-8. In "oneOf none" the first member lacks two names and the
  // second one, so the second is closest and "required c" is reported.
  const Case cases[] = {
      {"valid", R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x","b":1})", {}},
      {"root type", R"({"type":"object"})", "[]", {"type (root)"}},
      {"integer takes 5.0", R"({"type":"integer"})", "5.0", {}},
      {"integer refuses 5.5", R"({"type":"integer"})", "5.5", {"type (root)"}},
      {"type list", R"({"type":["string","null"]})", "null", {}},
      {"required at root is at the property", R"({"required":["name","id"]})", R"({"id":1})", {"required name"}},
      {"required nested",
       R"({"properties":{"config":{"required":["nodeID"]}}})", R"({"config":{}})", {"required config.nodeID"}},
      {"enum", R"({"enum":["a",1,null]})", R"("b")", {"enum (root)"}},
      {"enum compares numbers by value", R"({"enum":[1]})", "1.0", {}},
      {"const", R"({"const":{"a":[1]}})", R"({"a":[2]})", {"const (root)"}},
      {"numeric limits",
       R"({"properties":{"a":{"minimum":0},"b":{"exclusiveMinimum":0},"c":{"maximum":10},"d":{"exclusiveMaximum":10}}})",
       R"({"a":-1,"b":0,"c":10.5,"d":10})",
       {"minimum a", "minimum_exclusive b", "maximum c", "maximum_exclusive d"}},
      {"limits hold at the edge", R"({"minimum":0,"maximum":10})", "10", {}},
      {"integers compare exactly beyond 2^53", R"({"maximum":9007199254740992})", "9007199254740993",
       {"maximum (root)"}},
      {"multipleOf float", R"({"multipleOf":0.1})", "0.3", {}},
      {"multipleOf integer", R"({"multipleOf":3})", "7", {"multiple_of (root)"}},
      {"length counts characters, not bytes", R"({"maxLength":3,"minLength":3})", R"("äöü")", {}},
      {"lengths", R"({"properties":{"a":{"minLength":2},"b":{"maxLength":2}}})", R"({"a":"x","b":"xyz"})",
       {"min_length a", "max_length b"}},
      {"pattern searches anywhere", R"({"pattern":"b"})", R"("abc")", {}},
      {"pattern anchors", R"({"pattern":"^[a-z]+$"})", R"("ab1")", {"pattern (root)"}},
      {"patterns written for JavaScript", R"({"pattern":"^https?:\\/\\/[\\w\\-.]+$"})", R"("https://a-b.c")", {}},
      {"item paths", R"({"properties":{"list":{"items":{"maxLength":1}}}})", R"({"list":["a","bb"]})",
       {"max_length list[1]"}},
      {"root list items", R"({"items":{"properties":{"a":{"type":"string"}}}})", R"([{"a":"x"},{"a":1}])",
       {"type [1].a"}},
      {"tuple and additionalItems", R"({"items":[{"type":"string"}],"additionalItems":false})", R"([1,2])",
       {"type [0]", "additional_items (root)"}},
      {"item counts", R"({"properties":{"a":{"minItems":2},"b":{"maxItems":1}}})", R"({"a":[1],"b":[1,2]})",
       {"min_items a", "max_items b"}},
      {"uniqueItems by value", R"({"uniqueItems":true})", R"([1,{"a":2},1.0])", {"unique_items (root)"}},
      {"contains", R"({"contains":{"const":3}})", R"([1,2])", {"contains (root)"}},
      {"additionalProperties false",
       R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})",
       {"additional_properties (root)"}},
      {"additionalProperties schema",
       R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", R"({"a":1,"b":2})", {"type b"}},
      {"patternProperties",
       R"({"patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false})", R"({"x_a":"s","y":1})",
       {"type x_a", "additional_properties (root)"}},
      {"property counts", R"({"minProperties":2})", R"({"a":1})", {"min_properties (root)"}},
      {"dependencies", R"({"dependencies":{"a":["b"],"c":{"required":["d"]}}})", R"({"a":1,"c":2})",
       {"dependencies (root)", "required d"}},
      {"propertyNames", R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", {"property_names (root)"}},
      {"if then", R"({"if":{"properties":{"f":{"const":"csv"}}},"then":{"required":["csv"]},"else":{"required":["html"]}})",
       R"({"f":"csv"})", {"required csv"}},
      {"if else", R"({"if":{"properties":{"f":{"const":"csv"}}},"then":{"required":["csv"]},"else":{"required":["html"]}})",
       R"({"f":"pdf"})", {"required html"}},
      {"allOf keeps every failure", R"({"allOf":[{"minimum":5},{"maximum":1}]})", "3",
       {"minimum (root)", "maximum (root)", "all_of (root)"}},
      {"anyOf explains with the closest member",
       R"({"anyOf":[{"type":"string","minLength":9},{"type":"integer"}]})", "true",
       {"type (root)", "any_of (root)"}},
      {"oneOf none", R"({"oneOf":[{"required":["a","b"]},{"required":["c"]}]})", "{}", {"required c", "one_of (root)"}},
      {"oneOf two", R"({"oneOf":[{"minimum":1},{"maximum":5}]})", "3", {"number_one_of (root)"}},
      {"oneOf exactly one", R"({"oneOf":[{"minimum":1},{"maximum":0}]})", "3", {}},
      {"not", R"({"not":{"type":"string"}})", R"("x")", {"not (root)"}},
      {"false schema", R"({"properties":{"x":false}})", R"({"x":1})", {"false x"}},
      {"ref to definitions",
       R"({"definitions":{"port":{"type":"integer","maximum":65535}},"properties":{"p":{"$ref":"#/definitions/port"}}})",
       R"({"p":70000})", {"maximum p"}},
      {"ref siblings are ignored", R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", R"("abc")", {}},
      {"recursive ref",
       R"({"properties":{"name":{"type":"string"},"children":{"items":{"$ref":"#"}}}})",
       R"({"children":[{"name":"a"},{"children":[{"name":2}]}]})", {"type children[1].children[0].name"}},
      {"anchor ref", R"({"definitions":{"a":{"$id":"#small","maximum":1}},"items":{"$ref":"#small"}})", "[0,2]",
       {"maximum [1]"}},
      {"escaped pointer", R"({"definitions":{"a/b":{"type":"null"}},"$ref":"#/definitions/a~1b"})", "1",
       {"type (root)"}},
      {"ref after the root id",
       R"({"$id":"http://example.com/s.json","definitions":{"a":{"type":"null"}},"$ref":"http://example.com/s.json#/definitions/a"})",
       "1", {"type (root)"}},
      {"properties in schema order",
       R"({"properties":{"z":{"type":"string"},"a":{"type":"string"}}})", R"({"a":1,"z":2})", {"type z", "type a"}},
      {"default and format are annotations", R"({"type":"string","format":"email","default":"x"})", R"("not mail")", {}},
  };
  for (const auto& c : cases) {
    // The match covers order and length as well as content, so an extra violation or a swapped
    // pair fails the case. The name is printed because the rows share this one line.
    EXPECT_THAT(Check(c.schema, c.document), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(SchemaTest, DetailsCarryTheLimits) {
  // Each keyword here is broken exactly once: 1 is neither string nor null, 0 is below 1, 100 is
  // not below the exclusive limit 100, and "ab" is both shorter than 3 and without a leading x.
  auto schema = Schema::Compile(R"({"properties":{
      "t":{"type":["string","null"]}, "e":{"enum":["a",2]}, "c":{"const":"VAXO"},
      "lo":{"minimum":1}, "hi":{"exclusiveMaximum":100}, "s":{"minLength":3,"pattern":"^x"}}})");
  ASSERT_TRUE(schema) << schema.error().Text();
  auto violations = schema->Validate(R"({"t":1,"e":"b","c":"X","lo":0,"hi":100,"s":"ab"})");
  ASSERT_TRUE(violations);
  std::map<std::string, base::ValueMap> by_type;
  // Keyed by type, so a second violation of the same type would overwrite the first. The document
  // must break each keyword only once for these checks to mean anything.
  for (const auto& v : *violations) by_type[v.type] = v.details;
  EXPECT_EQ(by_type["type"]["expected"], base::Value(base::ValueList{"string", "null"}));
  // The schema's integer 2 is expected as the double 2.0, since numbers in details are float64.
  EXPECT_EQ(by_type["enum"]["allowed"], base::Value(base::ValueList{"a", 2.0}));
  EXPECT_EQ(by_type["const"]["allowed"], base::Value("VAXO"));
  EXPECT_EQ(by_type["minimum"]["minimum"], base::Value(1.0));
  // The exclusive form has its own type name but keeps the plain key "maximum" for the limit.
  EXPECT_EQ(by_type["maximum_exclusive"]["maximum"], base::Value(100.0));
  EXPECT_EQ(by_type["min_length"]["min_length"], base::Value(3.0));
  EXPECT_EQ(by_type["pattern"]["pattern"], base::Value("^x"));
  // Guards against extra violation types. It cannot reveal a missing one, because looking up an
  // absent type above inserts an empty entry that counts too; the comparisons above catch that.
  EXPECT_EQ(by_type.size(), 7u);
}

TEST(SchemaTest, RefusesSchemasItCannotUse) {
  // Pairs of a schema and a fragment its error must contain. Fragments that name a place, such as
  // "minLength at #/properties/a", also fix how the keyword and its location are reported. The
  // lookahead in "^(?=a)" is syntax RE2 does not support.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "schema is not JSON"},
      {"[1]", "schema at # must be an object or a boolean"},
      {R"({"type":"text"})", "type at #: unknown type \"text\""},
      {R"({"properties":{"a":{"minLength":-1}}})", "minLength at #/properties/a: must be a non-negative integer"},
      {R"({"maximum":"10"})", "maximum at #: must be a number"},
      {R"({"required":"a"})", "required at #: must be an array of strings"},
      {R"({"oneOf":[]})", "oneOf at #: must be a non-empty array"},
      {R"({"multipleOf":0})", "multipleOf at #: must be above 0"},
      {"{\"pattern\":\"^(?=a)\"}", "pattern at #: invalid regular expression"},
      {R"({"items":{"$ref":"#/definitions/missing"}})", "$ref at #/items: nothing in the schema at"},
      {R"({"$ref":"other.json#/a"})", "cannot follow a reference outside the schema"},
      {R"({"$ref":"#nowhere"})", "no schema declares the anchor"},
  };
  for (const auto& [schema, want] : cases) {
    auto compiled = Schema::Compile(schema);
    // Must stop the test rather than just record a failure, since the next line reads the error,
    // which exists only when compiling failed. The rows after a failing one are then not run.
    ASSERT_FALSE(compiled) << schema;
    EXPECT_THAT(compiled.error().Text(), HasSubstr(want)) << schema;
  }
}

TEST(SchemaTest, LimitsRefuseHostileInput) {
  Limits limits;
  limits.max_nesting = 8;
  limits.max_schema_bytes = 200;
  limits.max_document_bytes = 100;
  // Nine levels, one more than allowed, in only 18 bytes, so the size limits cannot be what
  // refuses it.
  std::string deep = std::string(9, '[') + std::string(9, ']');
  EXPECT_THAT(Schema::Compile(deep, limits).error().Text(), HasSubstr("nested deeper than 8 levels"));
  // Brackets inside strings do not count.
  EXPECT_TRUE(Schema::Compile(R"({"description":"[[[[[[[[[[[[\"["})", limits));
  // 201 spaces are not JSON either, so getting the size message shows that the size is checked
  // before parsing.
  EXPECT_THAT(Schema::Compile(std::string(201, ' '), limits).error().Text(), HasSubstr("larger than 200 bytes"));

  // The empty schema accepts any value, so the failures below come from the document text alone.
  // Validate takes no limits; it applies those given here.
  auto schema = Schema::Compile("{}", limits);
  ASSERT_TRUE(schema);
  EXPECT_THAT(schema->Validate(deep).error().Text(), StartsWith("document is nested deeper"));
  EXPECT_THAT(schema->Validate(std::string(101, ' ')).error().Text(), HasSubstr("larger than 100 bytes"));
  // Empty text passes the size and nesting checks and is refused by the parser.
  EXPECT_THAT(schema->Validate("").error().Text(), StartsWith("document is not JSON: "));
  EXPECT_THAT(schema->Validate("{\"a\":}").error().Text(), HasSubstr("syntax error"));

  // A reference that leads back to itself without descending into the document.
  auto loop = Schema::Compile(R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
                                  "$ref":"#/definitions/a"})");
  // Compiling must succeed, because both references name definitions that exist. The loop shows up
  // only when the schema is applied to a value.
  ASSERT_TRUE(loop);
  EXPECT_THAT(loop->Validate("1").error().Text(), HasSubstr("a reference loop"));

  // Nested anyOf over references doubles the work at every level; the step budget stops it.
  std::string defs;
  // Each of d0 to d39 names the next definition twice, giving 2^40 paths to d40 from a text that
  // grows only linearly. The schemas nest about 80 deep, below the default chain limit of 256, so
  // the step budget is what ends the run.
  for (int i = 0; i < 40; ++i) {
    defs += "\"d" + std::to_string(i) + "\":{\"anyOf\":[{\"$ref\":\"#/definitions/d" + std::to_string(i + 1) +
            "\"},{\"$ref\":\"#/definitions/d" + std::to_string(i + 1) + "\"}]},";
  }
  // Ends the list without a trailing comma and gives d39 its target. The document 1 is not a
  // string, so every path fails and no anyOf can stop after its first member.
  defs += "\"d40\":{\"type\":\"string\"}";
  Limits budget;
  // Far below the default of 4,000,000, so the run ends sooner; the number also appears in the
  // expected error text.
  budget.max_steps = 100'000;
  auto blowup = Schema::Compile("{\"definitions\":{" + defs + "},\"$ref\":\"#/definitions/d0\"}", budget);
  ASSERT_TRUE(blowup) << blowup.error().Text();
  EXPECT_THAT(blowup->Validate("1").error().Text(), HasSubstr("more than 100000 steps"));
}

}  // namespace
}  // namespace vaxo::platform::jsonschema
