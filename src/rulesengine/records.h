// The stored rule records: triggers, actions and the links that attach an action to a trigger. They live
// in the database node "rulesengine" in the compact MessagePack codec, each type in its own bucket
// ("TriggerRecT", "ActionRecT", "TriggerActionRecT") keyed by its 20-character sortable identifier, so a
// bucket reads back in creation order. Trigger names and action names have unique indexes.
//
// The JSON forms are those of the REST bodies and answers. Plain values: copy freely between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kvdb/schema.h"
#include "scheduler/scheduler.h"

namespace vaxo::platform::json {
class Writer;
class Binder;
}  // namespace vaxo::platform::json
namespace vaxo::platform::http {
class FormBinder;
}  // namespace vaxo::platform::http

namespace vaxo::rulesengine {

// A rule's trigger: its condition, hold timer, daily time slot or schedule.
struct TriggerRecT {
  std::string ID;           // "id"
  std::string Name;         // "name": unique among triggers
  std::string Condition;    // "condition": metric paths in square brackets
  bool IsEn = false;        // "is_en": enabled
  std::string UIContext;    // "ui_context" (left out when empty): the web UI's own state
  int64_t TUnits = 0;       // "units": 1 means Timer is in minutes, anything else seconds
  int64_t Timer = 0;        // "timer": hold time; 0 none; always 0 for a scheduled trigger
  bool ResetTimer = false;  // "resetTimer": disarm after each firing at the end of a hold period
  bool IsTimeSlot = false;  // "isTimeSlot"
  bool IsServerTime = false;  // "isServerTime"
  std::string StartTime;    // "start": slot start, "15:04"
  std::string EndTime;      // "end": slot end, "15:04"
  bool IsSchedule = false;  // "isSchedule": evaluated by its schedule instead of by readings
  scheduler::SchedulerConfig SchedulerConfig;  // "schedulerConfig": always written
  bool IsConditionValid = false;  // "isConditionValid": false compiles the condition as "true"

  static const platform::kvdb::Schema<TriggerRecT>& RecordSchema();
  bool operator==(const TriggerRecT&) const;
};

// One action: its kind and the kind's options (JSON text that only the kind reads).
struct ActionRecT {
  std::string ID;       // "id"
  std::string Name;     // "name": unique among actions
  int64_t Kind = 0;     // "kind"
  std::string Options;  // "options"
  bool IsNext = false;  // "is_next": stored, listed and exported only
  std::string NextID;   // "next_id": stored, listed and exported only

  static const platform::kvdb::Schema<ActionRecT>& RecordSchema();
  bool operator==(const ActionRecT&) const = default;
};

// One action attached to one trigger.
struct TriggerActionRecT {
  std::string ID;        // "id"
  std::string TrigID;    // "trig_id"
  std::string ActionID;  // "action_id"

  static const platform::kvdb::Schema<TriggerActionRecT>& RecordSchema();
  bool operator==(const TriggerActionRecT&) const = default;
};

// JSON writers of the records.
void WriteJSON(platform::json::Writer& w, const scheduler::SchedulerConfig& s);
void WriteJSON(platform::json::Writer& w, const TriggerRecT& t);
void WriteJSON(platform::json::Writer& w, const ActionRecT& a);

// Binds the JSON keys of a trigger (lenient binding: absent keys keep the field's value).
void BindTrigger(platform::json::Binder& b, TriggerRecT* t);
// The same keys from a form's fields (the schedule has no form).
void BindTrigger(platform::http::FormBinder& f, TriggerRecT* t);
void BindSchedule(platform::json::Binder& b, scheduler::SchedulerConfig* s);

}  // namespace vaxo::rulesengine
