// The collector record: its JSON, its start and stop, and the maker of type 16.
#include "datacollectors/arduinounoq/arduinounoq.h"

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::arduinounoq {

namespace json = platform::json;

ARDUINOUNOQ::~ARDUINOUNOQ() {
  {
    // Start and Stop take the same lock around cancel_, so a dial still pausing is told to give up
    // before anything is torn down.
    std::lock_guard lock(cancel_mu_);
    cancel_.Cancel();
  }
  // Must come before client_ is released: Client's destructor waits for the read loop, and the
  // read loop waits for handlers that are still running.
  handlers_stop_.request_stop();
  client_.reset();  // closes the connection and waits for its read loop
}

base::Status ARDUINOUNOQ::Start() {
  rlog::Trace(7, "arduinounoq.Start", "Starting Qualcomm Arduino Bridge datacollector");
  // Read before waiting for run_mu_, so a Stop that arrives during the wait leaves stops_
  // different from the value handed to prepareStart.
  const uint64_t stops_seen = stops_.load();
  std::lock_guard run(run_mu_);
  Prepared p;
  {
    std::unique_lock lock(mu_);
    if (state_) {
      rlog::Trace(5, "arduinounoq.Start", "Datacollector is already in started state");
      return base::Ok();
    }
    rlog::Trace(5, "arduinounoq.Start", "Starting datacollector");
    // Set before the dial and left set when the dial fails, so a collector that could not connect
    // still counts as enabled.
    is_enabled_ = true;
    rlog::Trace(7, "arduinounoq.Start", "Starting Qualcomm Arduino Bridge Controller (Client Mode)");
    if (!ctrl_state_) p = prepareStart(stops_seen);
  }
  std::shared_ptr<Client> client;
  if (p.snap) {
    // Dialling can pause between attempts, so it runs without mu_ and CurrentClient stays usable.
    // run_mu_ is still held, which keeps a second Start or the body of Stop out until the result
    // is stored.
    auto connected = connect(p);
    if (!connected) {
      rlog::Trace(5, "arduinounoq.Start", "Error in starting controller for datacollector {}",
                  connected.error().Text());
      return std::unexpected(connected.error());
    }
    client = std::move(*connected);
  } else {
    rlog::Trace(5, "arduinounoq.Start", "Controller already in started state");
  }
  std::unique_lock lock(mu_);
  if (client) {
    client_ = std::move(client);
    ctrl_state_ = true;
  }
  state_ = true;
  rlog::Trace(6, "arduinounoq.Start", "Datacollector started successfully");
  return base::Ok();
}

base::Status ARDUINOUNOQ::Stop() {
  // The count and the cancel come before run_mu_ because a dialling Start holds that mutex. Taking
  // it first would make Stop wait for every remaining attempt.
  ++stops_;
  {
    std::lock_guard cancel(cancel_mu_);
    cancel_.Cancel();
  }
  std::lock_guard run(run_mu_);
  std::unique_lock lock(mu_);
  rlog::Trace(7, "arduinounoq.Stop", "Called function");
  if (!state_) {
    rlog::Trace(6, "arduinounoq.Stop", "Collector already in stopped state");
    return base::Ok();
  }
  is_enabled_ = false;
  rlog::Trace(5, "arduinounoq.Stop", "Stopping datacollector");
  (void)StopController();
  state_ = false;
  rlog::Trace(6, "arduinounoq.Stop", "Datacollector stopped successfully");
  return base::Ok();
}

base::Status ARDUINOUNOQ::UpdateConfig(const std::string& id, const std::string& text) {
  auto st = CollectorBase::UpdateConfig(id, text);
  if (!st) {
    rlog::Trace(5, "arduinounoq.UpdateConfig", "Error in updating datacollector {}", st.error().Text());
    return st;
  }
  rlog::Trace(5, "arduinounoq.UpdateConfig", "Updating datacollector successful");
  return st;
}

Result<std::string> ARDUINOUNOQ::GetConfig() {
  rlog::Trace(6, "arduinounoq.GetConfig", "Called function");
  return CollectorBase::GetConfig();
}

std::shared_ptr<Client> ARDUINOUNOQ::CurrentClient() {
  std::shared_lock lock(mu_);
  return client_;
}

// Clearing ctrl_state_ makes the next Start that finds state_ unset prepare and dial again.
void ARDUINOUNOQ::ResetController() {
  options_.reset();
  ctrl_state_ = false;
  closeClient();
}

void ARDUINOUNOQ::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) {
    // Existing options are bound in place, so a member the binder does not assign keeps its
    // earlier value.
    if (!options_) options_.emplace();
    o.Field("devID", &options_->DevID).Field("socketPath", &options_->SocketPath);
  });
}

void ARDUINOUNOQ::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  // Absent options are written as null, which keeps them distinct from options whose members are
  // empty texts.
  if (options_) {
    w.BeginObject().Member("devID", options_->DevID).Member("socketPath", options_->SocketPath).EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<ARDUINOUNOQ>(deps); }

}  // namespace vaxo::datacollectors::arduinounoq
