// The collector object of the polling types, Modbus (type 14) and LabJack (type 15): a device polled on a
// schedule by an engine built from the collector's options. The two types differ only in their options
// record, their engine and a few log texts; a type describes those in a Kind (below), and its collector
// class derives from PollingCollector, hands the kind to its constructor and gives NewSame.
//
// Controller JSON: {"status", "dcName", "options": <the kind's options record>}. The options read back are the ones
// the user stored (defaults live only in the engine's copy).
//
// UpdateConfig builds a new engine from the options and creates the collector's nine error counters under
// "Data Collectors/<name>" (counters.h). Start registers one scheduler job that calls the engine's Execute
// at every tick; Stop removes it and waits a second. A running collector keeps the engine its job was
// registered with until it is stopped; an engine that neither the collector nor a job holds any more ends
// its worker.
//
// Thread safety: as every Collector. Lock order: the object's lock, then the scheduler's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/modbusclient/counters/counters.h"
#include "memlogger/memlogger.h"
#include "platform/chan/context.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "scheduler/scheduler.h"

namespace vaxo::datacollectors::modbusclient::poller {

// A text whose "controller", or whose controller's "options", is null: there is no options record to
// read over or to log with, so the collector refuses it.
bool NullController(const std::string& text);
// "Invalid configuration provided: <cause>", wrapping the cause.
base::Error InvalidConfig(const base::Error& cause);
// The context the engines are built with: never cancelled.
const platform::chan::Context& Background();

// What makes one polling type.
template <class Config, class Engine>
struct Kind {
  // Trace tags are the tag, "." and the operation; the poll job is named the tag, " " and the collector's
  // name.
  std::string_view tag;
  std::string_view validate_tag;  // the trace tag of ValidateConfig
  // The options record: read over (present members only), written, written as JSON text, and checked
  // from JSON text (VerifyConfig's check).
  void (*bind)(platform::json::Binder& b, Config* c);
  void (*write)(platform::json::Writer& w, const Config& c);
  std::string (*json)(const Config& c);
  Result<Config> (*load)(std::string_view options_json);
  // Makes an engine and starts its worker.
  Result<std::shared_ptr<Engine>> (*make)(const platform::chan::Context* ctx, std::string_view dc_name,
                                          std::string_view options_json, const CollectorDeps& deps);
  // Reports a job the scheduler refused (the memory log, and the application log if the type wants).
  void (*scheduling_failed)(std::string_view signature, const std::string& dc_name, const Config& c);
  // Traces the removal of the poll job; may be null.
  void (*removing_job)(const std::string& name);
};

template <class KindConfig, class KindEngine>
class PollingCollector : public CollectorBase {
 public:
  // The engines publish through `deps.publisher` and their write operations read `deps.cache`.
  PollingCollector(const Kind<KindConfig, KindEngine>& kind, const CollectorDeps& deps)
      : kind_(kind), deps_(deps) {}
  ~PollingCollector() override {
    // The job holds the engine: take it off the schedule so that the engine can end.
    if (job_) scheduler::UnRegisterTask(job_);
  }

  // Reads the JSON over the object and builds a new engine. Errors: "Invalid configuration provided"
  // (not JSON, a value of the wrong kind, a null controller or options), or that text, ": " and the
  // configuration check's message (the collector then has no engine and polls nothing).
  base::Status UpdateConfig(const std::string& id, const std::string& text) override {
    rlog::Trace(7, tag("UpdateConfig"), "Updating configuration of collector {}", id);
    if (NullController(text)) return std::unexpected(ErrInvalidConfig);
    if (!id.empty()) {
      std::unique_lock lock(mu_);
      id_ = id;
    }
    if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;

    std::unique_lock lock(mu_);
    const std::string options = kind_.json(options_);
    auto engine = kind_.make(&Background(), dc_name_, options, deps_);
    // The previous engine ends once its job (if any) lets go of it too.
    engine_ = engine ? *engine : nullptr;
    if (!engine) {
      rlog::Trace(6, tag("UpdateConfig"), "Configuration refused: {}", engine.error().Text());
      return std::unexpected(InvalidConfig(engine.error()));
    }
    signature_ = memlogger::CollectorSignature(dc_name_);
    counters::Init(signature_);
    return base::Ok();
  }

  // Checks the candidate's options read over a copy of this collector's; the collector is not changed.
  // A refusal is written to the collector's memory log, counted (ErrorInvalidConfiguration) and returned
  // as "Invalid configuration provided: <message>".
  base::Status ValidateConfig(const std::string& text) override {
    rlog::Trace(7, kind_.validate_tag, "Validating a configuration");
    if (NullController(text)) return std::unexpected(ErrInvalidConfig);
    KindConfig candidate;
    std::string signature;
    {
      std::shared_lock lock(mu_);
      candidate = options_;
      signature = signature_;
    }
    auto st = platform::json::Bind(text, [&](platform::json::Binder& b) {
      b.Object("controller", [&](platform::json::Binder& c) {
        c.Object("options", [&](platform::json::Binder& o) { kind_.bind(o, &candidate); });
      });
    });
    if (!st) return std::unexpected(ErrInvalidConfig);
    const std::string options = kind_.json(candidate);

    auto fresh = std::static_pointer_cast<PollingCollector>(NewSame());
    fresh->Init(GetType());
    auto verified = fresh->VerifyConfig("", options);
    if (verified) return base::Ok();
    counters::WriteLog(signature, counters::kSeverity,
                       "validating configuraation failed - " + verified.error().Text(), candidate.Debug,
                       candidate.SaveToDisk);
    counters::Incr(signature, counters::ErrorInvalidConfiguration);
    return std::unexpected(InvalidConfig(verified.error()));
  }

  // The kind's options check of the options JSON; its error unchanged.
  base::Status VerifyConfig(const std::string&, const std::string& options_json) {
    std::unique_lock lock(mu_);
    auto c = kind_.load(options_json);
    if (!c) return std::unexpected(c.error());
    return base::Ok();
  }

  // What the collector was made with (NewSame makes its fresh copy with it).
  const CollectorDeps& Deps() const { return deps_; }

  // For tests: whether a poll job is registered, and the current engine (null when none).
  bool HasJob() const {
    std::shared_lock lock(mu_);
    return job_ != nullptr;
  }
  std::shared_ptr<KindEngine> Engine() const {
    std::shared_lock lock(mu_);
    return engine_;
  }

 protected:
  void ResetController() override {
    if (job_) scheduler::UnRegisterTask(job_);
    job_.reset();
    options_ = KindConfig{};
    engine_.reset();
    signature_.clear();
    started_ = false;
  }

  base::Status StartController() override {
    rlog::Trace(6, tag("Start"), "Starting collector {}", name_);
    if (!ctrl_status_) return base::Fail("Controller is disabled");
    if (!started_) {
      startScheduleCmd();
      started_ = true;
      is_new_ = false;
    }
    return base::Ok();
  }

  base::Status StopController() override {
    rlog::Trace(6, tag("Stop"), "Stopping collector {}", name_);
    if (started_) {
      stopScheduleCmd();
      // A tick that fetched the job just before it went may still hand one request to the engine.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      started_ = false;
    }
    return base::Ok();
  }

  void BindController(platform::json::Binder& b) override {
    b.Field("dcName", &dc_name_);
    b.Object("options", [&](platform::json::Binder& o) { kind_.bind(o, &options_); });
  }

  void WriteController(platform::json::Writer& w) const override {
    w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
    kind_.write(w, options_);
    w.EndObject();
  }

 private:
  std::string tag(std::string_view operation) const { return fmt::format("{}.{}", kind_.tag, operation); }

  // Under the exclusive lock. The job is registered here, under the object's lock, so that a Stop that
  // follows always finds it.
  void startScheduleCmd() {
    scheduler::SchedulerConfig cfg;
    cfg.FrequencyType = options_.SchedulerType == 4 ? 2 : 1;
    cfg.At = options_.At;
    cfg.Duration = options_.Duration;
    cfg.Unit = options_.Unit;
    std::shared_ptr<KindEngine> engine = engine_;
    job_ = scheduler::RegisterTaskWithParams(
        cfg,
        [engine] {
          if (engine) engine->Execute();  // a collector without an engine polls nothing
        },
        fmt::format("{} {}", kind_.tag, name_));
    if (job_) return;
    kind_.scheduling_failed(signature_, dc_name_, options_);
    counters::Incr(signature_, counters::ErrorScheduling);
    rlog::Trace(5, tag("StartScheduleCmd"), "Error scheduling datacollector");
  }

  // Under the exclusive lock.
  void stopScheduleCmd() {
    if (kind_.removing_job != nullptr) kind_.removing_job(name_);
    if (job_) scheduler::UnRegisterTask(job_);
    job_.reset();
  }

  const Kind<KindConfig, KindEngine>& kind_;
  const CollectorDeps deps_;
  KindConfig options_;                  // guarded by mu_
  std::shared_ptr<KindEngine> engine_;  // guarded by mu_
  scheduler::JobPtr job_;           // guarded by mu_
  std::string signature_;           // guarded by mu_
  bool started_ = false;            // the controller's State; guarded by mu_
};

}  // namespace vaxo::datacollectors::modbusclient::poller
