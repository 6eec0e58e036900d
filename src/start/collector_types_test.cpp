/*
 * Checks the built-in collector types from four sides: names and per-type facts, the addresses
 * that listening types report, the JSON answer of the type list route, and the name-to-number
 * lookup used for profile packages. Each test builds its list with CollectorTypes, and the last
 * two pass it through ManagerOptions to a DataCollectors manager. The expected values are written
 * out in full, so a changed description in a collector package shows up here as a differing name,
 * fact or address.
 */
#include "start/collector_types.h"

#include <gtest/gtest.h>

#include "datacollectors/handlers.h"
#include "datacollectors/manager.h"
#include "platform/json/codec.h"
#include "profiles/apply.h"

namespace vaxo::start {
namespace {

namespace dc = datacollectors;

// The server's types keep the names, the facts and the answers they had when the framework knew them by
// number.
TEST(CollectorTypesTest, NamesAndFacts) {
  const dc::TypeList types = CollectorTypes();
  // Numbers 5 and 17 have no entry in the list; they are here to pin down that an unknown number
  // gives an empty name.
  const std::map<int, std::string> names = {
      {1, "tcpClient"},     {2, "tcpServer"},      {3, "modbus"},      {4, "dataAPI"},      {5, ""},
      {6, "tcpCSV"},        {7, "customPlugins"},  {8, "mqttBroker"},  {9, "vSensor"},      {10, "sensecap"},
      {11, "openLogSerial"}, {12, "serial"},       {13, "mqttclient"}, {14, "modbusclient"}, {15, "labjackclient"},
      {16, "arduinounoq"},  {17, ""}};
  for (const auto& [number, name] : names) {
    SCOPED_TRACE(number);
    EXPECT_EQ(types.Name(number), name);
    const dc::TypeDescription* d = types.Find(number);
    // Type 3 has a name but no make function, while 5 and 17 have no description at all; the check
    // below accepts both as not implemented.
    const bool implemented = number != 3 && number != 5 && number != 17;
    EXPECT_EQ(d != nullptr && d->make != nullptr, implemented);
    if (d == nullptr) continue;
    // Every property that is set adds one string, in the order of these checks, so the lists in
    // `want` must keep that order: type 13 gives "stored disabled", then "schema", then its secret
    // path.
    std::vector<std::string> facts;
    if (d->one_instance) facts.push_back(d->one_instance->Text());
    if (d->stored_disabled) facts.push_back("stored disabled");
    if (d->slow_start) facts.push_back("slow start");
    if (d->runs_child_processes) facts.push_back("child processes");
    if (d->settings_listener) facts.push_back("settings listener");
    if (d->upgrade_from_196) facts.push_back("upgrade");
    if (d->product_default) facts.push_back(std::string(d->product_default->product_code));
    if (!d->config_schema.empty()) facts.push_back("schema");
    for (std::string_view p : d->secret_paths) facts.push_back(std::string(p));
    const std::map<int, std::vector<std::string>> want = {
        {4, {"settings listener", "controller.options.key"}},
        {7, {"child processes"}},
        {8, {"Error adding datacollector - Only one instance of MQTT Broker is supported.", "upgrade",
             "controller.options.password"}},
        {10, {"controller.options.key"}},
        {13, {"stored disabled", "schema", "controller.options.password"}},
        {16, {"Error adding datacollector - Only one instance of Qualcomm Arduino Bridge is supported.", "slow start",
              "TR-VAXOONE-UNOQ"}},
    };
    auto it = want.find(number);
    // A type absent from `want` must have no facts, so a flag newly set on type 9, for instance,
    // fails here until it is listed.
    EXPECT_EQ(facts, it == want.end() ? std::vector<std::string>() : it->second);
  }

  // The broker's 1.9.6 records get the TCP listener's flag.
  auto upgraded = types.Find(8)->upgrade_from_196(R"({"controller":{"options":{"port":"1883"}}})");
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(*upgraded, R"({"controller":{"options":{"port":"1883","isHost":true}}})");
}

TEST(CollectorTypesTest, ListenerAddresses) {
  const dc::TypeList types = CollectorTypes();
  struct Case {
    int type;
    const char* options;
    const char* address;
  };
  const Case cases[] = {
      {8, R"({"isHost":true,"host":"0.0.0.0","port":"1883","isTls":false,"tlsPort":"8883","isWS":true,"wsHost":"","wsPort":"8080"})",
       "mqtt://localhost:1883, ws://localhost:8080"},
      {8, R"({"isHost":true,"host":"10.0.0.1","port":"1883","isWSTls":true,"wsTlsHost":"Any","wsTlsPort":"8443","isTls":true,"tlsHost":"h","tlsPort":""})",
       "mqtt://10.0.0.1:1883, wss://localhost:8443"},
      {8, R"({"isHost":false,"port":"1883"})", ""},
      {4, R"({"addr":"0.0.0.0","port":"9000"})", "http://0.0.0.0:9000"},
      {4, R"({"addr":"Any","port":"9001"})", "http://localhost:9001"},
      {4, R"({})", "http://:"},
      {6, R"({"addr":"","port":"7000"})", ":7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto options = platform::json::Decode(c.options);
    ASSERT_TRUE(options && options->IfMap());
    const dc::TypeDescription* d = types.Find(c.type);
    ASSERT_TRUE(d && d->listener_address);
    EXPECT_EQ(d->listener_address(*options->IfMap()), c.address);
  }
  for (const dc::TypeDescription& d : types.All()) {
    // The reverse check: a type outside these three must have no address function, so a new
    // listening type has to be added here too.
    const bool listens = d.number == 4 || d.number == 6 || d.number == 8;
    EXPECT_EQ(d.listener_address != nullptr, listens) << d.number;
  }
}

// The type list route: types 1 and 2 never, 16 only on the UNO Q; keys in text order.
TEST(CollectorTypesTest, TypeListRoute) {
  for (const char* product : {"TR-TEST", "TR-VAXOONE-UNOQ"}) {
    dc::ManagerOptions o;
    o.product_code = product;
    o.types = CollectorTypes();
    dc::DataCollectors manager(o);
    platform::http::Request req;
    auto reply = dc::HandleListDataCollectorsTypes(manager, req);
    EXPECT_EQ(reply.status, 200);
    // Keys are compared as text, so "10" to "15" come before "4".
    std::string want =
        R"({"10":"Seeed Studio SenseCAP","11":"SparkFun OpenLog Serial","12":"Serial","13":"MQTT Client","14":"Modbus Client","15":"Labjack Client",)";
    // Type 16 sorts between "15" and "4", hence the answer is put together in three pieces. The x
    // in the raw string's delimiter is needed because the text itself contains a closing
    // parenthesis followed by a quote.
    if (std::string_view(product) == "TR-VAXOONE-UNOQ") want += R"x("16":"Qualcomm Arduino Bridge (Preview)",)x";
    want += R"("4":"HTTP Listener","6":"TCP CSV","7":"Custom Plug-In","8":"MQTT Broker","9":"Virtual Sensor"})";
    EXPECT_EQ(reply.body, want) << product;
  }
}

// Profile packages name the server's types as they always did; the preview type of one product is not
// named.
TEST(CollectorTypesTest, ProfileTypeNames) {
  dc::ManagerOptions o;
  o.types = CollectorTypes();
  const auto number_of =
      profiles::ServerTargets({.collectors = std::make_shared<dc::DataCollectors>(o)}).CollectorTypeNumber;
  const std::map<std::string, int> names = {
      {"tcpClient", 1},     {"tcpServer", 2},      {"modbus", 3},      {"dataAPI", 4},       {"tcpCSV", 6},
      {"customPlugins", 7}, {"mqttBroker", 8},     {"vSensor", 9},     {"sensecap", 10},     {"openLogSerial", 11},
      {"serial", 12},       {"mqttclient", 13},    {"modbusclient", 14}, {"labjackclient", 15}};
  for (const auto& [name, number] : names) EXPECT_EQ(number_of(name), number) << name;
  // Names must match exactly, including case: "MQTTBroker" is not "mqttBroker", and the prefix
  // "mqtt" finds nothing.
  for (const char* name : {"arduinounoq", "", "MQTTBroker", "mqtt"}) EXPECT_EQ(number_of(name), std::nullopt) << name;
}

}  // namespace
}  // namespace vaxo::start
