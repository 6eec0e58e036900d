/*
 * Simulates the sensors of one device and feeds their readings into the data path at a fixed
 * period. A tick task advances the state and puts samples on a bounded channel; a publishing task
 * turns them into messages for the normaliser. A start replaces the running simulator and its
 * channel; a stop closes the channel, so the publishing task drains it and ends. Open has to come
 * before a start, because the publish queue is picked up at that moment. The current simulator and
 * the publishing tasks are shared under sim_mu.
 */
#include "sensorsim/sensorsim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "datacollectors/processor/processor.h"
#include "platform/text/duration.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "utils/utils.h"

namespace vaxo::sensorsim {

namespace {

constexpr Duration kMinPeriod = Duration::Milliseconds(100);
constexpr Duration kMaxPeriod = Duration::Seconds(60);
constexpr int kQueueCapacity = 100;
// How long Close lets the publishing tasks hand on what the stopped simulator had queued.
constexpr Duration kCloseWait = Duration::Seconds(5);
constexpr std::string_view kDeviceID = "vSensor";

// Each name must match a key that tick or the DDS engine puts in the sample; a row without one is
// left out of the message. The range is display text, so a change to the limits in tick needs a
// matching change here.
struct CatalogueRow {
  std::string_view name, type, description, range, units, features;
};

// The metric catalogue, in the order every message carries the values.
constexpr CatalogueRow kCatalogue[] = {
    {"bme680_temp_c", "number", "Temperature", "20.0 - 35.0", "°C", "Daily sinusoidal cycles, smooth transitions"},
    {"bme680_humidity", "number", "Relative Humidity", "30.0 - 70.0", "%", "Inversely correlated with temperature"},
    {"bme680_pressure", "number", "Barometric Pressure", "990.0 - 1030.0", "hPa",
     "Weather pattern simulation, very stable"},
    {"bme680_gas_kohm", "number", "Gas Resistance", "20.0 - 100.0", "kΩ",
     "Air quality indicator, affected by machine state and door"},
    {"power_watts", "number", "Power Consumption", "4000.0 - 7000.0", "W", "Baseline 5000W, +1000W when machine online"},
    {"water_flow_gpm", "number", "Water Flow Rate", "2.0 - 15.0", "GPM", "Higher flow during work hours (8:00-17:00)"},
    {"chiller_temp_c", "number", "Chiller Temperature", "4.0 - 8.0", "°C",
     "Target 6.0°C (7.5°C when offline), very stable"},
    {"vibration_mps2", "number", "Vibration Level", "0.0 - 5.0", "m/s²",
     "Increases when machine online, periodic oscillations"},
    {"noise_db", "number", "Noise Level", "50.0 - 90.0", "dB", "Baseline 60dB, +10dB when machine online"},
    {"co2_ppm", "number", "CO2 Concentration", "400.0 - 2000.0", "ppm",
     "Increases during work hours, decreases when door open"},
    {"light_lux", "number", "Light Level", "50.0 - 1000.0", "lux", "300 lux baseline, 500 lux during work hours"},
    {"door_open", "bool", "Door Status", "true (open) / false (closed)", "", "Probabilistic (2% off-hours, 5% work hours)"},
    {"machine_state", "string", "Machine Operational State", "Online / Offline", "",
     "0.5% chance to go offline, 3% chance to recover"},
    {"pump_active", "bool", "Pump Running State", "true / false", "",
     "Follows pump_cmd (10-min cycle) after a short startup lag"},
    {"fan_running", "bool", "Cooling Fan State", "true / false", "",
     "Thermostatic with hysteresis; forced on when cpu_load_pct > 85"},
    {"alarm_triggered", "bool", "System Alarm", "true / false", "",
     "Rare; fires on high oil pressure, low battery, or baseline pulse"},
    {"valve_open", "bool", "Valve Status", "true / false", "", "Opens when tank > 90%, closes when drained below 60%"},
    {"tank_level_pct", "number", "Water Tank Fill Level", "10 - 95", "%", "Asymmetric fill/drain triangle, 10-min cycle"},
    {"battery_soc_pct", "number", "Battery State of Charge", "22 - 100", "%",
     "Fast charge / slow discharge, 30-min cycle"},
    {"cpu_load_pct", "number", "CPU Usage", "2 - 99", "%", "Slow swell + fast bursts + occasional spikes + noise"},
    {"fuel_level_pct", "number", "Fuel Tank Level", "5 - 100", "%", "Slow drain over an hour, then sharp refill"},
    {"pump_cmd", "bool", "Pump On/Off command", "true / false", "",
     "Master command square wave, 10-min cycle, ~55% duty"},
    {"tank_level_setpoint_pct", "number", "Target fill level", "0 - 100", "%",
     "Sample-and-hold staircase, steps among 60/75/90 every 30 min"},
    {"oil_pressure_bar", "number", "Pressure setpoint", "0 - 10", "bar", "Gentle drift around 4.5 bar with rare excursions"},
    {"wind_dir_deg", "number", "Wind vane direction", "0 - 360", "°",
     "Rotation DDS with random-walk veer (phase wraps 0->360)"},
    {"pan_deg", "number", "Camera pan angle", "0 - 360", "°", "Continuous pan sweep, 120s per revolution"},
    {"tilt_deg", "number", "Camera tilt angle", "-90 - 90", "°", "Sinusoidal tilt nod, 45s period"},
};

double cut(double v) { return utils::TruncateFloat(v, 2); }

// One smoothing step: x moves by weight alpha towards target + noise and stays within [lo, hi].
void smooth(double& x, double target, double noise, double alpha, double lo, double hi) {
  // With alpha 0.05, x at 25 and a target of 30, one step without noise gives 0.05 * 30 + 0.95 *
  // 25 = 25.25. The weight applies per tick and not per second, so a shorter period reaches the
  // target sooner in real time.
  x = clamp(alpha * (target + noise) + (1 - alpha) * x, lo, hi);
}

Duration secondsToDuration(double s) { return Duration::Nanoseconds(static_cast<int64_t>(s * 1e9)); }

void printLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<MetricInfo> GetMetricsInfo() {
  std::vector<MetricInfo> out;
  out.reserve(std::size(kCatalogue));
  for (const CatalogueRow& r : kCatalogue) {
    out.push_back(MetricInfo{.Name = std::string(r.name),
                             .Path = fmt::format("/{}/{}", kDeviceID, r.name),
                             .Type = std::string(r.type),
                             .Description = std::string(r.description),
                             .Range = std::string(r.range),
                             .Units = std::string(r.units),
                             .Features = std::string(r.features)});
  }
  return out;
}

// ---- One simulator -------------------------------------------------------------------------------------

namespace {

chan::Clock* orSystem(chan::Clock* c) { return c != nullptr ? c : &chan::SystemClock(); }

uint64_t seedFor(const SimulatorOptions& o) {
  if (o.seed != 0) return o.seed;
  return static_cast<uint64_t>(orSystem(o.clock)->Now().UnixNanoseconds());
}

}  // namespace

// A capacity of zero or less falls back to kQueueCapacity and a zero period to one second; run
// divides by the period, so it must not be zero. The DDS engine gets the address of rand_ and so
// shares one source of draws with the random walks.
SensorSimulator::SensorSimulator(Duration frequency, int capacity, SimulatorOptions options)
    : dataChan_(std::make_shared<SampleChan>(static_cast<size_t>(capacity > 0 ? capacity : kQueueCapacity))),
      frequency_(frequency.ns == 0 ? Duration::Seconds(1) : frequency),
      clock_(orSystem(options.clock)),
      rand_(seedFor(options)),
      dds_(newDDSEngine(&rand_, clock_)) {}

SensorSimulator::~SensorSimulator() { Stop(); }

std::unique_ptr<SensorSimulator> NewSensorSimulator(Duration frequency, int capacity, SimulatorOptions options) {
  return std::make_unique<SensorSimulator>(frequency, capacity, options);
}

// Does nothing if the tick task is already running. An object serves for one run: Stop closes its
// channel and Start does not reopen it, so StartSimulator builds a new simulator each time.
void SensorSimulator::Start() {
  if (running_.exchange(true)) return;
  task_ = chan::Task::Start("sensorsim-tick", [this](std::stop_token stop) { run(stop); });
}

// The tick task is joined before the channel is closed, so no send can follow the close. Samples
// already queued stay there for the publishing task. A second call returns at once.
void SensorSimulator::Stop() {
  if (!running_.load()) return;
  task_ = chan::Task();  // requests the stop and waits for the tick task
  dataChan_->Close();
  running_ = false;
}

void SensorSimulator::run(std::stop_token stop) {
  // Deadlines use the steady clock, so a change of wall time does not move them, and the first
  // sample comes one full period after the start. Each deadline is built on the last one rather
  // than on the current time, so the time a tick takes adds no drift.
  Duration next = clock_->Steady() + frequency_;
  while (!stop.stop_requested() && clock_->WaitUntil(next, stop)) {
    if (stop.stop_requested()) break;
    // A full queue drops the sample; the simulation has advanced all the same.
    (void)dataChan_->TrySend(tick(clock_->Now()));
    ticks_.fetch_add(1);
    next = next + frequency_;
    // More than a whole period late (a stalled machine): the missed ticks are dropped, not caught up.
    const Duration now = clock_->Steady();
    // With a period of 100 ms, next at 1000 and now at 1350, the division gives 3 and next becomes
    // 1300: one tick runs at once and the following one at 1400, back on the old grid.
    if (now - next >= frequency_) next = next + frequency_ * ((now - next).ns / frequency_.ns);
  }
}

Sample SensorSimulator::tick(Time now) {
  const double dt = frequency_.SecondsF();
  const auto local = platform::timefmt::FieldsOf(now.Local());
  const int hour = local.hour;
  const bool workHours = hour >= 8 && hour <= 17;
  const int second = local.second;
  const double unix = static_cast<double>(now.UnixSec());
  SensorState& s = state_;
  Random& r = rand_;
  // Both are read before the door and machine steps below, so the walks follow the state of the
  // previous tick while the sample reports the new one.
  const bool online = s.machineState == "Online";
  const bool door = s.doorOpen;
  constexpr double kTwoPi = 2 * std::numbers::pi;

  // The random walks, in this order (their draws come from the one source in this order).
  smooth(s.bme680Temp, 25 + 5 * std::sin(kTwoPi * hour / 24), 0.05 * r.N(), 0.05, 20, 35);
  // The temperature was moved just above and its new value sets this target: 30 °C gives 40 %, 20
  // °C gives 60 %, plus 5 with the door open. In the same way power needs the chiller step first,
  // and CO2 the flow step.
  smooth(s.bme680Humidity, 50 - 2 * (s.bme680Temp - 25) + (door ? 5 : 0), 0.5 * r.N(), 0.1, 30, 70);
  smooth(s.bme680Pressure, 1013 + 2 * std::sin(kTwoPi * unix / 86400), 0.1 * r.N(), 0.02, 990, 1030);
  smooth(s.bme680Gas, (online ? 50 : 40) + (door ? 5 : 0), r.N(), 0.15, 20, 100);
  smooth(s.chillerTemp, online ? 6 : 7.5, 0.02 * r.N(), 0.02, 4, 8);
  {
    double target = 5;
    if (workHours) target = 8 + 2 * r.K() + (door ? 1 : 0);  // K is drawn before the noise
    smooth(s.flowRate, target, 0.2 * r.N(), 0.1, 2, 15);
  }
  // 0.1 * second runs from 0 to 5.9, just under one full sine turn a minute; online, the target is
  // near 2 at second 16 and near 1 at second 47.
  smooth(s.vibration, online ? 1.5 + 0.5 * std::sin(0.1 * second) : 0.5, 0.2 * r.N(), 0.2, 0, 5);
  smooth(s.powerUsage, online ? 6000 + 200 * (s.chillerTemp - 6) : 5000, 50 * r.N(), 0.05, 4000, 7000);
  smooth(s.co2Level, (workHours ? 700 + 20 * s.flowRate : 400) - (door ? 100 : 0), 10 * r.N(), 0.1, 400, 2000);
  smooth(s.lightLevel, (workHours ? 500 : 300) + (door ? 100 : 0), 20 * r.N(), 0.15, 50, 1000);
  smooth(s.noiseLevel, (online ? 70 : 60) + (door ? 5 : 0), 2 * r.N(), 0.2, 50, 90);

  // The door opens at random (more often in work hours) for 10 to 60 s.
  if (now.Before(s.doorOpenUntil)) {
    s.doorOpen = true;
  } else {
    s.doorOpen = false;
    // Scaling by dt keeps the openings per hour independent of the period: in work hours the
    // threshold is 12 / 3600 = 0.0033 at 1 s, and a tenth of that at 100 ms, where ten times as
    // many ticks test it.
    if ((workHours ? 12.0 : 2.0) / 3600 * dt > r.U()) {
      s.doorOpenUntil = now.Add(secondsToDuration(10 + 50 * r.U()));
      s.doorOpen = true;
    }
  }

  // The machine goes offline about once an hour of simulated time, for 1 to 5 minutes.
  if (s.machineState == "Online") {
    if (dt / 3600 > r.U()) {
      s.machineState = "Offline";
      s.machineOnlineAt = now.Add(secondsToDuration(60 + 240 * r.U()));
    }
  } else if (!now.Before(s.machineOnlineAt)) {
    s.machineState = "Online";
  }

  // The engine supplies the other 14 catalogue values. Since emplace keeps an existing key, a name
  // the engine had already set would win over the value added below.
  Sample out = dds_.generate(dt);
  out.reserve(std::size(kCatalogue) + 1);
  out.emplace("timestamp", now);
  out.emplace("bme680_temp_c", cut(s.bme680Temp));
  out.emplace("bme680_humidity", cut(s.bme680Humidity));
  out.emplace("bme680_pressure", cut(s.bme680Pressure));
  out.emplace("bme680_gas_kohm", cut(s.bme680Gas));
  out.emplace("chiller_temp_c", cut(s.chillerTemp));
  out.emplace("water_flow_gpm", cut(s.flowRate));
  out.emplace("vibration_mps2", cut(s.vibration));
  out.emplace("power_watts", cut(s.powerUsage));
  out.emplace("co2_ppm", cut(s.co2Level));
  out.emplace("light_lux", cut(s.lightLevel));
  out.emplace("noise_db", cut(s.noiseLevel));
  out.emplace("door_open", s.doorOpen);
  out.emplace("machine_state", s.machineState);
  return out;
}

// ---- The process's simulator ---------------------------------------------------------------------------

namespace {

std::mutex pub_mu;
Deps deps;  // under pub_mu

std::mutex clock_mu;
std::shared_ptr<chan::Clock> sim_clock;  // under clock_mu

// The current simulator with the clock it reads (destroyed after it).
struct Current {
  std::shared_ptr<chan::Clock> clock;
  std::unique_ptr<SensorSimulator> sim;
};

// Lock order: sim_mu, then the settings lock (config.cpp), pub_mu or clock_mu, never the other way.
std::mutex sim_mu;
// Kept after a stop, so the status, tick count and queue length go on describing the last
// simulator; it is empty until the first start.
Current current;                    // under sim_mu
std::vector<chan::Task> publishers;  // under sim_mu; ended ones are removed at each start

std::shared_ptr<datacollectors::processor::Publisher> publishQueue() {
  std::lock_guard lock(pub_mu);
  return deps.publish;
}

// One sample as one data message of "vSensor", handed to the normaliser and the transform queue `queue`.
void processData(const Sample& sample, const datacollectors::processor::Publisher* queue, std::stop_token stop) {
  msg::MsgPtr m = msg::GetMsg();
  for (const CatalogueRow& row : kCatalogue) {
    if (auto it = sample.find(row.name); it != sample.end()) m->DataMap.insert_or_assign(std::string(row.name), it->second);
  }
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcSimulator;
  m->DstID = msg::kDstDataPath;
  m->SetCtx(msg::kCtxLength, static_cast<int64_t>(m->DataMap.size()));
  m->SetCtx(msg::kCtxIsValidRespCh, false);
  m->SetCtx(msg::kCtxDataCollectorName, "Simulator");
  m->SetCtx(msg::kCtxDeviceID, kDeviceID);
  Time stamp;
  if (auto it = sample.find("timestamp"); it != sample.end() && it->second.IsTime()) stamp = it->second.AsTime();
  m->SetCtx(msg::kCtxTimestamp, stamp.UTC());

  // Waits while the transform queue is full, until there is room or a stop is requested. Ownership
  // of the message passes to the call, so the failure branch has nothing to release; a null queue
  // ends there as well.
  auto sent = datacollectors::processor::PublishNormalized(queue, std::move(m), false, stop);
  if (!sent) {
    rlog::Trace(4, "sensorsim.processData", "Message dropped: {}", sent.error().Text());
  }
}

// Publishes every sample of `queue` onto `publish` until `queue` is closed and drained (or the process
// stops the task).
chan::Task startPublisher(std::shared_ptr<SampleChan> queue,
                          std::shared_ptr<datacollectors::processor::Publisher> publish) {
  // The task holds its own references to the channel and the publish queue, because it may still
  // be draining after the next start has destroyed the simulator.
  return chan::Task::Start("sensorsim-pub", [queue, publish = std::move(publish)](std::stop_token stop) {
    while (auto sample = queue->Receive(stop)) processData(*sample, publish.get(), stop);
  });
}

// The caller holds sim_mu. Waiting for the tick task under that lock works because run and tick do
// not take it; they must stay that way.
void stopLocked(bool verbose) {
  if (current.sim == nullptr) return;
  if (verbose) printLine("Stopping Sensor Simulation...");
  current.sim->Stop();
}

}  // namespace

void Open(Deps d) {
  std::lock_guard lock(pub_mu);
  deps = std::move(d);
}

void Close() {
  std::vector<chan::Task> ending;
  {
    std::lock_guard lock(sim_mu);
    stopLocked(false);
    // The tasks are moved out so that the waits below run without sim_mu; otherwise IsRunning and
    // GetStatus could block for seconds. Each task gets its own five seconds, one after the other.
    ending = std::move(publishers);
    publishers.clear();
  }
  // The samples queued before the stop still reach the transform engine, which runs until later in the
  // stop sequence; a publisher that cannot hand them on in time is stopped (they go back to the pool).
  for (auto& t : ending) (void)t.JoinFor(kCloseWait);
  // Destroying a task that still runs requests its stop and waits for it, so none of these
  // publishers is left when deps is cleared.
  ending.clear();
  std::lock_guard lock(pub_mu);
  deps = Deps{};
}

void SetClock(std::shared_ptr<chan::Clock> clock) {
  std::lock_guard lock(clock_mu);
  sim_clock = std::move(clock);
}

base::Status StartSimulator(Duration period, bool verbose) {
  // Checked before anything is stopped, so a refused period leaves the running simulator
  // untouched.
  if (period < kMinPeriod || period > kMaxPeriod) {
    return base::Fail(fmt::format("frequency must be between 100ms and 60s, got: {}",
                                  platform::text::FormatDuration(period)));
  }
  std::lock_guard lock(sim_mu);
  stopLocked(verbose);

  std::shared_ptr<chan::Clock> clock;
  {
    std::lock_guard clock_lock(clock_mu);
    clock = sim_clock;
  }
  Current next{clock, NewSensorSimulator(period, kQueueCapacity, {.clock = clock.get()})};
  // Move assignment goes through the members in order, clock first, so without this reset the old
  // clock could be destroyed while the old simulator still points to it.
  current.sim.reset();  // the old simulator, stopped, goes before the clock it read
  current = std::move(next);
  current.sim->Start();

  SimulatorConfig cfg = GetConfig();
  cfg.FrequencyNs = period.ns;
  cfg.DeviceID = std::string(kDeviceID);
  // The simulator already runs at this point, so a failed write is logged and the start still
  // returns Ok.
  if (auto st = UpdateConfig(cfg); !st) {
    rlog::Trace(7, "sensorsim.StartSimulator", "Warning: Failed to persist config: {}", st.error().Text());
  }
  (void)SetEnabled(true);

  if (verbose) {
    printLine("Starting Sensor Simulation...");
    printLine(fmt::format("Frequency: {}", platform::text::FormatDuration(period)));
  }

  std::erase_if(publishers, [](const chan::Task& t) { return t.Finished(); });
  // Samples ticked since Start wait in the new channel until this task takes them. Older
  // publishers that are still draining stay in the list beside it.
  publishers.push_back(startPublisher(current.sim->DataChannel(), publishQueue()));
  return base::Ok();
}

// Leaves the stored enabled flag set, so the simulator starts again at the next start-up unless
// SetEnabled(false) is called.
void StopSimulator(bool verbose) {
  std::lock_guard lock(sim_mu);
  stopLocked(verbose);
}

bool IsRunning() {
  std::lock_guard lock(sim_mu);
  return current.sim != nullptr && current.sim->Running();
}

void AutoStartIfEnabled() {
  constexpr std::string_view tag = "sensorsim.AutoStartIfEnabled";
  SimulatorConfig cfg = GetConfig();
  if (!cfg.Enabled) {
    rlog::Trace(5, tag, "Simulator auto-start is disabled, skipping");
    return;
  }
  rlog::Trace(1, tag, "Simulator auto-start is enabled, starting...");
  Duration period = Duration::Nanoseconds(cfg.FrequencyNs);
  // A stored period of 50 ms, or of zero or less, becomes 1 s, and the start then stores that
  // value; 2 minutes is passed on and refused by StartSimulator.
  if (period < kMinPeriod) period = Duration::Seconds(1);
  if (auto st = StartSimulator(period, false); !st) {
    rlog::Error(tag, "Failed to auto-start simulator: {}", st.error().Text());
    return;
  }
  rlog::Info(tag, "Simulator auto-started with frequency={}", platform::text::FormatDuration(period));
}

SimulatorStatus GetStatus() {
  // Read before taking sim_mu, so a start in between can give the new period with the old flag.
  SimulatorConfig cfg = GetConfig();
  SimulatorStatus st;
  {
    std::lock_guard lock(sim_mu);
    if (current.sim != nullptr) {
      st.running = current.sim->Running();
      st.frequency = current.sim->Frequency();
      st.deviceID = std::string(kDeviceID);
    } else {
      st.frequency = Duration::Nanoseconds(cfg.FrequencyNs);
      st.deviceID = cfg.DeviceID;
    }
  }
  st.metricsCount = static_cast<int64_t>(std::size(kCatalogue));
  st.enabled = cfg.Enabled;
  st.updatedAt = cfg.UpdatedAt;
  return st;
}

size_t PublishingTasks() {
  std::lock_guard lock(sim_mu);
  return static_cast<size_t>(std::count_if(publishers.begin(), publishers.end(),
                                           [](const chan::Task& t) { return !t.Finished(); }));
}

uint64_t CurrentTicks() {
  std::lock_guard lock(sim_mu);
  return current.sim != nullptr ? current.sim->Ticks() : 0;
}

size_t QueuedSamples() {
  std::lock_guard lock(sim_mu);
  // Leaves out the sample the publisher is holding and those still in the channel of an earlier
  // simulator.
  return current.sim != nullptr ? current.sim->DataChannel()->Len() : 0;
}

}  // namespace vaxo::sensorsim
