// The form in which a rule leaves and enters the system: one self-contained RuleExport with its trigger
// and its actions in running order, without the store's link records. Profile packages write these as
// JSON when they export the configuration and read them back when a package is applied; applying goes
// through the store (AddTrigger, then AddAction and AddActionToTrigger for each action in order).
//
// JSON keys equal those of the stored records' JSON (records.h). The MessagePack form (the kvdb schemas
// below, encoded with kvdb::EncodeValue) uses snake_case keys: reset_timer, is_time_slot, is_server_time,
// is_schedule, scheduler_config, is_condition_valid.
//
// Plain values: copy freely between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/kvdb/schema.h"
#include "rulesengine/records.h"

namespace vaxo::rulesengine {

struct TriggerExport {
  std::string ID;
  std::string Name;
  std::string Condition;
  bool IsEnabled = false;
  std::string UIContext;
  int64_t TimerUnits = 0;
  int64_t Timer = 0;
  bool ResetTimer = false;
  bool IsTimeSlot = false;
  bool IsServerTime = false;
  std::string StartTime;
  std::string EndTime;
  bool IsSchedule = false;
  // Any value: a map {frequencyType, at, unit, duration} when made by ToExport, whatever the encoding
  // gave when read; null means absent (left out of JSON).
  platform::base::Value SchedulerConfig;
  bool IsConditionValid = false;

  static const platform::kvdb::Schema<TriggerExport>& RecordSchema();
  bool operator==(const TriggerExport&) const = default;
};

struct ActionExport {
  std::string ID;
  std::string Name;
  int64_t Kind = 0;
  std::string Options;
  bool IsNext = false;
  std::string NextID;

  static const platform::kvdb::Schema<ActionExport>& RecordSchema();
  bool operator==(const ActionExport&) const = default;
};

struct RuleExport {
  TriggerExport Trigger;
  std::vector<ActionExport> Actions;  // running order

  static const platform::kvdb::Schema<RuleExport>& RecordSchema();
  bool operator==(const RuleExport&) const = default;
};

// Every field copied, ID included; SchedulerConfig always holds the trigger's schedule as a map.
TriggerExport ToExport(const TriggerRecT& t);
ActionExport ToExport(const ActionRecT& a);
// Every field copied but ID (left empty: the store gives a new one) and, for a trigger, the schedule
// (left zero: an importer of a scheduled rule reads it from the export's value itself).
TriggerRecT ToTriggerRecT(const TriggerExport& e);
ActionRecT ToActionRecT(const ActionExport& e);

// The JSON text of a rule.
platform::base::Result<std::string> EncodeRuleJSON(const RuleExport& r);
void WriteJSON(platform::json::Writer& w, const RuleExport& r);
// Reads a rule from JSON (lenient binding); fails on text that is not a JSON object or on a value of the
// wrong kind.
platform::base::Result<RuleExport> DecodeRuleJSON(std::string_view text);

}  // namespace vaxo::rulesengine
