// Both validations of a package.
#include "profiles/validate.h"

#include <gtest/gtest.h>

#include "profiles/test_util.h"

namespace vaxo::profiles {
namespace {

using testing::MsgPack;
using testing::ojson;
using testing::SamplePackage;

// Sends the package through the real loader. A failed load is recorded as a test failure and
// yields an empty profile, so the failed result is never dereferenced.
TRXProfile Load(const ojson& pkg) {
  auto p = LoadTRXProfileFromBytes(MsgPack(pkg));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : TRXProfile{};
}

// Compares prefixes only, which keeps the tests independent of the wording the schema validator
// puts after them.
bool Has(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const std::string& t : texts) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

TEST(VersionTest, Reaches) {
  struct Case {
    const char* min;
    bool ok;
  };
  for (const Case& c : {Case{"", true}, Case{"3.26.0", true}, Case{"4.0.1", true}, Case{"4.0.1.0", false},
                        Case{"4.0", true}, Case{"v4.1", false}, Case{"4.0.x", true}, Case{"vV4.0.2", false},
                        Case{"4.0.1-beta", true}, Case{"10", false}}) {
    EXPECT_EQ(VersionReaches("4.0.1", c.min), c.ok) << c.min;
  }
  EXPECT_FALSE(VersionReaches("1.2", "1.2.0"));
  EXPECT_TRUE(VersionReaches("1.2.0", "1.2"));
  // Holds while the running version is 4.0.1 or later. The tables below spell out 4.0.1 in their
  // expected texts, so they must change together with the program's version.
  EXPECT_TRUE(isVersionCompatible("4.0.1"));
}

TEST(ValidateTest, FirstError) {
  struct Case {
    const char* what;
    // Edits the JSON form before it is encoded, so the change also has to survive loading.
    std::function<void(ojson&)> change;
    const base::Error* kind;  // nullptr: valid
    std::string text;
  };
  // Each row starts from a fresh sample. In the row with two d1 resources the first one takes the
  // directory entry, so the second is reported as not found and the check for leftover entries is
  // never reached.
  const Case cases[] = {
      {"valid", [](ojson&) {}, nullptr, ""},
      {"version 0 passes", [](ojson& p) { p["header"]["version"] = 0; }, nullptr, ""},
      {"magic", [](ojson& p) { p["header"]["magic"] = ""; }, nullptr, ""},  // TOML path: not MessagePack
      {"version 2", [](ojson& p) { p["header"]["version"] = 2; }, &ErrUnsupportedVersion,
       "unsupported profile version: profile version 2, supported version 1"},
      {"target", [](ojson& p) { p["header"]["target_app"] = "vaxo"; }, &ErrIncompatibleApp,
       "profile is not compatible with this application: target app is vaxo"},
      {"Olvane passes", [](ojson& p) { p["header"]["target_app"] = "Olvane"; }, nullptr, ""},
      {"too new", [](ojson& p) { p["header"]["min_app_version"] = "v4.1"; }, &ErrAppVersionTooOld,
       "application version is too old for this profile: profile requires version v4.1, running version 4.0.1"},
      {"no id", [](ojson& p) { p["header"]["profile_id"] = ""; }, &ErrEmptyProfileID, "profile ID cannot be empty"},
      {"no name", [](ojson& p) { p["header"]["name"] = ""; }, &ErrEmptyProfileName, "profile name cannot be empty"},
      {"duplicate directory id", [](ojson& p) { p["directory"][1]["id"] = "d1"; }, &ErrDuplicateResourceID,
       "duplicate resource ID in directory: d1"},
      {"resources a, a", [](ojson& p) { p["resources"][1]["id"] = "d1"; p["resources"][1]["type"] = "dashboard"; },
       &ErrResourceNotInDirectory, "resource not found in directory: d1"},
      {"type mismatch", [](ojson& p) { p["resources"][2]["type"] = "rule"; }, &ErrResourceTypeMismatch,
       "resource type does not match directory entry: directory says transform, resource says rule for ID t1"},
      {"left over", [](ojson& p) { p["resources"].erase(2); }, &ErrOrphanedDirectory,
       "directory contains entries without corresponding resources: [t1]"},
      {"bad layout", [](ojson& p) { p["configurations"]["layout"] = "{"; }, &ErrInvalidJSON,
       "invalid JSON in profile field: configurations.layout"},
      {"bad data", [](ojson& p) { p["resources"][1]["resource"]["data"] = "{x"; }, &ErrInvalidJSON,
       "invalid JSON in profile field: resource r1 resource.data"},
      {"empty data passes", [](ojson& p) { p["resources"][1]["resource"]["data"] = ""; }, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ojson pkg = SamplePackage();
    c.change(pkg);
    // Picked out by its label, so renaming the row would send it down the general path, where its
    // null kind means a valid profile is expected. The magic is altered after loading instead.
    if (std::string_view(c.what) == "magic") {
      TRXProfile p = Load(SamplePackage());
      p.header.magic = "OTHER";
      auto st = ValidateTRXProfile(p);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrInvalidMagic));
      continue;
    }
    auto st = ValidateTRXProfile(Load(pkg));
    if (c.kind == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    // Stops the whole test, not just this row, because the lines below read an error that exists
    // only on failure.
    ASSERT_FALSE(st);
    // The text and the kind are checked separately: the text pins the added detail, and Is() shows
    // that the detail did not hide the sentinel.
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(st.error().Is(*c.kind));
  }
}

TEST(ValidateTest, Detailed) {
  // The sample is complete: nothing to report.
  DetailedValidation ok = ValidateTRXProfileDetailed(Load(SamplePackage()));
  EXPECT_TRUE(ok.valid);
  // The index is evaluated only when the expectation fails, and then the list has at least one
  // element.
  EXPECT_TRUE(ok.errors.empty()) << ok.errors[0];
  // Transform payloads carry transformType, which the payload schema does not know.
  EXPECT_EQ(ok.warnings.size(), 1u);
  EXPECT_TRUE(Has(ok.warnings, "Resource data: resource double (t1): ")) << ok.warnings[0];

  struct Case {
    const char* what;
    std::function<void(ojson&)> change;
    bool valid;
    std::vector<std::string> errors;    // prefixes, in order
    std::vector<std::string> warnings;  // prefixes that must be among the warnings
  };
  // In the version 0 row the header check passes, since 0 is not above 1, so the single error
  // comes from the schema. The rows with a true flag show findings that must remain warnings.
  const Case cases[] = {
      {"version 0: only the schema objects", [](ojson& p) { p["header"]["version"] = 0; }, false, {"Schema: "}, {}},
      {"Olvane: header passes, schema does not", [](ojson& p) { p["header"]["target_app"] = "Olvane"; }, false,
       {"Schema: "}, {}},
      {"nil tags: warning and schema error", [](ojson& p) { p["header"]["tags"] = nullptr; }, false, {"Schema: "},
       {"Profile has no tags"}},
      {"empty tags: warning only", [](ojson& p) { p["header"]["tags"] = ojson::array(); }, true, {},
       {"Profile has no tags"}},
      {"too new is a warning", [](ojson& p) { p["header"]["min_app_version"] = "5"; }, true, {},
       {"Profile requires version 5, running 4.0.1"}},
      {"empty data: payload warning", [](ojson& p) { p["resources"][0]["resource"]["data"] = ""; }, true, {},
       {"Resource data: resource Line (d1): "}},
      {"everything wrong",
       [](ojson& p) {
         // Replaces the whole header, so the ID, name, description and tags vanish and bring two
         // errors and two warnings. The magic is kept here and cleared only after loading.
         p["header"] = {{"magic", "TRELLIVOX_APP_PROFILE"}, {"version", 3}, {"target_app", "X"}};
         p["directory"][1]["id"] = "d1";
         // No error about an entry without a resource is expected: the directory is left with the
         // IDs d1 and t1, and both still have one.
         p["resources"][1]["id"] = "zz";
         p["configurations"]["schema"] = "{";
         // Counts once among the errors, as invalid JSON; a complaint from the payload check would
         // land in the warnings.
         p["resources"][0]["resource"]["data"] = "[";
       },
       false,
       {"Invalid magic: not a valid .trx profile", "Unsupported version: 3 (max supported: 1)",
        "Incompatible target app: X", "Profile ID is empty", "Profile name is empty", "Duplicate directory ID: d1",
        "Resource zz not in directory", "Invalid JSON in configurations.schema", "Invalid JSON in resource d1 data",
        "Schema: "},
       {"Profile description is empty", "Profile has no tags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ojson pkg = SamplePackage();
    c.change(pkg);
    TRXProfile p = Load(pkg);
    if (std::string_view(c.what) == "everything wrong") p.header.magic.clear();
    DetailedValidation v = ValidateTRXProfileDetailed(p);
    EXPECT_EQ(v.valid, c.valid);
    // The count must match exactly, so an unexpected extra error fails the row, and the loop below
    // can index both lists. Warnings are only searched for, so others may be present.
    ASSERT_EQ(v.errors.size(), c.errors.size()) << (v.errors.empty() ? "" : v.errors.back());
    for (size_t i = 0; i < c.errors.size(); ++i) EXPECT_TRUE(v.errors[i].starts_with(c.errors[i])) << v.errors[i];
    for (const std::string& w : c.warnings) EXPECT_TRUE(Has(v.warnings, w)) << w;
  }
}

// A collector's type is accepted as the number 8. The refused one gives a word and also leaves out
// config, so the test shows only that the combination fails.
TEST(ValidateTest, ResourceData) {
  EXPECT_TRUE(ValidateResourceData("rule", R"({"trigger":{"name":"Hot","condition":"true"},"actions":[]})").valid);
  EXPECT_TRUE(ValidateResourceData("data_collector", R"({"name":"b","type":8,"config":"x"})").valid);
  SchemaValidationResult named = ValidateResourceData("data_collector", R"({"name":"b","type":"mqttBroker"})");
  EXPECT_FALSE(named.valid);
  SchemaValidationResult unknown = ValidateResourceData("widget", "{}");
  EXPECT_FALSE(unknown.valid);
  // This text can be compared in full because ValidateResourceData writes it itself, without
  // asking a schema.
  EXPECT_EQ(unknown.errors, (std::vector<std::string>{"unknown resource type: widget"}));
}

}  // namespace
}  // namespace vaxo::profiles
