// Kinds 13 and 14: the report action. When its rule fires it generates the configured CSV or HTML report
// from the history and mails it through the notification block's report queue (action-output entry 3,
// looked up at every run) or writes it to a file (reportgen).
//
// Like every kind it has no thread of its own: the rule workers call Run. Runs of one object are
// serialised, and Stop waits for a run in progress to end.
#pragma once

#include <memory>
#include <mutex>

#include "rulesengine/action_frame.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/reportgen/reportgen.h"

namespace vaxo::rulesengine::actions {

class Report final : public ActionFrame {
 public:
  // Validates the options against the report schema (the validator's sentences on failure) and converts
  // them ("error while parsing configuration: <error>").
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // One report; on failure logs "Error in report action <action> for trigger <rule>, <error>" under
  // "actionreports.run" and returns "error generating report".
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;
  // Returns once a run in progress has ended.
  base::Status Stop() override;

 private:
  std::mutex mu_;  // held for a whole run
  std::unique_ptr<reportgen::ReportConfig> cfg_;
};

}  // namespace vaxo::rulesengine::actions
