// Kind 6: the plug-in action, which runs a plug-in with the rule's values on its standard input.
#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

namespace custom = datacollectors::custom;

namespace {

constexpr std::string_view kPluginRunKey = "actionplugin.run";

}  // namespace

// Builds the plug-in's input as one JSON object. A found value is stored under its resolved name
// as a one-element list holding its time and value, so "/boiler/temp" maps to [{"time": ...,
// "value": ...}]. Paths without a value are left out, and with none found the object is empty.
base::Result<std::string> PluginInput(const std::vector<std::string>& paths, dcParameters& params) {
  base::ValueMap doc;
  for (const auto& p : paths) {
    auto r = params.GetValue(p);
    if (!r.found || doc.contains(r.name)) continue;
    doc.emplace(r.name, base::Value(base::ValueList{base::Value(base::ValueMap{
                            {"time", base::Value(r.time)}, {"value", std::move(r.value)}})}));
  }
  return platform::json::Encode(base::Value(std::move(doc)));
}

base::Status Plugin::Init(std::string_view options, ActionCacheEntry&) {
  auto st = DecodeOptions(options, [this](platform::json::Binder& b) {
    b.Field("executable", &options_.executable).Field("options", &options_.options).Field("timeout", &options_.timeout);
    BindDataSources(b, "data", &options_.data);
  });
  if (!st) return base::Fail("Error in action configuration");
  if (options_.executable.empty()) return base::Fail("Error in action configuration - invalid executable");
  // The command is built once here and reused by the runs, which is why Run admits one at a time.
  cmd_ = custom::NewCommand({custom::WithExecutable(options_.executable), custom::WithExecOptions(options_.options),
                             custom::WithOutCh(deps_.plugin_readings), custom::WithTimeout(options_.timeout)});
  paths_ = MetricPaths(options_.data);
  return base::Ok();
}

// The values come from the stored snapshot of the rule, not from the parameters passed in. A
// missing store leaves the snapshot null, so the refusal below also covers it and the store can be
// used freely afterwards.
base::Status Plugin::Run(std::string_view trig_id, ActionCacheEntry&, dcParameters&) {
  auto store = Store();
  const std::string name = store ? store->getTrigNameFromID(trig_id) : std::string();
  auto refuse = [&](std::string text) {
    rlog::Trace(6, kPluginRunKey, "{}", text);
    rlog::Error(kPluginRunKey, "{}", text);
    return base::Fail(std::move(text));
  };
  std::shared_ptr<dcParameters> cached = store ? store->getSnapshot(trig_id) : nullptr;
  if (!cached) {
    return refuse(fmt::format("Error in executing plugin '{}' for trigger {}, data not found", options_.executable, name));
  }
  rlog::Trace(5, kPluginRunKey, "Executing action for trigger ID {}, {}", trig_id,
              platform::text::FormatValue(base::Value(cached->GetContext())));
  {
    std::lock_guard lock(mu_);
    // Check and mark happen under one lock, so two workers cannot both pass. running_ also covers
    // the stretch in which the input is still being prepared.
    if (running_ || cmd_->State.load()) {
      return refuse(fmt::format("Error in executing plugin '{}' for trigger {}, action already in progress",
                                options_.executable, name));
    }
    running_ = true;
  }
  // Declared after the refusals, so a refused run does not clear the mark of the run in progress.
  // From here on, the destructor clears it on the error returns as well as on success.
  struct Unmark {
    Plugin* self;
    ~Unmark() {
      std::lock_guard lock(self->mu_);
      self->running_ = false;
    }
  } unmark{this};

  // The rule's own paths go before the configured ones, so they take precedence when names
  // coincide.
  std::vector<std::string> paths = store->getFeaturesForTrigger(trig_id);
  paths.insert(paths.end(), paths_.begin(), paths_.end());
  auto doc = PluginInput(paths, *cached);
  if (!doc) {
    rlog::Trace(6, kPluginRunKey, "Error in executing plugin '{}' for trigger id {}, config error {}", options_.executable,
                trig_id, doc.error().Text());
    rlog::Error(kPluginRunKey, "Error in executing plugin for trigger {}, config error", name);
    return base::Fail(
        base::Error(fmt::format("Error in executing plugin for trigger id {}, config error {}", trig_id, doc.error().Text()),
                    doc.error()));
  }
  // The input has to be in place before the command is executed.
  cmd_->SetInBuf(std::move(*doc));
  if (auto st = cmd_->ExecuteCommand(false); !st) {
    rlog::Trace(6, kPluginRunKey, "Error in executing plugin '{}' for trigger id {}, execution error {}", options_.executable,
                trig_id, st.error().Text());
    rlog::Error(kPluginRunKey, "Error in executing plugin for trigger {}", name);
    return base::Fail(base::Error(fmt::format("Error in executing plugin for trigger {}", name), st.error()));
  }
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
