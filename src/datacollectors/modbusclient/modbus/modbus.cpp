#include "datacollectors/modbusclient/modbus/modbus.h"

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

namespace vaxo::datacollectors::modbusclient::modbus {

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

ModbusClient::~ModbusClient() {
  // The job holds the engine: take it off the schedule so that the engine can end.
  if (job_) scheduler::UnRegisterTask(job_);
}

void ModbusClient::ResetController() {
  if (job_) scheduler::UnRegisterTask(job_);
  job_.reset();
  options_ = internal::ModbusClientConfig{};
  engine_.reset();
  signature_.clear();
  started_ = false;
}

void ModbusClient::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) { internal::BindConfig(o, &options_); });
}

void ModbusClient::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  internal::WriteConfig(w, options_);
  w.EndObject();
}

base::Status ModbusClient::UpdateConfig(const std::string& id, const std::string& text) {
  rlog::Trace(7, "modbusclient.UpdateConfig", "Updating configuration of collector {}", id);
  if (nullController(text)) return std::unexpected(ErrInvalidConfig);
  if (!id.empty()) {
    std::unique_lock lock(mu_);
    id_ = id;
  }
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;

  std::unique_lock lock(mu_);
  const std::string options = internal::ConfigJSON(options_);
  auto engine = internal::NewModbusClientAction(&background(), dc_name_, options);
  // The previous engine ends once its job (if any) lets go of it too.
  engine_ = engine ? *engine : nullptr;
  if (!engine) {
    rlog::Trace(6, "modbusclient.UpdateConfig", "Configuration refused: {}", engine.error().Text());
    return std::unexpected(invalidConfig(engine.error()));
  }
  signature_ = memlogger::CollectorSignature(dc_name_);
  counters::Init(signature_);
  return base::Ok();
}

base::Status ModbusClient::VerifyConfig(const std::string&, const std::string& options_json) {
  std::unique_lock lock(mu_);
  auto c = internal::LoadConfig(options_json);
  if (!c) return std::unexpected(c.error());
  return base::Ok();
}

base::Status ModbusClient::ValidateConfig(const std::string& text) {
  rlog::Trace(7, "modbusclient.ValidateConfig", "Validating a configuration");
  if (nullController(text)) return std::unexpected(ErrInvalidConfig);
  internal::ModbusClientConfig candidate;
  std::string signature;
  {
    std::shared_lock lock(mu_);
    candidate = options_;
    signature = signature_;
  }
  auto st = json::Bind(text, [&](json::Binder& b) {
    b.Object("controller", [&](json::Binder& c) {
      c.Object("options", [&](json::Binder& o) { internal::BindConfig(o, &candidate); });
    });
  });
  if (!st) return std::unexpected(ErrInvalidConfig);
  const std::string options = internal::ConfigJSON(candidate);

  auto fresh = std::make_shared<ModbusClient>();
  fresh->Init(GetType());
  auto verified = fresh->VerifyConfig("", options);
  if (verified) return base::Ok();
  counters::WriteLog(signature, counters::kSeverity, "validating configuraation failed - " + verified.error().Text(),
                     candidate.Debug, candidate.SaveToDisk);
  counters::Incr(signature, counters::ErrorInvalidConfiguration);
  return std::unexpected(invalidConfig(verified.error()));
}

base::Status ModbusClient::StartController() {
  rlog::Trace(6, "modbusclient.Start", "Starting collector {}", name_);
  if (!ctrl_status_) return base::Fail("Controller is disabled");
  if (!started_) {
    startScheduleCmd();
    started_ = true;
    is_new_ = false;
  }
  return base::Ok();
}

// The job is registered here, under the object's lock, so that a Stop that follows always finds it.
void ModbusClient::startScheduleCmd() {
  scheduler::SchedulerConfig cfg;
  cfg.FrequencyType = options_.SchedulerType == 4 ? 2 : 1;
  cfg.At = options_.At;
  cfg.Duration = options_.Duration;
  cfg.Unit = options_.Unit;
  std::shared_ptr<internal::ModbusClient> engine = engine_;
  job_ = scheduler::RegisterTaskWithParams(
      cfg,
      [engine] {
        if (engine) engine->Execute();  // a collector without an engine polls nothing
      },
      "modbusclient " + name_);
  if (job_) return;
  counters::WriteLog(signature_, counters::kSeverity, "Error occurred while scheduling modbus client operations",
                     options_.Debug, options_.SaveToDisk);
  counters::Incr(signature_, counters::ErrorScheduling);
  rlog::Trace(5, "modbusclient.StartScheduleCmd", "Error scheduling datacollector");
}

void ModbusClient::stopScheduleCmd() {
  if (job_) scheduler::UnRegisterTask(job_);
  job_.reset();
}

base::Status ModbusClient::StopController() {
  rlog::Trace(6, "modbusclient.Stop", "Stopping collector {}", name_);
  if (started_) {
    stopScheduleCmd();
    // A tick that fetched the job just before it went may still hand one request to the engine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    started_ = false;
  }
  return base::Ok();
}

bool ModbusClient::HasJob() const {
  std::shared_lock lock(mu_);
  return job_ != nullptr;
}

std::shared_ptr<internal::ModbusClient> ModbusClient::Engine() const {
  std::shared_lock lock(mu_);
  return engine_;
}

CollectorPtr New() { return std::make_shared<ModbusClient>(); }

}  // namespace vaxo::datacollectors::modbusclient::modbus
