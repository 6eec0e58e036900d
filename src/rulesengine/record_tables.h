// The field tables of the stored rule records (platform/record/fields.h): one place for each record's
// stored names, JSON keys and flags, read by records.cpp and export.cpp. Internal to the package.
#pragma once

#include "platform/record/fields.h"
#include "rulesengine/records.h"

namespace vaxo::platform::record {

// A schedule is stored as a nested object with the scheduler's field names.
template <>
struct Describe<scheduler::SchedulerConfig> {
  using S = scheduler::SchedulerConfig;
  static constexpr auto fields = Fields<S>(F("FrequencyType", "frequencyType", &S::FrequencyType),
                                           F("At", "at", &S::At),
                                           F("Unit", "unit", &S::Unit),
                                           F("Duration", "duration", &S::Duration));
};

}  // namespace vaxo::platform::record

namespace vaxo::rulesengine::tables {

namespace record = platform::record;

using record::F;
using T = TriggerRecT;
using A = ActionRecT;
using L = TriggerActionRecT;

inline constexpr auto kTriggerFields = record::Fields<T>(
    F("ID", "id", &T::ID, record::kKey),
    F("Name", "name", &T::Name, record::kUnique),
    F("Condition", "condition", &T::Condition),
    F("IsEn", "is_en", &T::IsEn),
    F("UIContext", "ui_context", &T::UIContext, record::kOmitEmpty),
    F("TUnits", "units", &T::TUnits),
    F("Timer", "timer", &T::Timer),
    F("ResetTimer", "resetTimer", &T::ResetTimer),
    F("IsTimeSlot", "isTimeSlot", &T::IsTimeSlot),
    F("IsServerTime", "isServerTime", &T::IsServerTime),
    F("StartTime", "start", &T::StartTime),
    F("EndTime", "end", &T::EndTime),
    F("IsSchedule", "isSchedule", &T::IsSchedule),
    F("SchedulerConfig", "schedulerConfig", &T::SchedulerConfig),
    F("IsConditionValid", "isConditionValid", &T::IsConditionValid));

// Actions are bound from requests by their handlers' own checks (action_handlers.cpp).
inline constexpr auto kActionFields = record::Fields<A>(
    F("ID", "id", &A::ID, record::kKey),
    F("Name", "name", &A::Name, record::kUnique),
    F("Kind", "kind", &A::Kind),
    F("Options", "options", &A::Options),
    F("IsNext", "is_next", &A::IsNext),
    F("NextID", "next_id", &A::NextID));

inline constexpr auto kLinkFields = record::Fields<L>(
    F("ID", "id", &L::ID, record::kKey),
    F("TrigID", "trig_id", &L::TrigID),
    F("ActionID", "action_id", &L::ActionID));

}  // namespace vaxo::rulesengine::tables
