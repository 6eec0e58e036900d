/*
 * Runs the simulator and profile-package commands on the scripted terminal and compares what they
 * print, mostly word for word, including the "error: " line of a failed command. Each test puts
 * lambdas into the service slots, runs command lines with prepared answers, and then checks what
 * the lambdas recorded as well as the output. The slots are shared by the whole process and many
 * lambdas refer to local variables of their test, so they must not outlive it; the base fixture
 * empties the slots before each test and puts the old ones back afterwards. The profile tests also
 * fix the application directory, which makes the expected paths predictable.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"
#include "start/cli_fixture_test.h"

namespace vaxo::start {
namespace {

namespace fs = std::filesystem;
using platform::base::Fail;
using platform::base::Ok;

// A file that can't be opened gives an empty string, so a missing export shows up as a failed
// comparison.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(CLITest, SimulatorStartAndStop) {
  // Holds the periods that the fake simulator accepted, as nanoseconds in text form.
  std::vector<std::string> periods;
  CLIServices().simulator.StartSimulator = [&](Duration d, bool print) -> Status {
    EXPECT_TRUE(print);
    // The fake enforces only the lower limit, and its message names 50ms because that is the one
    // value here that falls below it.
    if (d < Duration::Milliseconds(100)) return Fail("frequency must be between 100ms and 60s, got: 50ms");
    periods.push_back(std::to_string(d.ns));
    return Ok();
  };
  // Two kinds of bad period are told apart: "fast" can't be parsed and fails in the command
  // itself, while 50ms parses well and is refused by the slot, whose message gets a prefix.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"simulator start", ""},
      {"simulator start -f 500ms", ""},
      {"simulator start -f fast",
       "error: invalid frequency format 'fast': time: invalid duration \"fast\" (use format like '500ms', '1s', "
       "'2s')\n"},
      {"simulator start -f 50ms", "error: failed to start simulator: frequency must be between 100ms and 60s, got: 50ms\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
  // Only the two good lines left a period: one second when -f is missing, and 500ms as given.
  EXPECT_EQ(periods, (std::vector<std::string>{"1000000000", "500000000"}));

  // Stop clears the stored flag even when no simulator runs, and a failure to store it goes unreported.
  std::vector<std::string> calls;
  CLIServices().simulator.StopSimulator = [&](bool print) { calls.push_back(print ? "stop printing" : "stop"); };
  CLIServices().simulator.SetEnabled = [&](bool on) {
    calls.push_back(on ? "enable" : "disable");
    return Status(Fail("store closed"));
  };
  EXPECT_EQ(Run("simulator stop"), "");
  // The order is part of the check: the simulator is stopped first, then the flag is cleared.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop printing", "disable"}));

  // With empty slots all three subcommands, help included, give the same answer.
  CLIServices().simulator = SimulatorSlots{};
  for (const char* line : {"simulator start", "simulator stop", "simulator help"}) {
    EXPECT_EQ(Run(line), "error: simulator not available\n") << line;
  }
}

TEST_F(CLITest, SimulatorHelpPicksMetricsFromTheCatalogue) {
  // The order of this catalogue matters: door_open comes first but belongs in a later group, and
  // humidity stands before temperature. co2_ppm has an empty unit.
  CLIServices().simulator.GetMetricsInfo = [] {
    return std::vector<MetricInfo>{
        {"door_open", "/vSensor/door_open", "bool", "Door contact", "true/false", "state", "random flips"},
        {"bme680_humidity", "/vSensor/bme680_humidity", "number", "Relative humidity", "20-80", "%", "daily cycle"},
        {"bme680_temp_c", "/vSensor/bme680_temp_c", "number", "Temperature", "15-30", "°C", "smooth"},
        {"co2_ppm", "/vSensor/co2_ppm", "number", "CO2 level", "400-2000", "", "work hours"},
    };
  };
  std::string out = Run("simulator help");
  // Detail lines start under the description: two blanks, a name padded to 18 and one more blank
  // make 21.
  const std::string in(21, ' ');
  EXPECT_TRUE(out.starts_with("\nVAXO Simulator - Help\n========================\n\n")) << out;
  // Catalogue order within a group; units only outside the state group.
  std::string bme = "  BME680 Environmental Sensors:\n  -----------------------------\n"
                    "  bme680_humidity    Relative humidity (%)\n" + in + "Range: 20-80\n" + in +
                    "Features: daily cycle\n" + in + "Type: number\n\n"
                    "  bme680_temp_c      Temperature (°C)\n";
  // Humidity comes before temperature, as in the catalogue, and each unit stands in brackets after
  // the description.
  EXPECT_NE(out.find(bme), std::string::npos) << out;
  // With an empty unit the description ends the line, without empty brackets.
  EXPECT_NE(out.find("  co2_ppm            CO2 level\n" + in + "Range: 400-2000\n"), std::string::npos) << out;
  // door_open has "state" in its unit field, yet the line shows no brackets.
  EXPECT_NE(out.find("  State Sensors:\n  --------------\n  door_open          Door contact\n"), std::string::npos)
      << out;
  // None of the four metrics belongs to this group; its heading is still printed and the next text
  // follows directly.
  EXPECT_NE(out.find("  Industrial Process Monitoring:\n  ------------------------------\n  Environmental"),
            std::string::npos)
      << out;
}

// Adds a fixed application directory and a temporary folder to the shell fixture. The flags are
// global, so the whole set is copied before the change and put back at the end.
class ProfileCommandsTest : public CLITest {
 protected:
  ProfileCommandsTest() {
    saved_flags_ = flags::Get();
    flags::Get().AppDir = "/srv/vaxo";
  }
  ~ProfileCommandsTest() override {
    flags::Get() = saved_flags_;
  }

  platform::testing::TempDir tmp_{"cli-profiles"};
  // Members are initialised in the order of their declaration, so tmp_ has to stay above dir_.
  fs::path dir_ = tmp_.Path();
  flags::Values saved_flags_;
};

TEST_F(ProfileCommandsTest, DumpConfig) {
  std::vector<std::vector<std::string>> asked;
  CLIServices().profiles.ExportRawResources = [&](const std::vector<std::string>& types) {
    asked.push_back(types);
    RawResourcesExport e;
    // The first item contains "<" and neither has any blanks, so the expected file shows both the
    // escaping and the new indentation.
    e.rules = {R"({"id":"r1","name":"a<b"})", R"({"id":"r2"})"};
    return Result<RawResourcesExport>(e);
  };
  const std::string usage = "Available types: dashboards, rules, transforms, data_collectors";
  EXPECT_EQ(Run("dumpconfig -f out"), "error: type is required. " + usage + "\n");
  EXPECT_EQ(Run("dumpconfig -t rules"), "error: filename is required. Use -f to specify output file\n");
  EXPECT_EQ(Run("dumpconfig -t rules,Rules -f out"), "error: unsupported type: Rules. " + usage + "\n");
  // All three refusals came before the export, so the fake was not called.
  EXPECT_TRUE(asked.empty());

  // The quotes keep "rules, transforms" together as one argument; the blank after the comma is
  // then trimmed, as the recorded words below confirm.
  std::string out = Run(fmt::format("dumpconfig -t 'rules, transforms' -f {}/out", dir_.string()));
  // All four keys appear although only rules has content. "<" is written as an escape, and there
  // is no newline after the last brace.
  std::string want_json =
      "{\n  \"dashboards\": [],\n  \"rules\": [\n    {\n      \"id\": \"r1\",\n      \"name\": \"a\\u003cb\"\n    },\n"
      "    {\n      \"id\": \"r2\"\n    }\n  ],\n  \"data_collectors\": [],\n  \"transforms\": []\n}";
  EXPECT_EQ(Slurp(dir_ / "out.json"), want_json);
  // The number of bytes is taken from the expected JSON, so the report must match the size of the
  // file's content.
  EXPECT_EQ(out, fmt::format("Exporting raw resources to JSON...\n  Types: rules, transforms\n"
                             "\nResources exported to: {}/out.json ({} bytes)\nResources exported:\n"
                             "  Dashboards: 0\n  Rules: 2\n  Data Collectors: 0\n  Transforms: 0\n"
                             "\nUse trxforge to create .trx profile from this JSON file.\n",
                             dir_.string(), want_json.size()));
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"rules", "transforms"}));

  // The export holds secrets: the owner's alone, also when it replaces a file others could read.
  EXPECT_EQ(fs::status(dir_ / "out.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  { std::ofstream(dir_ / "out.txt") << "old"; }
  // Starts from mode 0744, so the later check for 0600 shows that an existing file is tightened as
  // well.
  fs::permissions(dir_ / "out.txt", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  // Names: an extension is kept, a relative name lands in the working directory.
  Run(fmt::format("dumpconfig -t rule -f {}/out.txt", dir_.string()));
  EXPECT_TRUE(fs::exists(dir_ / "out.txt"));
  // The changed mode also shows that the export went to out.txt itself and not to a new name with
  // ".json" added.
  EXPECT_EQ(fs::status(dir_ / "out.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The working directory belongs to the whole process, so it is restored right after the one
  // command that needs it changed.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // "sub" does not exist in the temporary folder. The command still works, because "sub/.." is
  // removed from the text before the file is opened.
  Run("dumpconfig -t datacollectors -f sub/../rel");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir_ / "rel.json"));
  // A missing folder is not created; opening the file fails and the reason is reported.
  EXPECT_NE(Run(fmt::format("dumpconfig -t rules -f {}/missing/x", dir_.string())).find("error: failed to write file: "),
            std::string::npos);
}

TEST_F(ProfileCommandsTest, PreviewConfigPassesWordsUnchecked) {
  std::vector<std::string> asked;
  CLIServices().profiles.ExportRawResources = [&](const std::vector<std::string>& types) {
    asked = types;
    return Result<RawResourcesExport>(RawResourcesExport{});
  };
  // The same unknown word would stop dumpconfig. Here it reaches the export, whose empty answer
  // prints as four empty lists and zero counts.
  EXPECT_EQ(Run("previewconfig -t bogus"),
            "\n--- Resources Preview ---\n"
            "{\n  \"dashboards\": [],\n  \"rules\": [],\n  \"data_collectors\": [],\n  \"transforms\": []\n}\n"
            "--- End Preview ---\n\nResources:\n  Dashboards: 0\n  Rules: 0\n  Data Collectors: 0\n  Transforms: 0\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"bogus"}));
  Run("previewconfig");
  // Without -t the command asks for all four types, in this order.
  EXPECT_EQ(asked, (std::vector<std::string>{"dashboards", "rules", "transforms", "data_collectors"}));
}

// A small package shared by the validate and show tests. The fourth entry has the type "Rule" with
// a capital letter, so it should be listed but not counted; the creation time is 0, the start of
// the Unix epoch.
TRXProfile Demo() {
  TRXProfile p;
  p.header = {"TRXP", 2, "demo", "Demo plant", "A demo", "vaxo", "4.0.0", 0, "ops", {"demo", "plant"}};
  p.directory = {{"d1", "dashboard", 1, "Overview", ""},
                 {"r1", "rule", 1, "Too hot", ""},
                 {"r2", "rule", 1, "Too cold", ""},
                 {"x1", "Rule", 1, "Not counted", ""}};
  return p;
}

TEST_F(ProfileCommandsTest, ValidateConfig) {
  std::vector<std::string> loaded;
  CLIServices().profiles.LoadTRXProfile = [&](const std::string& path) -> Result<TRXProfile> {
    loaded.push_back(path);
    // The failure depends on the path, so one fake serves both outcomes and its message repeats
    // the full path it was given.
    if (path.ends_with("broken.trx")) return Fail("open " + path + ": no such file or directory");
    return Demo();
  };
  CLIServices().profiles.ValidateTRXProfileDetailed = [](const TRXProfile&) {
    // One error and one warning together make the command print both sections.
    return ProfileValidation{false, {"rule r2: no condition"}, {"no transforms"}};
  };
  std::string out = Run("validateconfig -f demo");
  // The whole report stands before the error line. The counts show 2 rules although the directory
  // has a third entry spelled "Rule".
  EXPECT_EQ(out,
            "Validating profile: /srv/vaxo/profiles/demo.trx\n"
            "\nProfile has errors:\n\nErrors:\n  - rule r2: no condition\n\nWarnings:\n  - no transforms\n"
            "\nProfile Summary:\n  Profile ID: demo\n  Name: Demo plant\n  Target App: vaxo\n  Min Version: 4.0.0\n"
            "  Dashboards: 1\n  Rules: 2\n  Data Collectors: 0\n  Transforms: 0\n"
            "error: validation failed\n");
  // An absolute path is used as it is. The next line has a subfolder and an extension already, so
  // it goes under the profiles folder without a second ".trx".
  Run("validateconfig -f /opt/p.trx");
  Run("validateconfig -f sub/x.trx");
  EXPECT_EQ(Run("validateconfig -f broken"),
            "Validating profile: /srv/vaxo/profiles/broken.trx\n"
            "error: failed to load profile: open /srv/vaxo/profiles/broken.trx: no such file or directory\n");
  EXPECT_EQ(loaded, (std::vector<std::string>{"/srv/vaxo/profiles/demo.trx", "/opt/p.trx",
                                              "/srv/vaxo/profiles/sub/x.trx", "/srv/vaxo/profiles/broken.trx"}));
  EXPECT_EQ(Run("validateconfig"), "error: filename is required. Use -f to specify profile file\n");
}

TEST_F(ProfileCommandsTest, ApplyConfig) {
  std::vector<std::string> calls;
  std::optional<ApplyFilter> seen;
  // An import that finished with errors: `success` is false, yet there are applied counts and a
  // rename. "rule" is given before "dashboard", while the report below expects "dashboard" first.
  ImportResult result{false, {{"rule", 2}, {"dashboard", 1}}, {{"rule", "Too hot", "Too hot (1)"}}, {"transform t1: bad"}};
  CLIServices().profiles.ApplyTRXProfileByName = [&](const std::string& name, const std::optional<ApplyFilter>& f) {
    calls.push_back("name " + name);
    seen = f;
    return Result<ImportResult>(result);
  };
  CLIServices().profiles.ApplyTRXProfile = [&](const std::string& path, const std::optional<ApplyFilter>& f) {
    calls.push_back("file " + path);
    seen = f;
    // The file variant fails as a whole, so the two fakes cover both ways in which an import can
    // go wrong.
    return Result<ImportResult>(Fail("profile validation failed: no header"));
  };
  const std::string question = "This will import resources into VAXO. Continue? (yes/no): ";
  EXPECT_EQ(Run("applyconfig"), "error: must specify either -n (profile name) or -f (filename)\n");
  // "yes please" is not an exact yes, so the import is cancelled without an error line.
  EXPECT_EQ(Run("applyconfig -n demo -f other", {"yes please"}), question + "Import cancelled\n");
  // No answer is prepared, so the terminal reports the end of input and the command fails instead
  // of going on.
  EXPECT_EQ(Run("applyconfig -n demo", {}), question + "error: error reading input: EOF\n");
  EXPECT_TRUE(calls.empty());

  // The name wins over the file; the report lists applied counts, renames and errors.
  EXPECT_EQ(Run("applyconfig -n demo -f other -t 'rule, dashboard'", {"yes\r"}),
            "Filtering by types: [rule dashboard]\n" + question +
                "Applying profile: demo\n"
                "\n--- Apply Results ---\nStatus: Completed with errors\n"
                "\nResources Applied:\n  dashboard: 1\n  rule: 2\n"
                "\nRenamed (due to conflicts):\n  [rule] Too hot -> Too hot (1)\n"
                "\nErrors:\n  - transform t1: bad\n");
  // This has to stop the test on failure, since the next lines look inside the filter.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->IncludeTypes, (std::vector<std::string>{"rule", "dashboard"}));
  EXPECT_TRUE(seen->ResourceIDs.empty());

  // The short answer "y" is enough. The file name is turned into a full path under the profiles
  // folder, and the error from the slot gets its prefix.
  EXPECT_EQ(Run("applyconfig -f other -r r1,r2", {"y"}),
            "Filtering by resource IDs: [r1 r2]\n" + question +
                "Applying profile from file: /srv/vaxo/profiles/other.trx\n"
                "error: failed to apply profile: profile validation failed: no header\n");
  EXPECT_EQ(seen->ResourceIDs, (std::vector<std::string>{"r1", "r2"}));
  Run("applyconfig -n demo", {"y"});
  // The run before this one left a filter in `seen`, so an empty value shows that the last command
  // really passed none.
  EXPECT_FALSE(seen.has_value()) << "no filter without -t or -r";
  // Only the three confirmed commands appear; the cancelled one and the one without an answer left
  // no trace.
  EXPECT_EQ(calls, (std::vector<std::string>{"name demo", "file /srv/vaxo/profiles/other.trx", "name demo"}));
}

TEST_F(ProfileCommandsTest, ProfileListShowDelete) {
  std::vector<TRXProfileSummary> stored;
  // The fake reads `stored` by reference, so filling the list later changes what the next command
  // sees.
  CLIServices().profiles.ListTRXProfiles = [&] { return Result<std::vector<TRXProfileSummary>>(stored); };
  CLIServices().profiles.GetProfilesDir = [] { return std::string("/srv/vaxo/profiles"); };
  EXPECT_EQ(Run("profile list"), "No .trx profiles found\nProfiles directory: /srv/vaxo/profiles\n");

  TRXProfileSummary s;
  s.profile_id = "demo";
  s.name = "Demo plant";
  s.file_size = 2048;
  // Four different numbers that add up to 10, the value expected in the last column.
  s.resources = {1, 2, 3, 4};
  stored = {s};
  stored.push_back(s);
  // This ID has 27 characters for a column of 25. It is printed in full, so the rest of its row
  // moves two places to the right.
  stored[1].profile_id = "a-profile-id-longer-than-25";
  EXPECT_EQ(Run("profile list"),
            "Found 2 profile(s):\n\n"
            "PROFILE ID                NAME                           SIZE       RESOURCES\n" +
                std::string(80, '-') +
                "\n"
                "demo                      Demo plant                     2048       10\n"
                "a-profile-id-longer-than-25 Demo plant                     2048       10\n"
                "\nProfiles directory: /srv/vaxo/profiles\n");

  CLIServices().profiles.GetTRXProfile = [](const std::string& name) -> Result<TRXProfile> {
    if (name != "demo") return Fail("profile not found: " + name);
    return Demo();
  };
  // The expected time is computed with the same calls as in the command, because its text depends
  // on the time zone of the machine.
  std::string created = platform::timefmt::Format(platform::base::Time::Unix(0, 0).Local(), platform::timefmt::kRFC3339);
  // The directory shows all four entries, "[Rule]" among them, while the counts above it include
  // only three.
  EXPECT_EQ(Run("profile show -n demo"),
            "Profile ID: demo\nName: Demo plant\nDescription: A demo\nVersion: 2\nTarget App: vaxo\n"
            "Min App Version: 4.0.0\nCreated: " + created + "\nCreated By: ops\nTags: demo, plant\n"
            "\nResources:\n  Dashboards: 1\n  Rules: 2\n  Data Collectors: 0\n  Transforms: 0\n"
            "\nDirectory:\n  [dashboard] Overview (d1)\n  [rule] Too hot (r1)\n  [rule] Too cold (r2)\n"
            "  [Rule] Not counted (x1)\n");
  EXPECT_EQ(Run("profile show -n nope"), "error: failed to get profile: profile not found: nope\n");
  EXPECT_EQ(Run("profile show"), "error: name is required. Use -n to specify profile name\n");

  std::vector<std::string> deleted;
  CLIServices().profiles.DeleteTRXProfile = [&](const std::string& name) -> Status {
    // The refusal comes from the fake service, not from the command, so the question is still
    // asked before the error appears.
    if (name == "builtin") return Fail("cannot delete embedded profile: builtin");
    deleted.push_back(name);
    return Ok();
  };
  const std::string ask = "Are you sure you want to delete profile 'demo'? (yes/no): ";
  EXPECT_EQ(Run("profile delete -n demo", {"yes please"}), ask + "Deletion cancelled\n");
  EXPECT_EQ(Run("profile delete -n demo", {"y"}), ask + "Profile 'demo' deleted successfully\n");
  EXPECT_EQ(Run("profile delete -n builtin", {"yes"}),
            "Are you sure you want to delete profile 'builtin'? (yes/no): "
            "error: failed to delete profile: cannot delete embedded profile: builtin\n");
  // Only the confirmed deletion was carried out: the unclear answer never reached the service, and
  // "builtin" was turned down by it.
  EXPECT_EQ(deleted, (std::vector<std::string>{"demo"}));

  // Emptying the slots puts the server back to the state before the profile service joins.
  CLIServices().profiles = ProfileSlots{};
  EXPECT_EQ(Run("profile list"), "error: profiles not available\n");
}

}  // namespace
}  // namespace vaxo::start
