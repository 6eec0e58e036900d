/*
 * Runs the device and dashboard handlers against the fixture's registry and compares statuses and
 * JSON bodies, often to the letter. Tests set up devices with the fixture's Add (through a body)
 * or Discover (unregistered, as if first seen by its data), then call the handlers without the
 * registry argument that handlers.h declares. Where it matters they look past the reply, at the
 * record in memory, the export file, or the state after Restart. Table-driven tests pass each
 * row's name along, so that a failure tells which row it was.
 */
#include "devicemgr/handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "devicemgr/admin.h"
#include "devicemgr/dashboard.h"
#include "devicemgr/test_env.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/kvdb/codec.h"

namespace vaxo::devicemgr {
namespace {

namespace base = platform::base;
namespace json = platform::json;

// The member `key` of a JSON object text.
base::Value Member(const std::string& body, const std::string& key) {
  // A body that is not JSON is reported here and gives a null value, so the caller's comparison
  // fails instead of crashing. A missing key gives null too.
  auto v = json::Decode(body);
  EXPECT_TRUE(v) << body;
  if (!v || !v->IsMap()) return {};
  auto it = v->IfMap()->find(key);
  return it == v->IfMap()->end() ? base::Value() : it->second;
}

// Gives "" when there is no error text, so that rows expecting success can be compared in the same
// way as refusals.
std::string Error(const platform::http::Response& r) { return Member(r.body, "error").IsString() ? Member(r.body, "error").AsString() : ""; }

using HandlersTest = RegistryTest;

// Follows one device through create, read, a refused second create, a save over it and the metric
// listing.
TEST_F(HandlersTest, CreateWithMetricSettings) {
  const std::string body =
      R"({"deviceId":"boiler","alias":"b1","isEnabled":true,"timeout":30,"tags":"a,b",
          "metrics":{"t":{"alias":"temp","units":"C","type":"number","expression":"value / 10","setPrecision":true,"precision":1}}})";
  auto r = HandleAddDevice(body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Member(r.body, "isRegistered"), base::Value(true));
  // Numbers decoded from JSON compare as doubles, hence the cast.
  EXPECT_EQ(Member(r.body, "createdAt"), base::Value(static_cast<double>(clock_->Now().UnixSec())));
  const std::string id = Member(r.body, "id").AsString();
  EXPECT_EQ(id.size(), 20u);

  auto got = HandleGetDevice("boiler");
  ASSERT_EQ(got.status, 200);
  // The whole body has to match: reading the device back changes none of its fields.
  EXPECT_EQ(got.body, r.body);
  // "description" is not in the request, yet it is written out as an empty text; the key order is
  // checked as well.
  EXPECT_NE(got.body.find(R"("metrics":{"t":{"alias":"temp","units":"C","description":"","type":"number",)"
                          R"("expression":"value / 10","setPrecision":true,"precision":1}})"),
            std::string::npos)
      << got.body;
  EXPECT_EQ(HandleGetDevice("b1").status, 404);  // no alias lookup

  auto again = HandleAddDevice(body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Error(again), "Device 'boiler' already exists");

  // The same body, alias included, is accepted this time, because a device does not collide with
  // its own alias. The unchanged id shows that the record was updated, not replaced.
  auto saved = HandleSaveDevice("boiler", body);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(Member(saved.body, "id"), base::Value(id));

  auto rows = ListMetrics("", "", 0);
  ASSERT_TRUE(rows);
  // The row carries the aliases "b1" and "temp" in place of "boiler" and "t", and the path is
  // built from them.
  EXPECT_EQ(*rows, (std::vector<MetricRow>{{"b1", "temp", "/b1/temp", "number"}}));
}

// Takes a body through each stage of refusal: schema, decoding of the text, the handler's own
// identifier check and the compiling of expressions. {"alias":"x"} gets past the schema and is
// stopped only by the identifier check.
TEST_F(HandlersTest, RefusedBodies) {
  // One character more than the 128 allowed.
  const std::string long_id(129, 'x');
  struct {
    const char* name;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix ending in "..."
  } cases[] = {
      {"wrong types", R"({"deviceId":5,"isEnabled":"yes"})", 400,
       "Device ID must be of type: string\nEnabled must be of type: boolean"},
      {"too long", R"({"deviceId":")" + long_id + R"("})", 400, "Device ID must not exceed 128 characters"},
      {"timeout range", R"({"deviceId":"d","timeout":86401})", 400, "Timeout must not exceed 86400"},
      {"metric rules", R"({"deviceId":"d","metrics":{"t":{"type":"float","precision":5}}})", 400,
       "Type must be one of: number, bool, string, latlon\nPrecision must not exceed 4"},
      {"not JSON", "{nope", 400, "validation failed: ..."},
      {"not an object", "[]", 400, " must be of type: object"},
      {"no identifier", R"({"alias":"x"})", 400, "deviceId is required"},
      {"expression", R"({"deviceId":"d","metrics":{"t":{"expression":"value +"}}})", 400,
       "failed to compile expression for metric 't': ..."},
  };
  for (const auto& c : cases) {
    auto r = HandleAddDevice(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The end of such a message comes from the parser or the expression compiler, so only the
    // start is compared. "validation failed: ..." has 22 characters; without the three dots, the
    // first 19 have to match.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(Error(r).starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(Error(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(HandleAddDevice(std::nullopt).status, 400);
  EXPECT_EQ(Error(HandleAddDevice(std::nullopt)), "failed to read request body");
  // None of the refused bodies left a device in memory or caused an export to be written.
  EXPECT_EQ(HandleListDevices().body, "[]");
  EXPECT_FALSE(std::filesystem::exists(ExportFile()));
}

// The rows share one registry and run in order. Refused rows change nothing; the fifth gives
// "kitchen" its own name as alias, and the sixth sets "k" again.
TEST_F(HandlersTest, AliasConflicts) {
  Add(R"({"deviceId":"kitchen","alias":"k"})");
  Discover("garage", {"t"});  // derived aliases of discovered devices are not checked
  struct {
    const char* name;
    const char* route;  // nullptr: create
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"alias is another identifier", nullptr, R"({"deviceId":"a","alias":"kitchen"})", 409,
       "Alias 'kitchen' is already in use as a deviceID for another record"},
      {"alias is a discovered identifier", "b", R"({"alias":"garage"})", 409,
       "Alias 'garage' is already in use as a deviceID for another record"},
      {"alias of a stored device", nullptr, R"({"deviceId":"c","alias":"k"})", 409,
       "Alias 'k' is already in use for device 'kitchen'"},
      {"identifier is a stored alias", "k", R"({})", 409,
       "A device with ID 'k' is already in use as an alias for device 'kitchen'"},
      {"own identifier as alias", "kitchen", R"({"alias":"kitchen"})", 200, ""},
      {"own alias kept", "kitchen", R"({"alias":"k"})", 200, ""},
  };
  for (const auto& c : cases) {
    // Rows with a route test PUT, where the identifier comes from the path; the others test POST,
    // where it comes from the body.
    auto r = c.route ? HandleSaveDevice(c.route, c.body) : HandleAddDevice(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Error(r), c.error) << c.name;
  }
}

// Covers the three uses of PUT: making a device, replacing its fields whole, and registering one
// that was only discovered.
TEST_F(HandlersTest, SaveReplacesFieldsAndRegisters) {
  // PUT of an unknown identifier creates it under the route's identifier.
  auto r = HandleSaveDevice("pump", R"({"deviceId":"ignored","isEnabled":true,"metrics":{"rpm":{}}})");
  // 200 although the device is new; 201 is kept for POST.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.body, "deviceId"), base::Value("pump"));
  EXPECT_EQ(GetDevice("ignored"), nullptr);
  // A save without metrics leaves none, and absent keys become empty.
  r = HandleSaveDevice("pump", R"({"description":"d"})");
  ASSERT_EQ(r.status, 200);
  // The first save had enabled the device; leaving the key out of the second turns it off again.
  EXPECT_EQ(Member(r.body, "isEnabled"), base::Value(false));
  EXPECT_TRUE(GetDevice("pump")->Metrics.empty());

  // Saving a discovered device registers it and keeps what it had.
  auto disc = Discover("AA:01", {"t"});
  UpdateLastSeen("AA:01", 1700000123);
  // Copied before the save, because `disc` is the very object the save updates and would otherwise
  // be compared with itself.
  const std::string id = disc->ID;
  const int64_t created = disc->CreatedAt;
  // Moves the clock so that updatedAt (created + 100) can be told from createdAt, which must not
  // move.
  clock_->Advance(base::Duration::Seconds(100));
  r = HandleSaveDevice("AA:01", R"({"isEnabled":true,"metrics":{"t":{}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares pointers: the record is updated in place, so whoever already holds it sees the new
  // settings.
  EXPECT_EQ(GetDevice("AA:01"), disc);
  EXPECT_EQ(Member(r.body, "id"), base::Value(id));
  EXPECT_EQ(Member(r.body, "createdAt"), base::Value(static_cast<double>(created)));
  EXPECT_EQ(Member(r.body, "updatedAt"), base::Value(static_cast<double>(created + 100)));
  EXPECT_EQ(Member(r.body, "lastSeen"), base::Value(1700000123.0));
  EXPECT_EQ(Member(r.body, "isRegistered"), base::Value(true));
  // The alias derived on discovery is gone, since the body names none and the field is replaced
  // whole.
  EXPECT_EQ(Member(r.body, "alias"), base::Value(""));
}

// The export lists registered devices only, so a discovery alone creates no file, and deleting the
// last registered device removes it.
TEST_F(HandlersTest, ExportFileFollowsTheRegisteredDevices) {
  Discover("disc", {"t"});
  EXPECT_FALSE(std::filesystem::exists(ExportFile()));
  Add(R"({"deviceId":"one","isEnabled":true})");
  Add(R"({"deviceId":"two"})");
  std::string text = ReadExport();
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": ")) << text;
  EXPECT_NE(text.find("\"deviceId\": \"one\""), std::string::npos);
  EXPECT_NE(text.find("\"deviceId\": \"two\""), std::string::npos);
  EXPECT_EQ(text.find("\"deviceId\": \"disc\""), std::string::npos);
  // The mask keeps just the permission bits: the owner may read and write, everybody else may
  // read.
  EXPECT_EQ(std::filesystem::status(ExportFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  EXPECT_EQ(HandleDisableDevice("one").body, "\"disabled\"");
  EXPECT_NE(ReadExport().find("\"isEnabled\": false"), std::string::npos);
  // "two" was added without isEnabled and is false all along, so only the absence of any true
  // shows that "one" was switched off.
  EXPECT_EQ(ReadExport().find("\"isEnabled\": true"), std::string::npos);
  EXPECT_EQ(HandleEnableDevice("one").body, "\"enabled\"");
  EXPECT_NE(ReadExport().find("\"isEnabled\": true"), std::string::npos);

  EXPECT_EQ(HandleDeleteDevice("one").body, "\"deleted\"");
  EXPECT_EQ(ReadExport().find("\"deviceId\": \"one\""), std::string::npos);
  EXPECT_EQ(HandleDeleteDevice("two").status, 200);
  EXPECT_FALSE(std::filesystem::exists(ExportFile()));  // the last registered device went
}

TEST_F(HandlersTest, EnableDisableAndDelete) {
  Add(R"({"deviceId":"d","isEnabled":true})");
  // Gives the device an error to lose; without it the check for an empty text below would prove
  // nothing.
  GetDevice("d")->SetLastError("old");
  EXPECT_EQ(HandleDisableDevice("d").status, 200);
  EXPECT_FALSE(GetDevice("d")->IsEnabled);
  EXPECT_EQ(GetDevice("d")->GetLastError(), "");
  Restart();  // stored
  EXPECT_FALSE(GetDevice("d")->IsEnabled);

  // Wrapped as functions of one type so that a single loop can check the 404 and its exact body
  // for all four.
  const std::function<platform::http::Response(std::string_view)> handlers[] = {
      [this](std::string_view id) { return HandleEnableDevice(id); },
      [this](std::string_view id) { return HandleDisableDevice(id); },
      [this](std::string_view id) { return HandleGetDevice(id); },
      [this](std::string_view id) { return HandleDeleteDevice(id); },
  };
  for (const auto& handler : handlers) {
    auto r = handler("nobody");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"device not found"})");
  }

  // A discovered device is deleted from memory only and comes back as a new one.
  auto disc = Discover("disc", {});
  EXPECT_EQ(HandleDeleteDevice("disc").body, "\"deleted\"");
  EXPECT_EQ(GetDevice("disc"), nullptr);
  // `disc` still holds the deleted record, so its ID can be compared with that of the newly
  // discovered one.
  EXPECT_NE(Discover("disc", {})->ID, disc->ID);

  EXPECT_EQ(HandleDeleteDevice("d").status, 200);
  // After the restart the device could only come back from the database, so its absence shows that
  // the stored record went too.
  Restart();
  EXPECT_EQ(GetDevice("d"), nullptr);
}

// "b" is added before "a" to show that the order comes from sorting. "off" is disabled and appears
// under its alias as /c/..., while "z" is discovered and not registered.
TEST_F(HandlersTest, MetricListings) {
  Add(R"({"deviceId":"b","isEnabled":true,"metrics":{"temp":{"type":"number"},"on":{"type":"bool"}}})");
  Add(R"({"deviceId":"a","isEnabled":true,"metrics":{"temp":{"type":"number"},"hum":{"alias":"humidity","type":"number"}}})");
  Add(R"({"deviceId":"off","alias":"c","metrics":{"volt":{"type":"number"},"DevicesRegistered":{}}})");
  Discover("z", {"x"});

  struct {
    const char* name;
    std::string search, type;
    // Zero and negative both mean no limit: the row with -1 still gets four paths, having lost
    // /c/... to "disabled" and /z/x to "unregistered".
    int64_t limit;
    std::vector<std::string> exclude;
    std::vector<std::string> paths;
  } cases[] = {
      {"all, node then metric", "", "", 0, {}, {"/a/humidity", "/a/temp", "/b/on", "/b/temp", "/c/DevicesRegistered", "/c/volt", "/z/x"}},
      {"limit", "", "", 2, {}, {"/a/humidity", "/a/temp"}},
      {"negative limit", "", "", -1, {"disabled", "unregistered"}, {"/a/humidity", "/a/temp", "/b/on", "/b/temp"}},
      {"search ignores case", "TEMP", "", 0, {}, {"/a/temp", "/b/temp"}},
      {"exact type", "", "bool", 0, {}, {"/b/on"}},
      {"unknown words ignored", "", "", 0, {"other"}, {"/a/humidity", "/a/temp", "/b/on", "/b/temp", "/c/DevicesRegistered", "/c/volt", "/z/x"}},
  };
  for (const auto& c : cases) {
    auto rows = ListMetrics(c.search, c.type, c.limit, c.exclude);
    ASSERT_TRUE(rows);
    std::vector<std::string> paths;
    for (const auto& row : *rows) paths.push_back(row.Path);
    EXPECT_EQ(paths, c.paths) << c.name;
  }

  // Distinct names of enabled devices, sorted.
  EXPECT_EQ(HandleListMetrics().body, R"(["humidity","on","temp","x"])");

  auto nodes = ListNodes(false);
  ASSERT_TRUE(nodes);
  // The disabled device "c" is left out here, while the discovered "z" stays in.
  EXPECT_EQ(nodes->Names, (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(nodes->Meta.at("a").MetricCount, 2);
  EXPECT_TRUE(nodes->Meta.at("a").IsRegistered);
  EXPECT_FALSE(nodes->Meta.at("z").IsRegistered);
}

TEST_F(HandlersTest, MetricsForNodes) {
  Add(R"({"deviceId":"a","isEnabled":true,"metrics":{"temp":{"type":"number"},"flag":{"type":"bool"}}})");
  Add(R"({"deviceId":"b","metrics":{"temp":{"type":"number"},"volt":{"type":"number"},"DevicesRegistered":{}}})");
  // Knows a value for /a/temp alone, so the other entries must come without a "value" key.
  read_latest = [](const std::string& path) -> std::optional<LatestValue> {
    std::optional<LatestValue> latest;
    if (path == "/a/temp") {
      latest.emplace();
      latest->value = 21.5;
    }
    return latest;
  };
  // With no filter the temp of "a" hides that of "b"; restricted to "b", the same name is listed
  // from "b" and has no value. "b" is disabled throughout, and its "DevicesRegistered" never
  // shows.
  struct {
    const char* name;
    NodesRequest req;
    const char* want;
  } cases[] = {
      {"first node wins, disabled included", {},
       R"([{"node":"a","metric":"flag","type":"bool"},{"node":"a","metric":"temp","value":21.5,"type":"number"},)"
       R"({"node":"b","metric":"volt","type":"number"}])"},
      {"type in any case", {{}, {}, "NUMBER"},
       R"([{"node":"a","metric":"temp","value":21.5,"type":"number"},{"node":"b","metric":"volt","type":"number"}])"},
      {"nodes", {{"b"}, {}, ""},
       R"([{"node":"b","metric":"temp","type":"number"},{"node":"b","metric":"volt","type":"number"}])"},
      {"nothing", {{"x"}, {}, ""}, "[]"},
  };
  for (const auto& c : cases) {
    auto r = HandleListMetricsForNodes(c.req);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }

  NodesRequest bound;
  // Both keys differ in letter case from the names bound in NodesRequest::Bind and still have to
  // match.
  auto st = json::Bind(R"({"nodes":["a"],"TYPE":"bool"})", [&](json::Binder& b) { bound.Bind(b); });
  ASSERT_TRUE(st);
  EXPECT_EQ(bound.Nodes, std::vector<std::string>{"a"});
  EXPECT_EQ(bound.Type, "bool");

  auto failed = HandleListMetricsForNodes(base::Fail("Request body can't be empty"));
  EXPECT_EQ(failed.status, 500);
  // This failure is a bare JSON string, not the {"error": ...} object of the other refusals.
  EXPECT_EQ(failed.body, R"("Error in reading request data:Request body can't be empty")");
}

// The dashboard settings live on the process's database (start-up's node "devicedashboard").
TEST_F(HandlersTest, DeviceDashboard) {
  ASSERT_TRUE(db::Open(dir_ + "/process.dat"));
  // Closes the database on every way out, including the early return of a failed ASSERT.
  struct Closer {
    ~Closer() { db::Close(); }
  } closer;
  ASSERT_TRUE(InitializeDeviceDashboard());
  // Nothing has been saved yet, so these are the defaults.
  EXPECT_EQ(HandleGetDeviceDashboard().body, R"({"refreshInterval":5,"settings":{}})");
  auto r = HandleSaveDeviceDashboard(R"({"refreshInterval":10,"settings":{"cols":3}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"device dashboard saved successfully"})");
  // Zero and absent fields keep what is stored.
  EXPECT_EQ(HandleSaveDeviceDashboard(R"({"refreshInterval":0})").status, 200);
  EXPECT_EQ(HandleGetDeviceDashboard().body, R"({"refreshInterval":10,"settings":{"cols":3}})");
  // Settings are replaced whole, not merged: "cols" is gone afterwards, while the interval left
  // out of the body stays at 10.
  EXPECT_EQ(HandleSaveDeviceDashboard(R"({"settings":{"rows":1}})").status, 200);
  EXPECT_EQ(HandleGetDeviceDashboard().body, R"({"refreshInterval":10,"settings":{"rows":1}})");

  // Covers an empty body, JSON that is not an object, and a wrong type for each of the two fields.
  for (const char* bad : {"", "[]", R"({"settings":5})", R"({"refreshInterval":"x"})"}) {
    auto b = HandleSaveDeviceDashboard(bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, R"({"error":"invalid request body"})");
  }
}

// The stored dashboard settings' names, order and kinds.
TEST(DeviceDashboardRecord, StoredForm) {
  // The stored form includes "id", which the GET reply leaves out. The exact text is compared, so
  // renaming or reordering a key fails here.
  DashboardConfig c{.ID = "default", .RefreshInterval = 5, .Settings = {{"a", base::Value(true)}}};
  EXPECT_EQ(platform::kvdb::EncodeValue(platform::kvdb::Codec::JSON, c),
            R"({"id":"default","refreshInterval":5,"settings":{"a":true}})");
}

}  // namespace
}  // namespace vaxo::devicemgr
