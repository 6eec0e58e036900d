/*
 * Runs the settings store against real database files in a temporary directory. The fixture
 * supplies the file, fixed options and a stream for printed messages; kDefaults is the reference
 * list that Initialize's results are compared with. Tests either open a new file or prepare an
 * existing one with a header written past the Store, then call Initialize and read back. Log lines
 * are captured by LogLines, which receives the logger's event output for as long as it lives.
 */
#include "configs/configs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <variant>
#include <vector>

#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"

namespace vaxo::configs {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;

// Every line that reaches the error-event store while a test runs.
class LogLines {
 public:
  LogLines() {
    rlog::Initialize({});
    rlog::SetEventStoreWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return platform::base::Ok();
    });
  }
  // The writer holds a pointer to this object, so it is detached before lines_ and mu_ are
  // destroyed.
  ~LogLines() { rlog::SetEventStoreWriter(nullptr); }
  // Empties the list, so each call returns only the lines since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ConfigsTest : public testing::Test {
 protected:

  // EXPECT_TRUE does not stop the test, so a failed open returns nullptr to the caller instead of
  // dereferencing an empty result.
  std::shared_ptr<kvdb::DB> open() {
    auto db = kvdb::DB::Open(path_);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  // Fixed version and address keep the expectations independent of the build's version and the
  // flags. The Store keeps a pointer to printed_, which the fixture holds until the test ends.
  Store::Options options() { return Store::Options{.version = "4.0.1", .web_addr = ":9123", .out = &printed_}; }

  // A database as an earlier start left it: the header of `version` (none when nullopt).
  std::shared_ptr<kvdb::DB> existing(std::optional<std::string> version) {
    // The entries go straight to the node, so nothing but the header exists and Initialize must
    // supply the rest.
    auto db = open();
    kvdb::Node n = *db->From("AppConfig");
    EXPECT_TRUE(n.SetEntry("AppHeader", "Magic", std::string("Trellivox")));
    EXPECT_TRUE(n.SetEntry("AppHeader", "AppMagic", std::string("VAXO")));
    if (version) {
      EXPECT_TRUE(n.SetEntry("AppHeader", "AppVersion", *version));
    }
    return db;
  }

  platform::testing::TempDir dir_{"configs"};
  // Declared after dir_, because members are initialised in declaration order and the path is
  // taken from it.
  std::string path_ = dir_.File("trvaxo.dat");
  std::ostringstream printed_;
};

using Default = std::variant<std::string, bool, int64_t>;
struct Setting {
  const char* bucket;
  const char* key;
  Default value;
};

// Mirrors setDefaultConfig and has to be extended along with it; webm/Port is the address from
// options(). Types are spelled out so that each value selects the intended alternative of the
// variant.
const Setting kDefaults[] = {
    {"webm", "Port", std::string(":9123")},
    {"webm", "isSSL", false},
    {"webm", "SSLCert", std::string()},
    {"webm", "SSLKey", std::string()},
    {"dapi", "IsConfigFromFile", false},
    {"dapi", "Addr", std::string("Any")},
    {"dapi", "Port", std::string("8100")},
    {"dapi", "Name", std::string("DefaultHTTPListener")},
    {"dapi", "Status", true},
    {"dapi", "ReadTimeout", int64_t{10}},
    {"dapi", "WriteTimeout", int64_t{10}},
    {"DataDashboard", "Size", int64_t{1}},
    {"SystemDashboard", "Size", int64_t{1}},
    {"customDC", "isProcessCleared", true},
    {"mdns", "Enabled", true},
    {"mdns", "HostName", std::string("trvaxo")},
    {"mdns", "Domain", std::string("local.")},
    {"mdns", "UDPDiscoveryEnabled", true},
    {"mdns", "UDPDiscoveryPort", int64_t{9125}},
};

// Uses the *WithErr getters, since the plain ones would let a missing setting pass for a default
// of false or empty text. A failed ASSERT leaves only this function, so the caller's loop goes on
// to the next setting.
void expectStored(const Store& s, const Setting& d) {
  SCOPED_TRACE(std::string(d.bucket) + "/" + d.key);
  if (auto* text = std::get_if<std::string>(&d.value)) {
    auto v = s.GetStringWithErr(d.bucket, d.key);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, *text);
  } else if (auto* b = std::get_if<bool>(&d.value)) {
    auto v = s.GetBoolWithErr(d.bucket, d.key);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, *b);
  } else {
    auto v = s.GetIntWithErr(d.bucket, d.key);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, std::get<int64_t>(d.value));
  }
}

TEST_F(ConfigsTest, NewFileIsPrivateAndHoldsEveryDefault) {
  auto db = open();
  ASSERT_TRUE(db->Created());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Store s(options());
  const auto before = platform::base::Time::Now();
  ASSERT_TRUE(s.Initialize(db, true));
  for (const auto& d : kDefaults) expectStored(s, d);
  EXPECT_EQ(s.GetString("AppHeader", "Magic"), "Trellivox");
  EXPECT_EQ(s.GetString("AppHeader", "AppMagic"), "VAXO");
  EXPECT_EQ(s.GetString("AppHeader", "AppVersion"), "4.0.1");
  EXPECT_EQ(s.RecordedAppVersion(), "");
  const auto created = s.GetInitTS();
  // Rounding down to the second tolerates a stored time without fractions: with before at 5.7 s, a
  // stored 5 s still passes.
  EXPECT_FALSE(created.Before(before.Truncate(platform::base::Duration::Seconds(1))));
  EXPECT_FALSE(created.After(platform::base::Time::Now()));
}

TEST_F(ConfigsTest, ExistingFileKeepsStoredValuesAndGetsMissingDefaults) {
  auto db = existing("4.0.0");
  kvdb::Node n = *db->From("AppConfig");
  // Values equal to a type's zero must survive as well as any other.
  ASSERT_TRUE(n.SetEntry("dapi", "Status", false));
  ASSERT_TRUE(n.SetEntry("dapi", "ReadTimeout", int64_t{0}));
  ASSERT_TRUE(n.SetEntry("mdns", "HostName", std::string()));
  ASSERT_TRUE(n.SetEntry("webm", "Port", std::string(":8080")));

  Store s(options());
  ASSERT_TRUE(s.Initialize(db, false)) << printed_.str();
  EXPECT_FALSE(s.GetBool("dapi", "Status"));
  // The fallbacks -1 and "?" differ from the stored values, so a failed read cannot look like a
  // surviving zero or empty text.
  EXPECT_EQ(s.GetIntWithErr("dapi", "ReadTimeout").value_or(-1), 0);
  EXPECT_EQ(s.GetStringWithErr("mdns", "HostName").value_or("?"), "");
  EXPECT_EQ(s.GetString("webm", "Port"), ":8080");
  // Everything else got its default.
  for (const auto& d : kDefaults) {
    const std::string id = std::string(d.bucket) + "/" + d.key;
    if (id != "dapi/Status" && id != "dapi/ReadTimeout" && id != "mdns/HostName" && id != "webm/Port") {
      expectStored(s, d);
    }
  }
  // The header is left for the start sequence to rewrite; the recorded version is the stored one.
  EXPECT_EQ(s.RecordedAppVersion(), "4.0.0");
  EXPECT_EQ(s.GetString("AppHeader", "AppVersion"), "4.0.0");
  // Initialize writes the creation time only for a new file, and existing() stored none.
  EXPECT_TRUE(s.GetInitTS().IsZero());
  EXPECT_EQ(printed_.str(), "");
}

TEST_F(ConfigsTest, CompatibilityCheck) {
  const std::string newer =
      "Trellivox VAXO version 4.0.1 cannot be used with a database created by a newer version (4.1.7) of the "
      "software. \n\n";
  // Stops before the version, which each case appends as it was stored; for the empty version the
  // brackets stay empty.
  const std::string older = "Trellivox VAXO 4.0.1 is not compatible with trvaxo.dat created by an older version (";
  struct Case {
    std::optional<std::string> version;  // nullopt: no "AppVersion" key
    std::string error;                   // empty: accepted
    std::string printed;                 // the start of what is printed
  } cases[] = {
      {"4.1.7", "version mismatch - database was created by newer version of application", newer},
      {"4.0.9", "", ""},
      {"4.0.1", "", ""},
      {"4", "", ""},  // no dot: compared unchanged, missing parts count 0
      {"3.9.0", "incompatible database - created by an older, unsupported version of the application",
       older + "3.9.0). "},
      {"", "incompatible database - created by an older, unsupported version of the application", older + "). "},
      {std::nullopt, "invalid application database", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>"));
    // Each case needs a fresh file; the previous db and Store went out of scope with their
    // iteration, before the file is removed.
    fs::remove(path_);
    printed_.str("");
    auto db = existing(c.version);
    Store s(options());
    auto st = s.Initialize(db, false);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      // The full stored text is kept, not the major.minor form used for comparing.
      EXPECT_EQ(s.RecordedAppVersion(), *c.version);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // An empty expectation makes this prefix test always true, hence the separate check that
    // nothing was printed.
    EXPECT_EQ(printed_.str().substr(0, c.printed.size()), c.printed);
    if (c.printed.empty()) {
      EXPECT_EQ(printed_.str(), "");
    } else {
      EXPECT_EQ(printed_.str().substr(printed_.str().size() - 2), "\n\n");
    }
  }

  // A header with the wrong magic words.
  for (auto [key, value] : {std::pair{"Magic", "Other"}, std::pair{"AppMagic", "XYZ"}}) {
    fs::remove(path_);
    auto db = existing("4.0.1");
    // Version 4.0.1 passes the version checks, so only the overwritten word can cause the error.
    ASSERT_TRUE(db->From("AppConfig")->SetEntry("AppHeader", key, std::string(value)));
    Store s(options());
    EXPECT_EQ(s.Initialize(db, false).error().Text(), "invalid application database") << key;
  }
}

TEST_F(ConfigsTest, BeforeInitializeEverythingSaysNotInitialized) {
  LogLines log;
  Store s(options());
  EXPECT_EQ(s.GetStringWithErr("webm", "Port").error().Text(), "database not initialized");
  EXPECT_TRUE(s.GetBytesWithErr("webm", "SSLKey").error().Is(ErrNotInitialized));
  EXPECT_EQ(s.GetInt("dapi", "ReadTimeout"), 0);
  s.SetString("webm", "Port", ":1");
  EXPECT_TRUE(s.GetInitTS().IsZero());
  EXPECT_EQ(s.RecordedAppVersion(), "");
  auto lines = log.Take();
  // Only GetInt and SetString log; the *WithErr getters return their error and GetInitTS stays
  // silent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(":dapi:ReadTimeout"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(":webm:Port"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("database not initialized"), std::string::npos) << lines[1];
}

TEST_F(ConfigsTest, GettersSettersAndSkipIfPresent) {
  LogLines log;
  Store s(options());
  auto db = open();
  ASSERT_TRUE(s.Initialize(db, true));
  // Drops whatever Initialize logged, so that later checks see only this test's calls.
  log.Take();

  s.SetString("sec", "k", "first");
  s.SetString("sec", "k", "second", true);  // present: skipped
  s.SetString("new", "k", "made", true);    // missing bucket: written
  EXPECT_EQ(s.GetString("sec", "k"), "first");
  EXPECT_EQ(s.GetString("new", "k"), "made");
  // The zero byte and 0xff must come back unchanged, neither cut at the zero nor treated as text.
  s.SetBytes("certs", "key", Bytes{0, 0xff});
  EXPECT_EQ(s.GetBytesWithErr("certs", "key").value_or(Bytes{}), (Bytes{0, 0xff}));
  s.SetInt("sec", "n", -5);
  EXPECT_EQ(s.GetInt("sec", "n"), -5);

  // Missing keys and buckets (the empty bucket name among them) are "not found" and are not logged.
  EXPECT_EQ(s.GetStringWithErr("sec", "none").error().Text(), "not found");
  EXPECT_EQ(s.GetBoolWithErr("nosection", "k").error().Text(), "not found");
  EXPECT_EQ(s.GetIntWithErr("", "k").error().Text(), "not found");
  EXPECT_EQ(s.GetString("sec", "none"), "");
  EXPECT_TRUE(log.Take().empty());

  // A value of another type reads as the zero value and is logged under the getter's name.
  EXPECT_FALSE(s.GetBool("sec", "k"));
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":sec:k"), std::string::npos) << lines[0];
}

// The inputs have no dot, one, two or three; parts are cut at dots and not by width, so "10.20"
// stays whole.
TEST(MajorMinor, Cuts) {
  EXPECT_EQ(majorMinor("4.0.1"), "4.0");
  EXPECT_EQ(majorMinor("4.1"), "4.1");
  EXPECT_EQ(majorMinor("4"), "4");
  EXPECT_EQ(majorMinor(""), "");
  EXPECT_EQ(majorMinor("10.20.30.40"), "10.20");
}

}  // namespace
}  // namespace vaxo::configs
