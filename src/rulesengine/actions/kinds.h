// The kinds of rule action, by the number stored in an action record, and the one table of them that
// start-up hands to the rule store (RuleStoreOptions::kinds), with what the store hands each object it
// makes (RuleStoreOptions::actions):
//
//   auto st = rulesengine::Initialize(new_db, {.kinds = rulesengine::actions::Kinds(),
//                                              .actions = {.queues = queues, .cache = cache}});
//
// A new kind is a class of its own beside the others (ActionFrame, action_frame.h), a number below and a
// row in Kinds() (kinds.cpp); the rule core needs no change.
//
// Thread safety: the table is built once, on first use, and never changed; read it from any thread.
#pragma once

#include <cstdint>

#include "rulesengine/action.h"

namespace vaxo::rulesengine::actions {

inline constexpr int64_t kKindNotification = 2;   // notify.h
inline constexpr int64_t kKindPlugin = 6;         // notify.h
inline constexpr int64_t kKindSendTelegram = 8;   // notify.h
inline constexpr int64_t kKindDeviceMonitor = 9;  // notify.h
inline constexpr int64_t kKindSetMetric = 10;     // metrics.h
inline constexpr int64_t kKindModbusClient = 11;  // devices.h
inline constexpr int64_t kKindLabJackClient = 12;  // devices.h
inline constexpr int64_t kKindReportCSV = 13;     // report.h
inline constexpr int64_t kKindReportHTML = 14;    // report.h, the same kind as 13
inline constexpr int64_t kKindCountNodes = 101;   // metrics.h
inline constexpr int64_t kKindCountEvents = 102;  // metrics.h

// Every kind, sorted by number: {kind, name, factory, secret options, counter}.
ActionKinds Kinds();

}  // namespace vaxo::rulesengine::actions
