/*
 * Converts stored trigger and action records to their export forms and back, and turns a whole
 * rule into JSON text and back. One field table per export type drives the copying, the kvdb
 * schema, the JSON writer and the binder. On the way out ToExport fills the forms that
 * EncodeRuleJSON writes; on the way in DecodeRuleJSON yields forms that ToTriggerRecT and
 * ToActionRecT turn into records.
 */
#include "rulesengine/export.h"

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rulesengine/record_tables.h"

namespace vaxo::platform::record {

// The exported forms mirror the stored records' tables (record_tables.h): the same JSON keys and JSON
// flags in the same order, which is what Copy pairs the fields by; their MessagePack names are the JSON
// keys in snake_case. The schedule is a dynamic value here, left out of JSON while null.
template <>
struct Describe<rulesengine::TriggerExport> {
  using TE = rulesengine::TriggerExport;
  // Members pair with kTriggerFields by position, not by name: IsEnabled comes fourth and so gets
  // the key is_en. Putting two members of one type in the wrong order, such as StartTime and
  // EndTime, would exchange their values.
  static constexpr auto fields =
      Mirror<TE>(rulesengine::tables::kTriggerFields, kStoreSnakeCase, &TE::ID, &TE::Name, &TE::Condition,
                 &TE::IsEnabled, &TE::UIContext, &TE::TimerUnits, &TE::Timer, &TE::ResetTimer, &TE::IsTimeSlot,
                 &TE::IsServerTime, &TE::StartTime, &TE::EndTime, &TE::IsSchedule,
                 At<TE, base::Value>{&TE::SchedulerConfig, kOmitNull}, &TE::IsConditionValid);
};

template <>
struct Describe<rulesengine::ActionExport> {
  using AE = rulesengine::ActionExport;
  static constexpr auto fields = Mirror<AE>(rulesengine::tables::kActionFields, kStoreSnakeCase, &AE::ID, &AE::Name,
                                            &AE::Kind, &AE::Options, &AE::IsNext, &AE::NextID);
};

template <>
struct Describe<rulesengine::RuleExport> {
  using RE = rulesengine::RuleExport;
  static constexpr auto fields =
      Fields<RE>(F("trigger", "trigger", &RE::Trigger), F("actions", "actions", &RE::Actions));
};

}  // namespace vaxo::platform::record

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace base = platform::base;

namespace record = platform::record;

namespace {

using TE = TriggerExport;
using AE = ActionExport;
using RE = RuleExport;

constexpr const auto& kTriggerExportFields = record::Describe<TE>::fields;
constexpr const auto& kActionExportFields = record::Describe<AE>::fields;
constexpr const auto& kRuleExportFields = record::Describe<RE>::fields;

}  // namespace

const kvdb::Schema<TriggerExport>& TriggerExport::RecordSchema() {
  // Built on the first call, which C++ guards against concurrent callers, and kept until the
  // program ends, so the reference stays valid.
  static const auto s = record::MakeSchema<TE>("TriggerExport", kTriggerExportFields);
  return s;
}

const kvdb::Schema<ActionExport>& ActionExport::RecordSchema() {
  static const auto s = record::MakeSchema<AE>("ActionExport", kActionExportFields);
  return s;
}

const kvdb::Schema<RuleExport>& RuleExport::RecordSchema() {
  static const auto s = record::MakeSchema<RE>("RuleExport", kRuleExportFields);
  return s;
}

TriggerExport ToExport(const TriggerRecT& t) {
  TriggerExport e;
  record::Copy(tables::kTriggerFields, t, kTriggerExportFields, &e);
  // The record holds the schedule as a struct and the export as a dynamic value, so it is
  // converted separately. This happens even when IsSchedule is false.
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
  // Only the action's own id is cleared; NextID still holds the exported id, so running order has
  // to come from RuleExport::Actions.
  a.ID.clear();
  return a;
}

void WriteJSON(json::Writer& w, const RuleExport& r) { record::WriteObject(w, kRuleExportFields, r); }

base::Result<std::string> EncodeRuleJSON(const RuleExport& r) {
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, r);
  if (!w.Finish()) return base::Fail("encoding rule failed");
  return out;
}

base::Result<RuleExport> DecodeRuleJSON(std::string_view text) {
  RuleExport r;
  // Binds straight into r, where absent keys leave the defaults. On an error r is discarded, so a
  // half-filled rule is not returned.
  auto st = json::Bind(text, [&r](json::Binder& b) { record::Bind(b, kRuleExportFields, &r); });
  if (!st) return base::Fail(st.error().Text());
  return r;
}

}  // namespace vaxo::rulesengine
