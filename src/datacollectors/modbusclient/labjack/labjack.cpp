#include "datacollectors/modbusclient/labjack/labjack.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "datacollectors/modbusclient/counters/counters.h"
#include "memlogger/memlogger.h"
#include "platform/chan/context.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::modbusclient::labjack {

namespace json = platform::json;

namespace {

// A text whose "controller", or whose controller's "options", is null: there is no options record to
// read over or to log with, so the collector refuses it.
bool nullController(const std::string& text) {
  bool refused = false;
  auto st = json::Bind(text, [&](json::Binder& b) {
    const nlohmann::json* c = b.Find("controller");
    if (c == nullptr) return;
    if (c->is_null()) {
      refused = true;
      return;
    }
    if (!c->is_object()) return;
    json::Binder cb(*c);
    const nlohmann::json* o = cb.Find("options");
    if (o != nullptr && o->is_null()) refused = true;
  });
  return st && refused;
}

base::Error invalidConfig(const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", ErrInvalidConfig.Text(), cause.Text()), cause);
}

const platform::chan::Context& background() {
  static const platform::chan::Context ctx;
  return ctx;
}

}  // namespace

LabjackClient::~LabjackClient() {
  // The job holds the engine: take it off the schedule so that the engine can end.
  if (job_) scheduler::UnRegisterTask(job_);
}

void LabjackClient::ResetController() {
  if (auto* cache = datacache::Default()) live_ = cache->MQTTPubCh();
  if (job_) scheduler::UnRegisterTask(job_);
  job_.reset();
  options_ = internal::LabJackClientConfig{};
  engine_.reset();
  signature_.clear();
  started_ = false;
}

void LabjackClient::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) { internal::BindLabJackConfig(o, &options_); });
}

void LabjackClient::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  internal::WriteLabJackConfig(w, options_);
  w.EndObject();
}

base::Status LabjackClient::UpdateConfig(const std::string& id, const std::string& text) {
  rlog::Trace(7, "labjackclient.UpdateConfig", "Updating configuration of collector {}", id);
  if (nullController(text)) return std::unexpected(ErrInvalidConfig);
  if (!id.empty()) {
    std::unique_lock lock(mu_);
    id_ = id;
  }
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;

  std::unique_lock lock(mu_);
  const std::string options = internal::LabJackConfigJSON(options_);
  auto engine = internal::NewLabJackClientAction(&background(), dc_name_, options);
  // The previous engine ends once its job (if any) lets go of it too.
  engine_ = engine ? *engine : nullptr;
  if (!engine) {
    rlog::Trace(6, "labjackclient.UpdateConfig", "Configuration refused: {}", engine.error().Text());
    return std::unexpected(invalidConfig(engine.error()));
  }
  signature_ = memlogger::CollectorSignature(dc_name_);
  counters::Init(signature_);
  return base::Ok();
}

base::Status LabjackClient::VerifyConfig(const std::string&, const std::string& options_json) {
  std::unique_lock lock(mu_);
  auto c = internal::LabJackLoadConfig(options_json);
  if (!c) return std::unexpected(c.error());
  return base::Ok();
}

base::Status LabjackClient::ValidateConfig(const std::string& text) {
  rlog::Trace(7, "labjackclient.UpdateConfig", "Validating a configuration");
  if (nullController(text)) return std::unexpected(ErrInvalidConfig);
  internal::LabJackClientConfig candidate;
  std::string signature;
  {
    std::shared_lock lock(mu_);
    candidate = options_;
    signature = signature_;
  }
  auto st = json::Bind(text, [&](json::Binder& b) {
    b.Object("controller", [&](json::Binder& c) {
      c.Object("options", [&](json::Binder& o) { internal::BindLabJackConfig(o, &candidate); });
    });
  });
  if (!st) return std::unexpected(ErrInvalidConfig);
  const std::string options = internal::LabJackConfigJSON(candidate);

  auto fresh = std::make_shared<LabjackClient>();
  fresh->Init(GetType());
  auto verified = fresh->VerifyConfig("", options);
  if (verified) return base::Ok();
  counters::WriteLog(signature, counters::kSeverity, "validating configuraation failed - " + verified.error().Text(),
                     candidate.Debug, candidate.SaveToDisk);
  counters::Incr(signature, counters::ErrorInvalidConfiguration);
  return std::unexpected(invalidConfig(verified.error()));
}

base::Status LabjackClient::StartController() {
  rlog::Trace(6, "custom.controller.Start", "Starting collector {}", name_);
  if (!ctrl_status_) return base::Fail("Controller is disabled");
  if (!started_) {
    startScheduleCmd();
    started_ = true;
    is_new_ = false;
  }
  return base::Ok();
}

// The job is registered here, under the object's lock, so that a Stop that follows always finds it.
void LabjackClient::startScheduleCmd() {
  scheduler::SchedulerConfig cfg;
  cfg.FrequencyType = options_.SchedulerType == 4 ? 2 : 1;
  cfg.At = options_.At;
  cfg.Duration = options_.Duration;
  cfg.Unit = options_.Unit;
  std::shared_ptr<internal::LabJackClient> engine = engine_;
  job_ = scheduler::RegisterTaskWithParams(
      cfg,
      [engine] {
        if (engine) engine->Execute();  // a collector without an engine polls nothing
      },
      "labjackclient " + name_);
  if (job_) return;
  const std::string text = fmt::format("Failed to schedule labjack collector {}", dc_name_);
  rlog::Error("labjack.run", "{}", text);
  counters::WriteLog(signature_, counters::kSeverity, text, options_.Debug, options_.SaveToDisk);
  counters::Incr(signature_, counters::ErrorScheduling);
  rlog::Trace(5, "custom.StartScheduleCmd", "Error scheduling datacollector");
}

void LabjackClient::stopScheduleCmd() {
  rlog::Trace(7, "custom.StopScheduleCmd", "Removing the poll job of collector {}", name_);
  if (job_) scheduler::UnRegisterTask(job_);
  job_.reset();
}

base::Status LabjackClient::StopController() {
  rlog::Trace(6, "custom.Controller.Stop", "Stopping collector {}", name_);
  if (started_) {
    stopScheduleCmd();
    // A tick that fetched the job just before it went may still hand one request to the engine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    started_ = false;
  }
  return base::Ok();
}

bool LabjackClient::HasJob() const {
  std::shared_lock lock(mu_);
  return job_ != nullptr;
}

std::shared_ptr<internal::LabJackClient> LabjackClient::Engine() const {
  std::shared_lock lock(mu_);
  return engine_;
}

CollectorPtr New() { return std::make_shared<LabjackClient>(); }

}  // namespace vaxo::datacollectors::modbusclient::labjack
