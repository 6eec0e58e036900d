/*
 * Tests the path from schema text and document text to the sentences a user reads. Most cases go
 * through the free function Validate, either with schema files loaded by Fixture and run by
 * RunFixture, or with small schemas written in the table and passed to Report. SentenceTest skips
 * the checking and hands made-up violations straight to a Validator, to reach detail values a real
 * check may not produce. The last test walks the source tree and feeds the schema files it finds
 * to NewValidator.
 */
#include "jsonschema/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vaxo::jsonschema {
namespace {

namespace base = platform::base;
using ::testing::StartsWith;

// The path is built from __FILE__, so the result does not depend on the working directory, but the
// sources must still be where they were compiled. A file that cannot be opened gives an empty
// string, which RunFixture turns into a failure.
std::string Fixture(const std::string& name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "" for a valid document, else the error's text: the report or the failure.
std::string Report(const std::string& schema, const std::string& document) {
  // An invalid document whose sentences are all empty also gives "", so this text alone cannot
  // prove a document valid. Tests that care about the difference look at the status as well.
  auto st = Validate(schema, document);
  return st ? "" : st.error().Text();
}

// An empty want means the document must be valid. The members are plain pointers, so a document
// built at run time must live until RunFixture returns.
struct Case {
  const char* name;
  const char* document;
  const char* want;  // the sentences, one per line
};

void RunFixture(const char* fixture, std::initializer_list<Case> cases) {
  std::string schema = Fixture(fixture);
  // Stops at once with the fixture's name, where an unreadable file would otherwise fail every
  // case with a parse error. ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_FALSE(schema.empty()) << fixture;
  for (const auto& c : cases) {
    auto st = Validate(schema, c.document);
    // The status is checked apart from the text because a failure can have an empty text, which
    // the comparison below would take for a valid document.
    EXPECT_EQ(st.has_value(), std::string(c.want).empty()) << c.name;
    EXPECT_EQ(Report(schema, c.document), c.want) << c.name;
  }
}

TEST(ValidateTest, DeviceRecords) {
  // One character more than the 128 the schema allows, so the length rule is broken by the
  // smallest possible margin.
  const std::string long_id(129, 'a');
  // Breaks three rules in one document, to show that all are reported and in which order: the long
  // ID, a string where a boolean belongs, and 90000 against a maximum of 86400.
  const std::string several = R"({"deviceId":")" + long_id + R"(","isEnabled":"yes","timeout":90000})";
  // A single value can give two sentences: -1.5 is neither an integer nor at least 0. A wrong root
  // value has an empty display name, which is why its expected sentence starts with a blank.
  RunFixture("device.schema.json",
             {
                 {"valid, other keys allowed",
                  R"({"deviceId":"boiler1","timeout":30,"metrics":{"temp":{"type":"number","precision":2}},"x":1})", ""},
                 {"several in schema order", several.c_str(),
                  "Device ID must not exceed 128 characters\n"
                  "Enabled must be of type: boolean\n"
                  "Timeout must not exceed 86400"},
                 {"one value, two rules", R"({"timeout":-1.5})",
                  "Timeout must be of type: integer\nTimeout must be at least 0"},
                 {"metric members fall back to their key",
                  R"({"metrics":{"t_1":{"type":"float","precision":5}}})",
                  "Type must be one of: number, bool, string, latlon\nPrecision must not exceed 4"},
                 {"the root has no name", "[]", " must be of type: object"},
             });
}

TEST(ValidateTest, Transforms) {
  // When no form of the schema fits, the expected sentences come from one form and not from all of
  // them. A compute record with precision 11 is told about the limit of 10, and the unknown type
  // "bogus" is explained by what the compute form wants.
  RunFixture(
      "transform.schema.json",
      {
          {"compute without node",
           R"({"transformType":"compute","config":{"name":"F conv","description":"d","expression":"metric('a','b')*2","metric":"temp_f"}})",
           "Node ID is required"},
          {"valid alarm",
           R"({"transformType":"alarm","config":{"name":"Hot","description":"d","condition":"x > 1","severity":"major",
               "message":"too hot","nodeID":"n1","metric":"alarm.hot","notifyList":["ops@example.com"]}})",
           ""},
          {"closest form explains",
           R"({"transformType":"compute","config":{"name":"F/conv","description":"d","expression":"1","nodeID":"n","metric":"m","precision":11}})",
           "Transform Name has invalid format (valid format: ^[a-zA-Z0-9_\\- ]+$)\nPrecision must not exceed 10"},
          {"unknown type",
           R"({"transformType":"bogus","config":{}})",
           "Transform Type must be compute\nTransform Name is required\nDescription is required\n"
           "Computation Expression is required\nNode ID is required\nMetric Name is required"},
      });
}

TEST(ValidateTest, Reports) {
  // The leading steps climb from testdata to the directory above src, so the schema tested is the
  // one under web and not a copy. List items are reported with an index, such as
  // csvReports[0].metrics[1], and get their titles through the same path with "[]" in place of
  // each index.
  RunFixture(
      "../../../web/static/schemas/report.schema.json",  // the report action's, and the web UI's form
      {
          {"csv needs its reports", R"({"name":"Daily","format":"csv","emailRecipients":[]})", "CSV Reports is required"},
          {"validator order",
           R"({"name":"Daily!","format":"html","emailRecipients":["a@x","a@x"],"logoUrl":"ftp://x/logo.gif"})",
           "Report Name has invalid format (valid format: ^[a-zA-Z0-9_\\s-]+$)\n"
           "Email Recipients: Array items must be unique (items 0 and 1 are equal)\n"
           "Logo URL must be a valid URL (valid format: ^(/|https?://)[a-zA-Z0-9_/.-]+\\.(png|jpg|jpeg|svg)$)\n"
           "HTML File Name is required\nReport Title is required\nReport Sections is required"},
          {"list items are named by their titles",
           R"({"name":"R","format":"csv","emailRecipients":[],
               "csvReports":[{"csvFileName":"a.csv","metrics":[{"nodeId":"-bad","metricName":"t"},{"metricName":"1x"}]}]})",
           "Node ID has invalid format (valid format: ^[a-zA-Z0-9][a-zA-Z0-9_.:-]*$)\n"
           "Node ID is required\n"
           "Metric Name has invalid format (valid format: ^[a-zA-Z][a-zA-Z0-9_.:]*$)"},
          {"section rules by type",
           R"({"name":"R","format":"html","emailRecipients":[],"htmlFileName":"r.html","reportTitle":"T",
               "sections":[{"sectionType":"chart","sectionTitle":"T","chartHeight":100}]})",
           "Chart Height must be at least 200\nChart Type is required\nTime Range Type is required\n"
           "Aggregation Window is required\nChart Metrics is required"},
      });
}

TEST(ValidateTest, NamesAndPatternDescriptions) {
  // Each case isolates one naming rule. The fallback name splits at underscores only, so
  // max_retry_count becomes "Max Retry Count" while phoneNumber becomes "PhoneNumber". Large
  // limits are expected in short exponent form, 1000000 as 1e+06.
  struct {
    const char* name;
    const char* schema;
    const char* document;
    const char* want;
  } cases[] = {
      {"required at the root under its own name",
       R"({"required":["max_retry_count","name"],"properties":{"name":{"title":"Report Name"}}})", "{}",
       "Max Retry Count is required\nReport Name is required"},
      {"no title: key in title case", R"({"properties":{"max_retry_count":{"maximum":5}}})",
       R"({"max_retry_count":6})", "Max Retry Count must not exceed 5"},
      {"label wins over title",
       R"({"properties":{"port":{"title":"Port","ui:schema":{"ui:label":"TCP Port"},"maximum":65535}}})",
       R"({"port":70000})", "TCP Port must not exceed 65535"},
      {"later oneOf member names the path",
       R"({"oneOf":[{"properties":{"a":{"title":"First","type":"string"}}},{"properties":{"a":{"title":"Second","type":"string"}}}]})",
       R"({"a":1})", "Second must be of type: string"},
      {"pattern described by the schema",
       R"({"properties":{"code":{"pattern":"^[A-Z]{3}$","description":"must be three capital letters"}}})",
       R"({"code":"ab"})", "Code must be three capital letters (valid format: ^[A-Z]{3}$)"},
      {"pattern descriptions guessed from the path",
       R"({"properties":{"contact_email":{"pattern":"@"},"phoneNumber":{"pattern":"^[0-9]+$"},
           "homepageURL":{"pattern":"^https://"},"birth_date":{"pattern":"^[0-9-]+$"},"zip":{"pattern":"^[0-9]+$"}}})",
       R"({"contact_email":"x","phoneNumber":"x","homepageURL":"x","birth_date":"x","zip":"x"})",
       "Contact Email must be a valid email address (valid format: @)\n"
       "PhoneNumber must be a valid phone number (valid format: ^[0-9]+$)\n"
       "HomepageURL must be a valid URL (valid format: ^https://)\n"
       "Birth Date must be a valid date (valid format: ^[0-9-]+$)\n"
       "Zip has invalid format (valid format: ^[0-9]+$)"},
      {"numbers in the default text form", R"({"properties":{"big":{"maximum":1000000},"c":{"const":2500000}}})",
       R"({"big":2000000,"c":1})", "Big must not exceed 1e+06\nC must be 2.5e+06"},
      {"other kinds: name and description", R"({"properties":{"list":{"title":"Hosts","minItems":2}}})",
       R"({"list":[]})", "Hosts: Array must have at least 2 items"},
      {"only summaries: invalid with an empty text", R"({"oneOf":[{"minimum":1},{"maximum":5}]})", "3", ""},
      {"draft-07 forms the model has no room for",
       R"({"properties":{"a":{"title":"A","type":["string","null"]},"b":false,"c":{"items":[{"type":"string"}]}}})",
       R"({"a":1,"c":["x"]})", "A must be of type: string or null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Report(c.schema, c.document), c.want) << c.name;
  }
  // The summary-only report is still a failure.
  EXPECT_FALSE(Validate(R"({"oneOf":[{"minimum":1},{"maximum":5}]})", "3"));
}

// The prefix tells which stage failed: "schema error" when NewValidator refuses the schema,
// "validation failed" when the schema was read but the check could not run. StartsWith is used
// where the rest of the text comes from the parser or the platform validator.
TEST(ValidateTest, FailureTexts) {
  EXPECT_THAT(Report("{", "{}"), StartsWith("schema error: invalid schema: parse error at line 1"));
  EXPECT_EQ(Report(R"({"properties":{"a":{"title":5}}})", "{}"),
            "schema error: invalid schema: #/properties/a/title: expected a string, got a number");
  std::string deep = R"({"enum":)";
  // The brackets are balanced, so the text is well-formed JSON and depth is the only reason to
  // refuse it.
  deep.append(100, '[').append(100, ']').append("}");
  EXPECT_THAT(Report(deep, "1"),
              StartsWith("schema error: invalid schema: schema is nested deeper than"));
  EXPECT_THAT(Report("{}", "{\"a\":"), StartsWith("validation failed: document is not JSON: "));
  EXPECT_THAT(Report("{}", ""), StartsWith("validation failed: document is not JSON: "));
  // The delimiter j is needed because the pattern contains )" and would end a plain raw string.
  // The model stores a pattern as text without compiling it, so a bad expression shows up only
  // when a document is checked.
  EXPECT_THAT(Report(R"j({"properties":{"a":{"pattern":"(?=x)"}}})j", "{}"),
              StartsWith("validation failed: pattern at #/properties/a: invalid regular expression"));
  // The model has no field for maxItems and skips it, so NewValidator succeeds and the wrong kind
  // of value is found by the platform validator.
  EXPECT_THAT(Report(R"({"maxItems":"3"})", "[]"), StartsWith("validation failed: maxItems at #: "));
}

TEST(SentenceTest, EveryKindOfViolation) {
  // Only the title matters here: it gives the path "port" the name that the sentences start with.
  auto validator = NewValidator(R"({"properties":{"port":{"title":"Port"}}})");
  ASSERT_TRUE(validator);
  using V = base::Value;
  struct {
    const char* type;
    // The kind of each value matters, not just its number. A maximum held as the double 2.5e6 is
    // quoted in the sentence, while the int64_t 7 is not and gives "Port is too high". In the same
    // way "allowed" must be a list to be spelled out.
    base::ValueMap details;
    const char* want;
  } cases[] = {
      {"enum", {{"allowed", V(base::ValueList{1.0, "a", V(), true})}}, "Port must be one of: 1, a, <nil>, true"},
      {"enum", {{"allowed", V("a")}}, "Port has invalid value"},
      {"type", {{"expected", V(base::ValueList{"integer"})}}, "Port must be of type: integer"},
      {"type", {}, "Port has invalid type"},
      {"const", {{"allowed", V(base::ValueList{"a", 1.5})}}, "Port must be [a 1.5]"},
      {"maximum_exclusive", {{"maximum", V(2.5e6)}}, "Port must not exceed 2.5e+06"},
      {"maximum", {{"maximum", V(int64_t{7})}}, "Port is too high"},
      {"minimum_exclusive", {{"minimum", V(0.5)}}, "Port must be at least 0.5"},
      {"minimum", {}, "Port is too low"},
      {"max_length", {{"max_length", V(3.0)}}, "Port must not exceed 3 characters"},
      {"max_length", {{"max_length", V(int64_t{3})}}, "Port is too long"},
      {"min_length", {{"min_length", V(1.0)}}, "Port must be at least 1 characters"},
      {"min_length", {}, "Port is too short"},
      {"required", {{"property", V("port")}}, "Port is required"},
      {"pattern", {{"pattern", V("^[0-9]+$")}}, "Port has invalid format (valid format: ^[0-9]+$)"},
      {"all_of", {}, ""},
      {"any_of", {}, ""},
      {"one_of", {}, ""},
      {"number_one_of", {}, ""},
      {"unique_items", {}, "Port: the description"},
  };
  for (const auto& c : cases) {
    // The description reaches the sentence only in the unique_items case, which has no wording of
    // its own; for the other kinds it must not appear.
    platform::jsonschema::Violation v{c.type, "port", c.details, "the description"};
    EXPECT_EQ(validator->Sentence(v), c.want) << c.type;
  }
}

}  // namespace
}  // namespace vaxo::jsonschema

namespace vaxo::jsonschema {
namespace {

// Every schema the program embeds lives in a "*.schema.json" file beside its package's sources: each must
// compile, or the validator built from it at first use would fail.
TEST(EmbeddedSchemasTest, EveryOneCompiles) {
  // Two steps up from this source file is src, so the walk covers every package, including the
  // fixtures in testdata.
  const auto src = std::filesystem::path(__FILE__).parent_path().parent_path();
  int seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.ends_with(".schema.json")) continue;
    ++seen;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    auto v = NewValidator(text.str());
    EXPECT_TRUE(v) << e.path() << ": " << (v ? "" : v.error().Text());
  }
  // Without this the test would pass when the walk finds nothing, for example after the files are
  // renamed.
  EXPECT_GT(seen, 0) << "no *.schema.json under " << src;
}

}  // namespace
}  // namespace vaxo::jsonschema
