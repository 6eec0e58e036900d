// Kinds 13 and 14: the report action.
#include "rulesengine/actions/report.h"

#include <fmt/format.h>

#include "jsonschema/jsonschema.h"
#include "rlog/rlog.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

// The configuration is checked, converted and given its database and queue in a local variable,
// before the lock is taken. A failed Init therefore leaves cfg_ as it was, and an Init during a
// run waits only for the final swap.
base::Status Report::Init(std::string_view options, ActionCacheEntry&) {
  if (auto st = jsonschema::Validate(reportgen::Schema(), options); !st) return st;
  auto cfg = reportgen::ConfigConverter().ToReportConfig(options);
  if (!cfg) return base::Fail(fmt::format("error while parsing configuration: {}", cfg.error().Text()));
  (*cfg)->SetMetricsDB(reportgen::pkg::datasource::DefaultTimeSeriesDB());
  (*cfg)->SetEmailChannel(GetActionOutput(kOutputReport).OutCh);
  std::lock_guard lock(mu_);
  cfg_ = std::move(*cfg);
  return base::Ok();
}

base::Status Report::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters&) {
  std::lock_guard lock(mu_);
  // cfg_ is null until an Init has succeeded.
  if (!cfg_) return base::Fail("error generating report");
  // Start-up fills the report queue only after the stored actions are loaded: take it again each time.
  cfg_->SetEmailChannel(GetActionOutput(kOutputReport).OutCh);
  // With no default database at the moment, the report keeps the one it was given before.
  if (auto db = reportgen::pkg::datasource::DefaultTimeSeriesDB()) cfg_->SetMetricsDB(std::move(db));
  std::string trigName;
  // The name serves the log line alone, so a missing store does not stop the report.
  if (auto store = Store()) trigName = store->getTrigNameFromID(trig_id);
  if (auto st = cfg_->Run(platform::chan::Context::Background(), trig_id, entry.Name); !st) {
    rlog::Error("actionreports.run", "Error in report action {} for trigger {}, {}", entry.Name, trigName,
                st.error().Text());
    return base::Fail("error generating report");
  }
  return base::Ok();
}

base::Status Report::Stop() {
  // Taking the mutex is all the work: Run holds it from start to end. cfg_ stays in place.
  std::lock_guard lock(mu_);
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
