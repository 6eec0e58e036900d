// Export records: conversions and their JSON and MessagePack forms.
#include "rulesengine/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"

namespace vaxo::rulesengine {
namespace {

namespace kvdb = platform::kvdb;
namespace json = platform::json;

// Nearly every exported field is set away from its default, so that one lost in a conversion shows
// up as a difference; IsServerTime stays false. The quotes, the ampersands and the angle brackets
// also put JSON escaping to the test.
TriggerRecT sampleTrigger() {
  TriggerRecT t;
  t.ID = "cn0a1b2c3d4e5f6g7h8i";
  t.Name = "boiler <hot>";
  t.Condition = "[/boiler/temp] > 20 && changed(\"[/boiler/state]\")";
  t.IsEn = true;
  t.UIContext = "{\"x\":1}";
  t.TUnits = 1;
  t.Timer = 5;
  t.ResetTimer = true;
  t.IsTimeSlot = true;
  t.StartTime = "22:00";
  t.EndTime = "6:00";
  t.IsSchedule = true;
  t.SchedulerConfig = {2, "07:30", 0, 0};
  t.IsConditionValid = true;
  return t;
}

TEST(Export, RuleRoundTripsThroughJSON) {
  ActionRecT a{"cn0a1b2c3d4e5f6g7h8j", "mail", 2, R"({"to":["ops"]})", true, "cn0a1b2c3d4e5f6g7h8k"};
  RuleExport r{ToExport(sampleTrigger()), {ToExport(a)}};
  auto text = EncodeRuleJSON(r);
  ASSERT_TRUE(text) << text.error().Text();
  auto back = DecodeRuleJSON(*text);
  ASSERT_TRUE(back) << back.error().Text();
  // The schedule reads back as the plain object JSON yields (numbers as floats), so compare texts.
  EXPECT_EQ(EncodeRuleJSON(*back).value_or(""), *text);
  // ToTriggerRecT drops the id and the schedule, so this equality covers the remaining fields. The
  // id is compared on its own next, and the schedule was covered by comparing the encoded texts.
  EXPECT_EQ(ToTriggerRecT(back->Trigger), ToTriggerRecT(r.Trigger));
  EXPECT_EQ(back->Trigger.ID, r.Trigger.ID);
  EXPECT_EQ(back->Actions, r.Actions);

  // The stored trigger and its export read alike in JSON, schedule included.
  std::string stored;
  json::Writer w(&stored);
  WriteJSON(w, sampleTrigger());
  ASSERT_TRUE(w.Finish());
  // The same schedule appears with its keys in two orders: alphabetical from the export's value
  // map, field order from the stored struct. That is why fragments are checked here instead of
  // whole texts.
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("schedulerConfig":{"at":"07:30","duration":0,"frequencyType":2,"unit":0})"));
  EXPECT_THAT(stored, ::testing::HasSubstr(R"("schedulerConfig":{"frequencyType":2,"at":"07:30","unit":0,"duration":0})"));
  for (const char* key : {"\"resetTimer\":true", "\"isTimeSlot\":true", "\"isSchedule\":true", "\"isConditionValid\":true",
                          "\"is_en\":true", "\"units\":1", "\"ui_context\":"}) {
    EXPECT_THAT(*text, ::testing::HasSubstr(key));
    EXPECT_THAT(stored, ::testing::HasSubstr(key));
  }
}

TEST(Export, ImportMakesNewRecords) {
  TriggerRecT t = ToTriggerRecT(ToExport(sampleTrigger()));
  TriggerRecT want = sampleTrigger();
  want.ID.clear();
  // The sample's schedule {2, "07:30", 0, 0} must come back zeroed, although IsSchedule itself
  // stays true.
  want.SchedulerConfig = {};
  EXPECT_EQ(t, want) << "no id and no schedule are carried over";

  // NextID survives the import even though it names a record of another system; only the first
  // field is blanked.
  ActionRecT a = ToActionRecT(ToExport(ActionRecT{"id1", "n", 102, "{}", true, "other-system-id"}));
  EXPECT_EQ(a, (ActionRecT{"", "n", 102, "{}", true, "other-system-id"}));

  // Missing keys are accepted. The schedule then stays null instead of becoming an empty map, and
  // the record made from it has frequency type 0.
  auto bare = DecodeRuleJSON(R"({"trigger":{"id":"x","name":"n","condition":"true"},"actions":[]})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Trigger.SchedulerConfig.IsNull());
  EXPECT_EQ(ToTriggerRecT(bare->Trigger).SchedulerConfig.FrequencyType, 0);
  EXPECT_FALSE(DecodeRuleJSON("[1]"));
  // Lenient binding has a limit: a number given as a string is refused, not converted.
  EXPECT_FALSE(DecodeRuleJSON(R"({"trigger":{"timer":"5"}})"));
}

TEST(Export, MessagePackUsesSnakeCaseKeys) {
  RuleExport r{ToExport(sampleTrigger()), {ToExport(ActionRecT{"a", "mail", 2, "{}", false, ""})}};
  std::string packed = kvdb::EncodeValue(kvdb::Codec::MsgPack, r);
  // Decoding to a generic document exposes the keys as they were packed, which a typed read would
  // hide. ElementsAre below then fixes their order as well as their spelling.
  auto doc = kvdb::Decode(kvdb::Codec::MsgPack, packed);
  ASSERT_TRUE(doc);
  const kvdb::Doc::Object* top = doc->IfObject();
  ASSERT_NE(top, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *top) {
    if (k != "trigger") continue;
    for (const auto& [tk, tv] : *v.IfObject()) keys.push_back(tk);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "condition", "is_en", "ui_context", "units", "timer",
                                           "reset_timer", "is_time_slot", "is_server_time", "start", "end",
                                           "is_schedule", "scheduler_config", "is_condition_valid"));
  RuleExport back;
  ASSERT_TRUE(kvdb::DecodeValue(kvdb::Codec::MsgPack, packed, &back));
  EXPECT_EQ(back.Trigger.Name, r.Trigger.Name);
  EXPECT_EQ(back.Actions, r.Actions);
}

}  // namespace
}  // namespace vaxo::rulesengine
