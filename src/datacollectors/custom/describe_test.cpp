/*
 * Checks the answer ReadCustomConfig builds from the files beside an executable. Each test writes
 * a script and some description files into the plugins folder, then compares the returned text
 * exactly, so member order and spacing count as well as values. Unreadable files show up as a
 * status and message or as an empty object, while the call itself still succeeds.
 */
#include "datacollectors/custom/test_support.h"

namespace vaxo::datacollectors::custom {
namespace {

using platform::base::Duration;
namespace fs = std::filesystem;

class Describe : public testing::PluginTest {};

// The expected texts repeat this schema character for character, because it is passed into the
// answer raw. The required host is what makes an empty defaults object fail.
constexpr const char* kSchema = R"({"type":"object","required":["host"],"properties":{"host":{"type":"string"}}})";

TEST_F(Describe, DescriptionFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  } cases[] = {
      {"only the executable", {}, R"({"settings":{"ui":{}},"info":{},"status":"OK","message":""})"},
      {"schema without defaults",
       {{"schema.json", kSchema}, {"ui.json", R"({"order":["host"]})"}},
       R"({"settings":{"config":{"type":"object","required":["host"],"properties":{"host":{"type":"string"}}},)"
       R"("defaults":{},"ui":{"order":["host"]}},"info":{},"status":"OK","message":""})"},
      {"defaults that pass",
       {{"schema.json", kSchema}, {"defaults.json", R"({"host":"a"})"}, {"info.json", R"({"name":"P"})"}},
       R"({"settings":{"config":{"type":"object","required":["host"],"properties":{"host":{"type":"string"}}},)"
       R"("defaults":{"host":"a"},"ui":{}},"info":{"name":"P"},"status":"OK","message":""})"},
      {"defaults missing a required property",
       {{"schema.json", kSchema}, {"defaults.json", R"({})"}},
       R"({"settings":{"config":{"type":"object","required":["host"],"properties":{"host":{"type":"string"}}},)"
       R"("ui":{}},"info":{},"status":"ERROR","message":"Defaults validation failed with the provided configuration schema"})"},
      {"schema not JSON, defaults valid",
       {{"schema.json", "{nope"}, {"defaults.json", R"({"host":"a"})"}},
       R"({"settings":{"config":null,"ui":{}},"info":{},"status":"ERROR",)"
       R"("message":"Defaults validation failed with the provided configuration schema"})"},
      {"defaults without schema", {{"defaults.json", R"({"host":"a"})"}},
       R"({"settings":{"ui":{}},"info":{},"status":"OK","message":""})"},
      {"info and ui not JSON", {{"info.json", "{"}, {"ui.json", "["}},
       R"({"settings":{"ui":{}},"info":{},"status":"OK","message":""})"},
  };
  for (const auto& c : cases) {
    // Files of the previous case, such as its schema.json, would otherwise still be read.
    fs::remove_all(plugins_);
    Script("tool/run.sh", "true");
    for (const auto& [name, body] : c.files) Write("tool/" + name, body, 0644);
    auto got = ReadCustomConfig("tool/run.sh");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// With no defaults.json nothing is validated, so the schema's own message survives; in the table
// above, the later defaults failure replaces it. The executable has no folder part, so its files
// lie in the plugins folder itself.
TEST_F(Describe, SchemaNotJSONWithoutDefaults) {
  Script("run.sh", "true");
  Write("schema.json", "{nope", 0644);
  auto got = ReadCustomConfig("run.sh");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"settings":{"config":null,"defaults":{},"ui":{}},"info":{},"status":"ERROR",)"
                  R"("message":"Error reading UI Schema file 'schema.json', invalid JSON provided"})");
}

}  // namespace
}  // namespace vaxo::datacollectors::custom
