/*
 * Checks captures from Prepare to the event that the inspector ends up holding, and the
 * text-or-bytes decision on its own. The capture tests all work on the one inspector returned by
 * Default(), so the fixture switches it on and empties it before each test and switches it off and
 * empties it afterwards. Events are read back through the inspector's own list, not from the
 * capture.
 */
#include "datacollectors/dcinspect/dcinspect.h"

#include <gtest/gtest.h>

namespace vaxo::datacollectors::dcinspect {
namespace {

namespace di = datainspector;

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    di::Default().SetConfig(true, std::nullopt);
    di::Default().Clear();
  }
  void TearDown() override {
    di::Default().SetConfig(false, std::nullopt);
    di::Default().Clear();
    msgs_.clear();
  }
  // The fixture keeps the owning pointer, so the returned raw pointer stays good until TearDown;
  // growth of msgs_ moves the owners, not the messages they point to.
  msg::Msg* Message(msg::ValueTable ctx) {
    msg::MsgPtr m = msg::GetMsg();
    m->CtxMap = std::move(ctx);
    msgs_.push_back(std::move(m));
    return msgs_.back().get();
  }
  // The newest event the inspector holds.
  di::Event Newest() {
    auto list = di::Default().List();
    EXPECT_FALSE(list.empty());
    // EXPECT_FALSE does not stop the function, so the empty list is handled again here before
    // front() is used.
    return list.empty() ? di::Event{} : *di::Default().Get(list.front().ID);
  }

 private:
  std::vector<msg::MsgPtr> msgs_;
};

TEST_F(CaptureTest, NothingWhileTheInspectorIsOff) {
  // SetUp has just switched the inspector on, so it must go off before Prepare, which is where the
  // state is looked at.
  di::Default().SetEnabled(false);
  auto cap = Prepare("serial", "/dev/ttyS0", "text/plain", nullptr, *Message({}));
  EXPECT_FALSE(cap.Active());
  cap.SetNormalized({{"t", base::Value(1.0)}});
  cap.Warn("partial");
  cap.Done();
  EXPECT_EQ(di::Default().Count(), 0);
}

TEST_F(CaptureTest, OneEventPerPayload) {
  auto raw = std::make_shared<const base::Bytes>(base::Bytes{'1', ',', '2'});
  auto cap = Prepare("tcpcsv", "0.0.0.0:7000 <- 10.0.0.9:5100", "text/csv", raw,
                     *Message({{"DeviceID", base::Value("press-1")}, {"DataCollectorName", base::Value("Line 2")}}));
  ASSERT_TRUE(cap.Active());
  cap.SetNormalized({{"a", base::Value(1.0)}, {"b", base::Value(2.0)}});
  cap.Done();
  cap.Done();  // a completed capture is spent
  ASSERT_EQ(di::Default().Count(), 1);
  di::Event e = Newest();
  EXPECT_EQ(e.Source, "tcpcsv");
  EXPECT_EQ(e.Label, "0.0.0.0:7000 <- 10.0.0.9:5100");
  EXPECT_EQ(e.Status, "ok");
  EXPECT_EQ(e.Message, "");
  EXPECT_EQ(e.ContentType, "text/csv");
  // This compares the shared pointers, so it holds only if the event refers to the very same
  // buffer and not to an equal copy.
  EXPECT_EQ(e.RawPayload, raw);
  ASSERT_NE(e.Normalized, nullptr);
  EXPECT_EQ(e.Normalized->size(), 2u);
  EXPECT_EQ(e.Metadata, (std::map<std::string, std::string>{{"deviceID", "press-1"}, {"dataCollector", "Line 2"}}));
  EXPECT_TRUE(e.Timestamp.IsUTC());
}

TEST_F(CaptureTest, DeviceCollectorAndStatus) {
  struct Case {
    const char* name;
    msg::ValueTable ctx;
    std::function<void(Capture&)> complete;
    const char* status;
    const char* message;
    std::map<std::string, std::string> metadata;
  };
  // A missing collector name must leave out the dataCollector key altogether, not store an empty
  // text. The device 7 is a number in the context and arrives as the text "7".
  const Case cases[] = {
      {"no device: the label", {}, [](Capture& c) { c.Done(base::Error("refused")); }, "error", "refused",
       {{"deviceID", "port-3"}}},
      {"numeric device", {{"DeviceID", base::Value(7)}}, [](Capture& c) { c.Warn("2 of 5 registers"); }, "warning",
       "2 of 5 registers", {{"deviceID", "7"}}},
      {"null device", {{"DeviceID", base::Value()}}, [](Capture& c) { c.Info("reconnected"); }, "info", "reconnected",
       {{"deviceID", "port-3"}}},
      {"error text", {{"DataCollectorName", base::Value("M1")}}, [](Capture& c) { c.Error("bad frame"); }, "error",
       "bad frame", {{"deviceID", "port-3"}, {"dataCollector", "M1"}}},
  };
  for (const auto& c : cases) {
    auto cap = Prepare("modbus", "port-3", "", nullptr, *Message(c.ctx));
    c.complete(cap);
    di::Event e = Newest();
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Metadata, c.metadata) << c.name;
  }
}

TEST(ContentTypeTest, TextOrBytes) {
  struct Case {
    std::string data;
    const char* want;
  };
  // The NUL case gives its length of 3 explicitly, since building the string from the literal
  // alone would stop after "a".
  const Case cases[] = {
      {"", "text/plain"},
      {"12.5,20.1\r\n", "text/plain"},
      {"tab\there", "text/plain"},
      {"caf\xc3\xa9 \xe2\x82\xac", "text/plain"},
      {"\xc2\x85", "text/plain"},  // a control character from 128 upward counts as text
      {std::string("a\0b", 3), "application/octet-stream"},
      {"\x7f", "application/octet-stream"},
      {"\x1b[0m", "application/octet-stream"},
      {"\xff\xfe", "application/octet-stream"},
      {"\xc3", "application/octet-stream"},          // cut short
      {"\xc0\xaf", "application/octet-stream"},      // overlong
      {"\xed\xa0\x80", "application/octet-stream"},  // surrogate
  };
  // PrintToString escapes unprintable bytes, so a failing case can be read in the output.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.data), c.want) << ::testing::PrintToString(c.data);
}

}  // namespace
}  // namespace vaxo::datacollectors::dcinspect
