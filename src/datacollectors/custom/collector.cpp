// Collector type 7, the plug-in collector: the record and the Collector operations around its controller.
#include "datacollectors/custom/custom.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::custom {

namespace json = platform::json;

namespace {

const Error ErrInvalidCommand = Error::Sentinel("Invalid command config");
const Error ErrGetCommand = Error::Sentinel("Error getting command");
const Error ErrUpdateCommand = Error::Sentinel("Error updating command");

// The settings every schedule needs: a unit of 1 to 4 (0 runs once) and one of the two schedule types.
bool schedulable(const CommandConfig& c) { return c.Unit <= 4 && (c.Type == 3 || c.Type == 4); }

}  // namespace

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<Custom>(deps); }

// The controller is built from output_, which must therefore be declared before controller_ in the
// class: members are initialised in declaration order.
Custom::Custom(const CollectorDeps& deps) : output_(deps.publisher), controller_(std::make_unique<Controller>(output_)) {}

Custom::~Custom() {
  std::unique_lock lock(mu_);
  if (controller_) controller_->Stop();
}

// Stops the old controller before replacing it, so its schedules end before it is destroyed. The
// new one has no commands and needs type_ set again. No lock is taken here.
void Custom::ResetController() {
  if (controller_) controller_->Stop();
  controller_ = std::make_unique<Controller>(output_);
  controller_->Type = type_;
  cmdTimeout_ = 0;
}

base::Status Custom::StartController() {
  // The controller's own error goes to the trace only; callers get the fixed ErrStartCollector.
  if (auto st = controller_->Start(ctrl_status_); !st) {
    rlog::Trace(5, "custom.Start", "Error starting controller: {}", st.error().Text());
    return std::unexpected(ErrStartCollector);
  }
  return base::Ok();
}

base::Status Custom::StopController() {
  controller_->Stop();
  return base::Ok();
}

void Custom::BindController(json::Binder& b) { controller_->Bind(b); }

void Custom::WriteController(json::Writer& w) const { controller_->Write(w, ctrl_status_); }

Result<std::string> Custom::GetConfig() {
  std::shared_lock lock(mu_);
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("id", id_).Member("name", name_).Member("isEnabled", is_enabled_).Member("type", type_);
  w.Key("controller");
  // Writes the value for the key just given, so the two calls must stay together.
  WriteController(w);
  w.Member("cmdTimeout", cmdTimeout_).EndObject();
  if (auto st = w.Finish(); !st) {
    rlog::Trace(7, "custom.GetConfig", "Error in writing configuration: {}", st.error().Text());
    return std::unexpected(ErrGetConfig);
  }
  return out;
}

base::Status Custom::UpdateConfig(const std::string& id, const std::string& text) {
  // Runs before mu_ is taken, since mu_ cannot be locked twice by one thread and the base may call
  // back into this class.
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;
  std::unique_lock lock(mu_);
  (void)json::Bind(text, [&](json::Binder& b) { b.Field("cmdTimeout", &cmdTimeout_); });
  return base::Ok();
}

Result<std::string> Custom::AddCommand(const std::string& cmd_json) {
  std::unique_lock lock(mu_);
  CommandPtr c = NewCommand({WithOutCh(output_)});
  // The command reaches the controller only after both checks, so refused text leaves no job
  // behind. A unit of 5 or a schedulerType of 2 decodes well and is refused by schedulable.
  if (auto st = c->Decode(cmd_json); !st || !schedulable(c->Config())) {
    rlog::Trace(5, "custom.AddCommand", "Invalid command: {}", st ? "schedule" : st.error().Text());
    return std::unexpected(ErrInvalidCommand);
  }
  return controller_->AddCommand(c);
}

base::Status Custom::DelCommand(const std::string& cmd_id) {
  std::unique_lock lock(mu_);
  return controller_->DelCommand(cmd_id);
}

base::Status Custom::EnableCommand(const std::string& cmd_id) {
  std::unique_lock lock(mu_);
  return controller_->EnableCommand(cmd_id);
}

base::Status Custom::DisableCommand(const std::string& cmd_id) {
  std::unique_lock lock(mu_);
  return controller_->DisableCommand(cmd_id);
}

Result<std::string> Custom::GetCommand(const std::string& cmd_id) {
  std::shared_lock lock(mu_);
  CommandPtr c = controller_->Get(cmd_id);
  if (!c) return std::unexpected(ErrGetCommand);
  CommandConfig cfg = c->Config();
  cfg.Status = "OK";
  // Stores the status in the command itself, not just in the reply, so a later GetConfig shows
  // "OK" too. The shared lock is enough because the command guards its settings with its own
  // mutex.
  c->SetConfig(cfg);
  auto text = c->JSON();
  if (!text) return std::unexpected(ErrGetCommand);
  return *text;
}

Result<std::vector<std::string>> Custom::ListCommands() {
  std::vector<CommandPtr> all;
  {
    // The lock is released before the loop because GetCommand takes mu_ itself. A command deleted
    // in between fails there and is left out of the list.
    std::shared_lock lock(mu_);
    all = controller_->Snapshot();
  }
  std::vector<std::string> out;
  for (const CommandPtr& c : all) {
    if (auto text = GetCommand(c->ID())) out.push_back(std::move(*text));
  }
  return out;
}

base::Status Custom::UpdateCommand(const std::string& cmd_id, const std::string& cmd_json) {
  std::unique_lock lock(mu_);
  CommandPtr c = controller_->Get(cmd_id);
  if (!c) return std::unexpected(ErrGetCommand);
  // The old job is taken off before the settings change, so it cannot start a run on half of the
  // update.
  if (state_) {
    controller_->StopScheduleCmd(c);
    SchedulePause();
  }
  // Decodes over the present settings: {"unit":2} changes the unit and keeps the executable. On
  // failure the settings stay as they were.
  if (auto st = c->Decode(cmd_json); !st) {
    rlog::Trace(5, "custom.UpdateCommand", "Invalid command: {}", st.error().Text());
    // A command can have a job while state_ is false, as AddCommand schedules on a stopped
    // collector too. The block above was skipped then, so the job is removed here.
    if (c->scheduled.load()) {
      controller_->StopScheduleCmd(c);
      SchedulePause();
    }
    return std::unexpected(ErrInvalidCommand);
  }
  // Decode has already stored the new settings by now; with state_ set, the command is left
  // without a job.
  if (!schedulable(c->Config())) return std::unexpected(ErrInvalidCommand);
  if (!controller_->UpdateCommand(cmd_id, c)) return std::unexpected(ErrUpdateCommand);
  c->SetOutCh(output_);
  if (state_) {
    controller_->StartScheduleCmd(c);
    SchedulePause();
  }
  return base::Ok();
}

}  // namespace vaxo::datacollectors::custom
