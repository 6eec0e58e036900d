#include "rulesengine/export.h"

#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace base = platform::base;

const kvdb::Schema<TriggerExport>& TriggerExport::RecordSchema() {
  static const auto s = kvdb::Schema<TriggerExport>("TriggerExport")
                            .Field("id", &TriggerExport::ID)
                            .Field("name", &TriggerExport::Name)
                            .Field("condition", &TriggerExport::Condition)
                            .Field("is_en", &TriggerExport::IsEnabled)
                            .Field("ui_context", &TriggerExport::UIContext)
                            .Field("units", &TriggerExport::TimerUnits)
                            .Field("timer", &TriggerExport::Timer)
                            .Field("reset_timer", &TriggerExport::ResetTimer)
                            .Field("is_time_slot", &TriggerExport::IsTimeSlot)
                            .Field("is_server_time", &TriggerExport::IsServerTime)
                            .Field("start", &TriggerExport::StartTime)
                            .Field("end", &TriggerExport::EndTime)
                            .Field("is_schedule", &TriggerExport::IsSchedule)
                            .Field("scheduler_config", &TriggerExport::SchedulerConfig)
                            .Field("is_condition_valid", &TriggerExport::IsConditionValid);
  return s;
}

const kvdb::Schema<ActionExport>& ActionExport::RecordSchema() {
  static const auto s = kvdb::Schema<ActionExport>("ActionExport")
                            .Field("id", &ActionExport::ID)
                            .Field("name", &ActionExport::Name)
                            .Field("kind", &ActionExport::Kind)
                            .Field("options", &ActionExport::Options)
                            .Field("is_next", &ActionExport::IsNext)
                            .Field("next_id", &ActionExport::NextID);
  return s;
}

const kvdb::Schema<RuleExport>& RuleExport::RecordSchema() {
  static const auto s = kvdb::Schema<RuleExport>("RuleExport")
                            .Field("trigger", &RuleExport::Trigger)
                            .Field("actions", &RuleExport::Actions);
  return s;
}

TriggerExport ToExport(const TriggerRecT& t) {
  base::ValueMap sched{{"frequencyType", base::Value(t.SchedulerConfig.FrequencyType)},
                       {"at", base::Value(t.SchedulerConfig.At)},
                       {"unit", base::Value(t.SchedulerConfig.Unit)},
                       {"duration", base::Value(t.SchedulerConfig.Duration)}};
  return TriggerExport{t.ID,         t.Name,       t.Condition,    t.IsEn,      t.UIContext,
                       t.TUnits,     t.Timer,      t.ResetTimer,   t.IsTimeSlot, t.IsServerTime,
                       t.StartTime,  t.EndTime,    t.IsSchedule,   base::Value(std::move(sched)),
                       t.IsConditionValid};
}

ActionExport ToExport(const ActionRecT& a) { return ActionExport{a.ID, a.Name, a.Kind, a.Options, a.IsNext, a.NextID}; }

TriggerRecT ToTriggerRecT(const TriggerExport& e) {
  TriggerRecT t;
  t.Name = e.Name;
  t.Condition = e.Condition;
  t.IsEn = e.IsEnabled;
  t.UIContext = e.UIContext;
  t.TUnits = e.TimerUnits;
  t.Timer = e.Timer;
  t.ResetTimer = e.ResetTimer;
  t.IsTimeSlot = e.IsTimeSlot;
  t.IsServerTime = e.IsServerTime;
  t.StartTime = e.StartTime;
  t.EndTime = e.EndTime;
  t.IsSchedule = e.IsSchedule;
  t.IsConditionValid = e.IsConditionValid;
  return t;
}

ActionRecT ToActionRecT(const ActionExport& e) { return ActionRecT{"", e.Name, e.Kind, e.Options, e.IsNext, e.NextID}; }

namespace {

void writeTrigger(json::Writer& w, const TriggerExport& t) {
  w.BeginObject()
      .Member("id", t.ID)
      .Member("name", t.Name)
      .Member("condition", t.Condition)
      .Member("is_en", t.IsEnabled)
      .MemberOmitEmpty("ui_context", t.UIContext)
      .Member("units", t.TimerUnits)
      .Member("timer", t.Timer)
      .Member("resetTimer", t.ResetTimer)
      .Member("isTimeSlot", t.IsTimeSlot)
      .Member("isServerTime", t.IsServerTime)
      .Member("start", t.StartTime)
      .Member("end", t.EndTime)
      .Member("isSchedule", t.IsSchedule);
  if (!t.SchedulerConfig.IsNull()) w.Member("schedulerConfig", t.SchedulerConfig);
  w.Member("isConditionValid", t.IsConditionValid).EndObject();
}

void writeAction(json::Writer& w, const ActionExport& a) {
  w.BeginObject()
      .Member("id", a.ID)
      .Member("name", a.Name)
      .Member("kind", a.Kind)
      .Member("options", a.Options)
      .Member("is_next", a.IsNext)
      .Member("next_id", a.NextID)
      .EndObject();
}

}  // namespace

void WriteJSON(json::Writer& w, const RuleExport& r) {
  w.BeginObject().Key("trigger");
  writeTrigger(w, r.Trigger);
  w.Key("actions").BeginArray();
  for (const auto& a : r.Actions) writeAction(w, a);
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
    b.Object("trigger", [t = &r.Trigger](json::Binder& o) {
      o.Field("id", &t->ID)
          .Field("name", &t->Name)
          .Field("condition", &t->Condition)
          .Field("is_en", &t->IsEnabled)
          .Field("ui_context", &t->UIContext)
          .Field("units", &t->TimerUnits)
          .Field("timer", &t->Timer)
          .Field("resetTimer", &t->ResetTimer)
          .Field("isTimeSlot", &t->IsTimeSlot)
          .Field("isServerTime", &t->IsServerTime)
          .Field("start", &t->StartTime)
          .Field("end", &t->EndTime)
          .Field("isSchedule", &t->IsSchedule)
          .Field("schedulerConfig", &t->SchedulerConfig)
          .Field("isConditionValid", &t->IsConditionValid);
    });
    b.Records<ActionExport>("actions", &r.Actions, [](json::Binder& o, ActionExport& a) {
      o.Field("id", &a.ID)
          .Field("name", &a.Name)
          .Field("kind", &a.Kind)
          .Field("options", &a.Options)
          .Field("is_next", &a.IsNext)
          .Field("next_id", &a.NextID);
    });
  });
  if (!st) return base::Fail(st.error().Text());
  return r;
}

}  // namespace vaxo::rulesengine
