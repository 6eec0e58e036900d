/*
 * Connects the rule records to storage, JSON and web forms by handing the shared field tables to
 * the generic record functions. The tables decide names, keys and flags, so a new field has to be
 * added there to be stored, written or bound.
 */
#include "rulesengine/records.h"

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rulesengine/record_tables.h"

namespace vaxo::rulesengine {

namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace http = platform::http;
namespace record = platform::record;

using tables::kActionFields;
using tables::kLinkFields;
using tables::kTriggerFields;
using T = TriggerRecT;
using A = ActionRecT;
using L = TriggerActionRecT;

const kvdb::Schema<TriggerRecT>& TriggerRecT::RecordSchema() {
  // Built once, on the first call, even when several threads make it together; later calls return
  // the same object. The name is also the bucket's, so changing it would leave stored triggers
  // behind.
  static const auto s = record::MakeSchema<T>("TriggerRecT", kTriggerFields);
  return s;
}

// Compares through the table, unlike the other two records, whose comparison is defaulted.
bool TriggerRecT::operator==(const TriggerRecT& o) const { return record::Equal(kTriggerFields, *this, o); }

const kvdb::Schema<ActionRecT>& ActionRecT::RecordSchema() {
  static const auto s = record::MakeSchema<A>("ActionRecT", kActionFields);
  return s;
}

const kvdb::Schema<TriggerActionRecT>& TriggerActionRecT::RecordSchema() {
  static const auto s = record::MakeSchema<L>("TriggerActionRecT", kLinkFields);
  return s;
}

void WriteJSON(json::Writer& w, const scheduler::SchedulerConfig& s) {
  record::WriteObject(w, record::Describe<scheduler::SchedulerConfig>::fields, s);
}

void WriteJSON(json::Writer& w, const TriggerRecT& t) { record::WriteObject(w, kTriggerFields, t); }

void WriteJSON(json::Writer& w, const ActionRecT& a) { record::WriteObject(w, kActionFields, a); }

void BindSchedule(json::Binder& b, scheduler::SchedulerConfig* s) {
  record::Bind(b, record::Describe<scheduler::SchedulerConfig>::fields, s);
}

void BindTrigger(json::Binder& b, TriggerRecT* t) { record::Bind(b, kTriggerFields, t); }

void BindTrigger(http::FormBinder& f, TriggerRecT* t) { record::Bind(f, kTriggerFields, t); }

}  // namespace vaxo::rulesengine
