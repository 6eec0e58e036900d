// The listing, lookup and deletion of stored and built-in packages.
#include "profiles/store.h"

#include <gtest/gtest.h>

#include "profiles/test_util.h"

namespace vaxo::profiles {
namespace {

namespace fs = std::filesystem;
using testing::MsgPack;
using testing::ojson;
using testing::SamplePackage;
using testing::WriteFile;

class StoreTest : public testing::ProfilesDirTest {
 protected:
  // Turns each row into "profile_id/source", such as "odd/external", so one comparison checks the
  // order, the identity and the origin of the rows together.
  std::vector<std::string> ids(const std::vector<TRXProfileSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.profile_id + "/" + r.source);
    return out;
  }
  // Takes the expected size from the embedded table directly, independent of the listing. It
  // relies on the folder in the table being the profile_id; 0 means no such file.
  size_t embeddedSize(std::string_view id) {
    for (const auto& f : internal::Table()) {
      if (f.path == "/" + std::string(id) + "/profile.trx") return f.data.size();
    }
    return 0;
  }
};

TEST_F(StoreTest, EmptyOrMissingFolderListsTheBuiltins) {
  // The second pass removes the folder and expects the very same rows, so a missing folder must
  // behave like an empty one.
  for (bool remove : {false, true}) {
    if (remove) fs::remove_all(dir_);
    auto rows = ListTRXProfiles();
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{"Environment_Snapshot/internal", "Machine_Health_Status/internal",
                                                    "Utility_Process_Flow/internal"}));
    for (const TRXProfileSummary& s : *rows) {
      EXPECT_EQ(s.file_size, static_cast<int64_t>(embeddedSize(s.profile_id)));
      EXPECT_EQ((std::vector<int64_t>{s.resources.dashboards, s.resources.rules, s.resources.data_collectors,
                                      s.resources.transforms}),
                (std::vector<int64_t>{2, 0, 0, 3}));
    }
  }
}

TEST_F(StoreTest, StoredPackagesShadowAndSkip) {
  // "env" holds a package with a built-in's profile_id; "bad" does not decode; "empty" has no file; a
  // plain file sits beside them; "zzz" lists a type "Dashboard" that is not counted.
  std::string env = MsgPack(SamplePackage("Environment_Snapshot"));
  WriteFile(dir_ / "env" / "profile.trx", env);
  WriteFile(dir_ / "bad" / "profile.trx", "\x85not a package = [");
  fs::create_directories(dir_ / "empty");
  WriteFile(dir_ / "plain.trx", env);
  ojson odd = SamplePackage("odd");
  // Changes the directory entry only; the matching item under "resources" keeps the type
  // "dashboard". The zero dashboards expected below thus show that the counts come from the
  // directory and match the type exactly.
  odd["directory"][0]["type"] = "Dashboard";
  WriteFile(dir_ / "zzz" / "profile.trx", MsgPack(odd));

  auto rows = ListTRXProfiles();
  ASSERT_TRUE(rows) << rows.error().Text();
  // "env" sorts before "zzz", so its row comes first although it is listed by its profile_id. The
  // built-in Environment_Snapshot is gone, and the other two built-in packages follow the stored
  // ones.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"Environment_Snapshot/external", "odd/external",
                                                  "Machine_Health_Status/internal", "Utility_Process_Flow/internal"}));
  EXPECT_EQ((*rows)[0].file_size, static_cast<int64_t>(env.size()));
  EXPECT_EQ((*rows)[1].resources.dashboards, 0);
  EXPECT_EQ((*rows)[1].resources.rules, 1);

  // The folder name finds the stored package; the profile_id still finds the built-in one.
  auto stored = GetTRXProfile("env");
  ASSERT_TRUE(stored);
  // Both packages have the same profile_id, so the header's name is what tells them apart:
  // "Sample" is the stored one.
  EXPECT_EQ(stored->header.name, "Sample");
  auto builtin = GetTRXProfile("Environment_Snapshot");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->header.name, "Environment Snapshot");
  // A stored package that does not load answers the loader's error.
  auto broken = GetTRXProfile("bad");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("toml: ")) << broken.error().Text();
}

TEST_F(StoreTest, OnlySinglePathElementsReachTheFolder) {
  // A package one level up and one two levels down: neither may be reached through a name.
  WriteFile(root_ / "profile.trx", MsgPack(SamplePackage("outside")));
  WriteFile(dir_ / "a" / "b" / "profile.trx", MsgPack(SamplePackage("nested")));
  // Joined unchecked, ".." would find the package in the root and "a/b" the nested one. Deletion
  // is the greater risk: "" and "." stand for the profiles folder itself, and "../profiles/a"
  // leads back into it by a detour.
  for (std::string name : {"..", "a/b", "", ".", "../profiles/a"}) {
    SCOPED_TRACE(name);
    auto p = GetTRXProfile(name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "profile not found: " + name);
    auto st = DeleteTRXProfile(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("stat ")) << st.error().Text();
  }
  // Checked after the loop, because a deletion that wrongly got through would show here as a
  // missing file.
  EXPECT_TRUE(fs::exists(root_ / "profile.trx"));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "profile.trx"));
}

TEST_F(StoreTest, Delete) {
  // There is no folder of that name yet, so the request falls through to the built-in table and is
  // refused.
  auto st = DeleteTRXProfile("Environment_Snapshot");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot delete embedded profile: Environment_Snapshot");

  WriteFile(dir_ / "Environment_Snapshot" / "profile.trx", MsgPack(SamplePackage("Environment_Snapshot")));
  auto rows = ListTRXProfiles();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].source, "external");
  // The same name now succeeds, because a folder on disk is tried before the built-in table; only
  // the stored copy is removed.
  ASSERT_TRUE(DeleteTRXProfile("Environment_Snapshot"));
  EXPECT_FALSE(fs::exists(dir_ / "Environment_Snapshot"));
  rows = ListTRXProfiles();
  ASSERT_TRUE(rows);
  // Still three rows: the stored copy had taken the place of the built-in package, which shows
  // again as soon as the folder is gone.
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].source, "internal");

  st = DeleteTRXProfile("nothing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stat " + (dir_ / "nothing").string() + ": no such file or directory");
}

TEST_F(StoreTest, UnreadableFolderIsAnError) {
  fs::remove_all(dir_);
  // Puts a regular file at the folder's path. Opening it as a directory fails with something other
  // than "no such file", the one failure the listing forgives, so an error must come back.
  WriteFile(dir_, "a file where the folder should be");
  auto rows = ListTRXProfiles();
  ASSERT_FALSE(rows);
}

}  // namespace
}  // namespace vaxo::profiles
