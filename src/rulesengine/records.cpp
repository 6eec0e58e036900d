#include "rulesengine/records.h"

#include "platform/json/bind.h"
#include "platform/json/writer.h"

namespace vaxo::platform::kvdb {

// A schedule is stored as a nested object with the scheduler's field names.
template <>
struct Convert<scheduler::SchedulerConfig> {
  static Doc To(const scheduler::SchedulerConfig& s) {
    Doc::Object o;
    o.emplace_back("FrequencyType", Doc::Int(s.FrequencyType));
    o.emplace_back("At", Doc::String(s.At));
    o.emplace_back("Unit", Doc::Int(s.Unit));
    o.emplace_back("Duration", Doc::Int(s.Duration));
    return Doc::Obj(std::move(o));
  }
  static Status From(const Doc& d, scheduler::SchedulerConfig* out) {
    if (d.IsNull()) return base::Ok();
    const Doc::Object* o = d.IfObject();
    if (o == nullptr) return internal::WrongType(d, "object");
    for (const auto& [k, v] : *o) {
      Status st = base::Ok();
      if (k == "FrequencyType") st = Convert<int64_t>::From(v, &out->FrequencyType);
      if (k == "At") st = Convert<std::string>::From(v, &out->At);
      if (k == "Unit") st = Convert<int64_t>::From(v, &out->Unit);
      if (k == "Duration") st = Convert<int64_t>::From(v, &out->Duration);
      if (!st) return st;
    }
    return base::Ok();
  }
};

}  // namespace vaxo::platform::kvdb

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace json = platform::json;

const kvdb::Schema<TriggerRecT>& TriggerRecT::RecordSchema() {
  static const auto s = kvdb::Schema<TriggerRecT>("TriggerRecT")
                            .Key("ID", &TriggerRecT::ID)
                            .Unique("Name", &TriggerRecT::Name)
                            .Field("Condition", &TriggerRecT::Condition)
                            .Field("IsEn", &TriggerRecT::IsEn)
                            .Field("UIContext", &TriggerRecT::UIContext)
                            .Field("TUnits", &TriggerRecT::TUnits)
                            .Field("Timer", &TriggerRecT::Timer)
                            .Field("ResetTimer", &TriggerRecT::ResetTimer)
                            .Field("IsTimeSlot", &TriggerRecT::IsTimeSlot)
                            .Field("IsServerTime", &TriggerRecT::IsServerTime)
                            .Field("StartTime", &TriggerRecT::StartTime)
                            .Field("EndTime", &TriggerRecT::EndTime)
                            .Field("IsSchedule", &TriggerRecT::IsSchedule)
                            .Field("SchedulerConfig", &TriggerRecT::SchedulerConfig)
                            .Field("IsConditionValid", &TriggerRecT::IsConditionValid);
  return s;
}

bool TriggerRecT::operator==(const TriggerRecT& o) const {
  const auto& a = SchedulerConfig;
  const auto& b = o.SchedulerConfig;
  return ID == o.ID && Name == o.Name && Condition == o.Condition && IsEn == o.IsEn && UIContext == o.UIContext &&
         TUnits == o.TUnits && Timer == o.Timer && ResetTimer == o.ResetTimer && IsTimeSlot == o.IsTimeSlot &&
         IsServerTime == o.IsServerTime && StartTime == o.StartTime && EndTime == o.EndTime &&
         IsSchedule == o.IsSchedule && IsConditionValid == o.IsConditionValid &&
         a.FrequencyType == b.FrequencyType && a.At == b.At && a.Unit == b.Unit && a.Duration == b.Duration;
}

const kvdb::Schema<ActionRecT>& ActionRecT::RecordSchema() {
  static const auto s = kvdb::Schema<ActionRecT>("ActionRecT")
                            .Key("ID", &ActionRecT::ID)
                            .Unique("Name", &ActionRecT::Name)
                            .Field("Kind", &ActionRecT::Kind)
                            .Field("Options", &ActionRecT::Options)
                            .Field("IsNext", &ActionRecT::IsNext)
                            .Field("NextID", &ActionRecT::NextID);
  return s;
}

const kvdb::Schema<TriggerActionRecT>& TriggerActionRecT::RecordSchema() {
  static const auto s = kvdb::Schema<TriggerActionRecT>("TriggerActionRecT")
                            .Key("ID", &TriggerActionRecT::ID)
                            .Field("TrigID", &TriggerActionRecT::TrigID)
                            .Field("ActionID", &TriggerActionRecT::ActionID);
  return s;
}

void WriteJSON(json::Writer& w, const scheduler::SchedulerConfig& s) {
  w.BeginObject()
      .Member("frequencyType", s.FrequencyType)
      .Member("at", s.At)
      .Member("unit", s.Unit)
      .Member("duration", s.Duration)
      .EndObject();
}

void WriteJSON(json::Writer& w, const TriggerRecT& t) {
  w.BeginObject()
      .Member("id", t.ID)
      .Member("name", t.Name)
      .Member("condition", t.Condition)
      .Member("is_en", t.IsEn)
      .MemberOmitEmpty("ui_context", t.UIContext)
      .Member("units", t.TUnits)
      .Member("timer", t.Timer)
      .Member("resetTimer", t.ResetTimer)
      .Member("isTimeSlot", t.IsTimeSlot)
      .Member("isServerTime", t.IsServerTime)
      .Member("start", t.StartTime)
      .Member("end", t.EndTime)
      .Member("isSchedule", t.IsSchedule)
      .Key("schedulerConfig");
  WriteJSON(w, t.SchedulerConfig);
  w.Member("isConditionValid", t.IsConditionValid).EndObject();
}

void WriteJSON(json::Writer& w, const ActionRecT& a) {
  w.BeginObject()
      .Member("id", a.ID)
      .Member("name", a.Name)
      .Member("kind", a.Kind)
      .Member("options", a.Options)
      .Member("is_next", a.IsNext)
      .Member("next_id", a.NextID)
      .EndObject();
}

void BindSchedule(json::Binder& b, scheduler::SchedulerConfig* s) {
  b.Field("frequencyType", &s->FrequencyType).Field("at", &s->At).Field("unit", &s->Unit).Field("duration", &s->Duration);
}

void BindTrigger(json::Binder& b, TriggerRecT* t) {
  b.Field("id", &t->ID)
      .Field("name", &t->Name)
      .Field("condition", &t->Condition)
      .Field("is_en", &t->IsEn)
      .Field("ui_context", &t->UIContext)
      .Field("units", &t->TUnits)
      .Field("timer", &t->Timer)
      .Field("resetTimer", &t->ResetTimer)
      .Field("isTimeSlot", &t->IsTimeSlot)
      .Field("isServerTime", &t->IsServerTime)
      .Field("start", &t->StartTime)
      .Field("end", &t->EndTime)
      .Field("isSchedule", &t->IsSchedule)
      .Object("schedulerConfig", [s = &t->SchedulerConfig](json::Binder& o) { BindSchedule(o, s); })
      .Field("isConditionValid", &t->IsConditionValid);
}

}  // namespace vaxo::rulesengine
