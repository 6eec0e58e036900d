// Loading packages from their two forms, and their JSON form.
#include "profiles/format.h"

#include <gtest/gtest.h>

#include "profiles/store.h"
#include "profiles/test_util.h"

namespace vaxo::profiles {
namespace {

using testing::MsgPack;
using testing::ojson;
using testing::Packer;
using testing::SamplePackage;

// Leaves out the magic, which TOML doesn't need, and carries an unknown header key. Single quotes
// make a TOML literal string, so the JSON inside needs no escapes. [resources.config] belongs to
// the latest [[resources]] item.
constexpr const char* kToml = R"(
[header]
profile_id = "barpkg"
name = "Bar"
version = 1
created_at = 1767225600
unknown_header_key = "ignored"

[[directory]]
id = "d1"
type = "dashboard"
version = 1
name = "Line"

[configurations]
schema = "{}"

[[resources]]
id = "d1"
type = "dashboard"
version = 1
name = "Line"
resource = { data = '{"name":"Line"}' }
[resources.config]
schema = ""
)";

TEST(LoadTest, Forms) {
  ojson wrong_magic = SamplePackage();
  // Changes just the magic, so a failure can't come from the structure.
  wrong_magic["header"]["magic"] = "SOMETHING_ELSE";
  ojson unknown = SamplePackage();
  // Extra keys are placed at the top, in the header and inside a resource's payload map, because
  // each level is read by a different method.
  unknown["extra"] = {{"nested", 1}};
  unknown["header"]["color"] = "blue";
  unknown["resources"][0]["resource"]["more"] = true;

  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string profile_id;
    size_t resources;
  };
  const Case cases[] = {
      {"MessagePack with the magic", MsgPack(SamplePackage()), true, "sample", 3},
      {"unknown keys anywhere", MsgPack(unknown), true, "sample", 3},
      // Handed to the TOML reader, which cannot read MessagePack: a syntax error, not a magic message.
      {"MessagePack with another magic", MsgPack(wrong_magic), false, "", 0},
      {"TOML without magic", kToml, true, "barpkg", 1},
      {"empty file", "", true, "", 0},
      {"neither form", "\x93garbage = = =", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = LoadTRXProfileFromBytes(c.bytes);
    // Stops at the first mismatch, since the checks below need a value or an error to be there.
    // The message asks for the error text only when loading failed.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().Text());
    if (!c.ok) {
      // The prefix shows that the failing cases got as far as the TOML reader.
      EXPECT_TRUE(p.error().Text().starts_with("toml: ")) << p.error().Text();
      continue;
    }
    EXPECT_EQ(p->header.profile_id, c.profile_id);
    EXPECT_EQ(p->Resources().size(), c.resources);
  }
}

TEST(LoadTest, TomlTablesDecodeAsMessagePack) {
  auto p = LoadTRXProfileFromBytes(kToml);
  ASSERT_TRUE(p) << p.error().Text();
  // An empty magic is accepted in this form; it isn't filled in with kMagic.
  EXPECT_EQ(p->header.magic, "");
  EXPECT_EQ(p->header.created_at, 1767225600);
  ASSERT_EQ(p->Directory().size(), 1u);
  EXPECT_EQ(p->Directory()[0].version, 1);
  // An inline table and a sub-table of an array of tables read alike.
  EXPECT_EQ(p->Resources()[0].resource.data, R"({"name":"Line"})");
  EXPECT_EQ(p->configurations.schema, "{}");
  // The key is missing from the text, which must give no list rather than an empty one.
  EXPECT_FALSE(p->header.tags.has_value());
}

TEST(LoadTest, IntegerWidthsAndNilLists) {
  ojson pkg = SamplePackage();
  // Nil is written explicitly here, unlike the TOML test, where the key is missing; both must read
  // as absent.
  pkg["header"]["tags"] = nullptr;
  pkg["directory"] = nullptr;
  // The value fits in 32 bits, so an ordinary pack call could choose a short encoding. The
  // fixed-width calls force int64, uint64 and uint32, covering the signed and unsigned branches of
  // Reader::integer.
  for (auto pack : std::vector<std::function<void(Packer&)>>{
           [](Packer& pk) { pk.pack_fix_int64(1767225600); }, [](Packer& pk) { pk.pack_fix_uint64(1767225600); },
           [](Packer& pk) { pk.pack_fix_uint32(1767225600); }}) {
    // The callback writes the value itself and returns true for created_at, and returns false for
    // the other keys, leaving them to the normal encoding.
    std::string bytes = MsgPack(pkg, [&](Packer& pk, const std::string& key) {
      if (key != "created_at") return false;
      pack(pk);
      return true;
    });
    auto p = LoadTRXProfileFromBytes(bytes);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->header.created_at, 1767225600);
    EXPECT_FALSE(p->header.tags.has_value());
    EXPECT_FALSE(p->directory.has_value());
  }
}

// What the MessagePack reader makes of the less usual encodings: binary values read as text, of a repeated
// key the last counts, keys match by exact case, and a package nested deeper than 64 levels is refused.
TEST(LoadTest, MessagePackDetails) {
  // Builds a package with nothing but a header. MessagePack states a map's size ahead of its
  // content, so header_keys must equal the number of pairs header_rest writes; the magic adds one
  // more.
  auto pack = [](const std::function<void(Packer&)>& header_rest, int header_keys) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack_map(1);
    pk.pack(std::string("header"));
    pk.pack_map(static_cast<uint32_t>(header_keys + 1));
    pk.pack(std::string("magic"));
    // Without the magic the bytes would be handed to TOML, and the details under test would never
    // show.
    pk.pack(std::string(kMagic));
    header_rest(pk);
    return std::string(buf.data(), buf.size());
  };
  auto p = LoadTRXProfileFromBytes(pack(
      [](Packer& pk) {
        pk.pack(std::string("name"));
        // The declared length and the body are written separately and have to agree: 3 for "Bin".
        pk.pack_bin(3);
        pk.pack_bin_body("Bin", 3);
        pk.pack(std::string("profile_id"));
        pk.pack(std::string("first"));
        // A repeated key counts as a pair of its own: name, profile_id twice, Description and tags
        // make the 5 passed below.
        pk.pack(std::string("profile_id"));
        pk.pack(std::string("second"));
        pk.pack(std::string("Description"));
        pk.pack(std::string("not mine"));
        pk.pack(std::string("tags"));
        pk.pack_array(2);
        pk.pack_bin(1);
        pk.pack_bin_body("a", 1);
        pk.pack_nil();
      },
      5));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->header.name, "Bin");
  EXPECT_EQ(p->header.profile_id, "second");
  EXPECT_EQ(p->header.description, "");
  // The binary tag reads as text and the nil one keeps its place as an empty string.
  EXPECT_EQ(p->header.tags, (std::vector<std::string>{"a", ""}));

  // An unknown key holding lists nested `levels` deep, under the header map inside the top map.
  auto nested = [&](int levels) {
    return pack(
        [levels](Packer& pk) {
          pk.pack(std::string("extra"));
          for (int i = 0; i < levels; ++i) pk.pack_array(1);
          pk.pack_nil();
        },
        1);
  };
  // The top map and the header map take two levels, so 62 lists reach exactly 64 and are accepted,
  // while 63 make 65.
  EXPECT_TRUE(LoadTRXProfileFromBytes(nested(62)));
  auto deep = LoadTRXProfileFromBytes(nested(63));
  ASSERT_FALSE(deep);
  // The depth error itself isn't shown; the bytes go on to TOML, which reports its own syntax
  // error.
  EXPECT_TRUE(deep.error().Text().starts_with("toml: ")) << deep.error().Text();
}

TEST(LoadTest, FileErrors) {
  auto p = LoadTRXProfile("/nonexistent/dir/profile.trx");
  ASSERT_FALSE(p);
  // The text after the path comes from the operating system's message for a missing file.
  EXPECT_EQ(p.error().Text(), "open /nonexistent/dir/profile.trx: No such file or directory");
}

TEST(JSONFormTest, AbsentListsAreNullEmptyListsAreArrays) {
  auto empty = LoadTRXProfileFromBytes("");
  ASSERT_TRUE(empty);
  // Compared as text to fix the key order and to show that every key is written even when nothing
  // was read.
  EXPECT_EQ(ProfileJSON(*empty),
            R"({"header":{"magic":"","version":0,"profile_id":"","name":"","description":"","target_app":"",)"
            R"("min_app_version":"","created_at":0,"created_by":"","tags":null},"directory":null,)"
            R"("configurations":{"schema":"","defaults":"","layout":""},"resources":null})");
  ojson pkg = SamplePackage();
  // Empty lists instead of absent ones: they must come back as [] after loading and writing.
  pkg["header"]["tags"] = ojson::array();
  pkg["directory"] = ojson::array();
  pkg["resources"] = ojson::array();
  auto p = LoadTRXProfileFromBytes(MsgPack(pkg));
  ASSERT_TRUE(p);
  auto j = nlohmann::json::parse(ProfileJSON(*p));
  EXPECT_EQ(j["header"]["tags"], nlohmann::json::array());
  EXPECT_EQ(j["directory"], nlohmann::json::array());
  EXPECT_EQ(j["resources"], nlohmann::json::array());
}

// The program's own packages: encoded as the format says and complete.
TEST(BuiltinTest, EncodingAndContent) {
  // Adding or removing a built-in package means changing this number too.
  ASSERT_EQ(internal::Table().size(), 3u);
  for (const internal::EmbeddedFile& f : internal::Table()) {
    SCOPED_TRACE(std::string(f.path));
    // The header comes first, its keys in order: magic, then version as a positive fixint (0x01).
    std::string_view head = "\x84\xa6header\x8a\xa5magic\xb5TRELLIVOX_APP_PROFILE\xa7version\x01";
    // In MessagePack 0x84 opens a map of 4 keys, 0x8a one of 10, and 0xb5 a string of 21 bytes,
    // the length of the magic.
    EXPECT_TRUE(f.data.starts_with(head));
    // 0xd3 marks a full-width int64. The literal is split after \xaa because the c of "created_at"
    // is a hex digit and would be read as part of the escape. The length 12 is one length byte,
    // ten letters and the marker.
    EXPECT_NE(f.data.find(std::string_view("\xaa" "created_at\xd3", 12)), std::string_view::npos);
    // 0xc0 is nil: the tags key is written, with no list behind it.
    EXPECT_NE(f.data.find(std::string_view("\xa4tags\xc0", 6)), std::string_view::npos);
    auto p = LoadTRXProfileFromBytes(f.data);
    ASSERT_TRUE(p) << p.error().Text();
    // The embedded path has to follow the profile id, so renaming one requires renaming the other.
    EXPECT_EQ(f.path, "/" + p->header.profile_id + "/profile.trx");
    EXPECT_EQ(p->header.target_app, "VAXO");
    EXPECT_EQ(p->header.min_app_version, "3.26.0");
    EXPECT_EQ(p->header.description, "");
    EXPECT_FALSE(p->header.tags.has_value());
    ResourceCounts n = p->CountResources();
    // Taken from the directory; the loop below goes through the resources themselves.
    EXPECT_EQ((std::vector<int64_t>{n.dashboards, n.rules, n.data_collectors, n.transforms}),
              (std::vector<int64_t>{2, 0, 0, 3}));
    for (const Resource& r : p->Resources()) {
      auto data = nlohmann::json::parse(r.resource.data);
      if (r.type == "transform") {
        EXPECT_EQ(data["config"]["nodeID"], "vSensor");
      } else {
        // The name is held twice, in the resource record and in its payload, and the two must
        // agree.
        EXPECT_EQ(data["name"], r.name);
      }
    }
  }
}

}  // namespace
}  // namespace vaxo::profiles
