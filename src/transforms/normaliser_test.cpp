// The engine with a real normaliser over a registry of the test's own in its normaliser slots, as the
// start sequence wires them.
#include "datacollectors/processor/processor.h"
#include "devicemgr/handlers.h"
#include "flags/flags.h"
#include "transforms/test_support.h"

namespace vaxo::transforms {
namespace {

// Routes the engine's results through a real normaliser, so the tests see what the device registry
// does to them.
class NormalisedResultsTest : public testing::EngineFixture {
 protected:
  // The base SetUp has already built the engine, yet the functions can be set afterwards: the
  // lambdas in Uses() look at these members on each call. The registry needs the database that the
  // base SetUp opens, so that call comes first.
  void SetUp() override {
    EngineFixture::SetUp();
    flags::Get().AppDir = std::filesystem::path(db::Handle()->Path()).parent_path().string();
    ASSERT_TRUE(registry.Open({.db = db::Handle()}));
    process_message = [this](msg::Msg* m) { return normaliser.Process(m); };
    process_metrics = [this](std::string_view node, msg::ValueTable& data) {
      return normaliser.ProcessMetrics(node, data);
    };
  }

  // Declared before the normaliser, which is constructed with a reference to it.
  devicemgr::Registry registry;
  datacollectors::processor::Normaliser normaliser{registry};
};

TEST_F(NormalisedResultsTest, AResultForAnAliasedDeviceJoinsItsMessage) {
  auto added = devicemgr::HandleAddDevice(
      registry,
      R"({"deviceId":"pump-serial-42","alias":"pump","isEnabled":true,"metrics":{"flow":{"type":"number"},)"
      R"("flow_lpm":{"type":"number","setPrecision":true,"precision":1}}})");
  ASSERT_EQ(added.status, 201) << added.body;
  Add("compute", R"({"name":"lpm","expression":"metric('pump', 'flow') * 60.123","nodeID":"pump-serial-42","metric":"flow_lpm"})");

  auto got = Pass(testing::Reading("pump", {{"flow", Value(2.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetCtxString(msg::kCtxDeviceID, ""), "pump");
  EXPECT_EQ(got[0]->DataMap.at("flow"), Value(2.0));
  EXPECT_EQ(got[0]->DataMap.at("flow_lpm"), Value(120.2));  // the device's precision applied
}

// The device declares only "t", yet t_f = 20 * 1.8 + 32 = 68 must still be delivered and leave no
// error on the device.
TEST_F(NormalisedResultsTest, AResultTheRegisteredDeviceDoesNotDeclareIsNoError) {
  auto added = devicemgr::HandleAddDevice(registry, R"({"deviceId":"boiler","isEnabled":true,"metrics":{"t":{"type":"number"}}})");
  ASSERT_EQ(added.status, 201) << added.body;
  Add("compute", R"({"name":"f","expression":"metric('boiler', 't') * 1.8 + 32","nodeID":"boiler","metric":"t_f"})");

  auto got = Pass(testing::Reading("boiler", {{"t", Value(20.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DataMap.at("t_f"), Value(68.0));
  EXPECT_EQ(registry.GetDevice("boiler")->GetLastError(), "");
}

// "room" is neither the sender nor registered beforehand, so its result, 2 + 1 = 3, travels in a
// second message after the reading.
TEST_F(NormalisedResultsTest, AResultForANewNodeRegistersIt) {
  Add("compute", R"({"name":"c","expression":"metric('dev1', 't') + 1","nodeID":"room","metric":"t_plus"})");
  auto got = Pass(testing::Reading("dev1", {{"t", Value(2.0)}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->GetCtxString(msg::kCtxDeviceID, ""), "room");
  EXPECT_EQ(got[1]->DataMap.at("t_plus"), Value(3.0));
  EXPECT_NE(registry.GetDeviceByIDOrAlias("room"), nullptr);
}

}  // namespace
}  // namespace vaxo::transforms
