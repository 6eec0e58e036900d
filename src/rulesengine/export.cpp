#include "rulesengine/export.h"

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rulesengine/record_tables.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace base = platform::base;

namespace record = platform::record;

namespace {

using record::F;
using TE = TriggerExport;
using AE = ActionExport;

// JSON keys as the stored records' own (record_tables.h), which is what Copy pairs the fields by; the
// MessagePack names are snake_case.
constexpr auto kTriggerExportFields = record::Fields<TE>(
    F("id", "id", &TE::ID),
    F("name", "name", &TE::Name),
    F("condition", "condition", &TE::Condition),
    F("is_en", "is_en", &TE::IsEnabled),
    F("ui_context", "ui_context", &TE::UIContext, record::kOmitEmpty),
    F("units", "units", &TE::TimerUnits),
    F("timer", "timer", &TE::Timer),
    F("reset_timer", "resetTimer", &TE::ResetTimer),
    F("is_time_slot", "isTimeSlot", &TE::IsTimeSlot),
    F("is_server_time", "isServerTime", &TE::IsServerTime),
    F("start", "start", &TE::StartTime),
    F("end", "end", &TE::EndTime),
    F("is_schedule", "isSchedule", &TE::IsSchedule),
    F("scheduler_config", "schedulerConfig", &TE::SchedulerConfig, record::kOmitNull),
    F("is_condition_valid", "isConditionValid", &TE::IsConditionValid));

constexpr auto kActionExportFields = record::Fields<AE>(
    F("id", "id", &AE::ID),
    F("name", "name", &AE::Name),
    F("kind", "kind", &AE::Kind),
    F("options", "options", &AE::Options),
    F("is_next", "is_next", &AE::IsNext),
    F("next_id", "next_id", &AE::NextID));

}  // namespace

const kvdb::Schema<TriggerExport>& TriggerExport::RecordSchema() {
  static const auto s = record::MakeSchema<TE>("TriggerExport", kTriggerExportFields);
  return s;
}

const kvdb::Schema<ActionExport>& ActionExport::RecordSchema() {
  static const auto s = record::MakeSchema<AE>("ActionExport", kActionExportFields);
  return s;
}

const kvdb::Schema<RuleExport>& RuleExport::RecordSchema() {
  static const auto s = kvdb::Schema<RuleExport>("RuleExport")
                            .Field("trigger", &RuleExport::Trigger)
                            .Field("actions", &RuleExport::Actions);
  return s;
}

TriggerExport ToExport(const TriggerRecT& t) {
  TriggerExport e;
  record::Copy(tables::kTriggerFields, t, kTriggerExportFields, &e);
  e.SchedulerConfig = base::Value(
      record::ToValueMap(record::Describe<scheduler::SchedulerConfig>::fields, t.SchedulerConfig));
  return e;
}

ActionExport ToExport(const ActionRecT& a) {
  ActionExport e;
  record::Copy(tables::kActionFields, a, kActionExportFields, &e);
  return e;
}

TriggerRecT ToTriggerRecT(const TriggerExport& e) {
  TriggerRecT t;
  record::Copy(kTriggerExportFields, e, tables::kTriggerFields, &t);
  t.ID.clear();
  return t;
}

ActionRecT ToActionRecT(const ActionExport& e) {
  ActionRecT a;
  record::Copy(kActionExportFields, e, tables::kActionFields, &a);
  a.ID.clear();
  return a;
}

void WriteJSON(json::Writer& w, const RuleExport& r) {
  w.BeginObject().Key("trigger");
  record::WriteObject(w, kTriggerExportFields, r.Trigger);
  w.Key("actions").BeginArray();
  for (const auto& a : r.Actions) record::WriteObject(w, kActionExportFields, a);
  w.EndArray().EndObject();
}

base::Result<std::string> EncodeRuleJSON(const RuleExport& r) {
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, r);
  if (!w.Finish()) return base::Fail("encoding rule failed");
  return out;
}

base::Result<RuleExport> DecodeRuleJSON(std::string_view text) {
  RuleExport r;
  auto st = json::Bind(text, [&r](json::Binder& b) {
    b.Object("trigger", [t = &r.Trigger](json::Binder& o) { record::Bind(o, kTriggerExportFields, t); });
    b.Records<ActionExport>("actions", &r.Actions,
                            [](json::Binder& o, ActionExport& a) { record::Bind(o, kActionExportFields, &a); });
  });
  if (!st) return base::Fail(st.error().Text());
  return r;
}

}  // namespace vaxo::rulesengine
