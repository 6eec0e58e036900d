// The sensor simulator: a steady stream of synthetic readings for the virtual node "vSensor", so that
// dashboards, rules and profile packages have live data on a machine without devices.
//
// At every tick of its period (100 ms to 60 s) a simulator computes one sample of 27 metrics (random
// walks for the environment and the machine, oscillators for the process: dds.h) and offers it, without
// waiting, to its sample queue (capacity 100; a full queue drops the sample, the simulation advances all
// the same). A publishing task, one per start, turns each sample into a data message and publishes it
// through the normaliser onto the transform engine's input queue (PublishNormalized), exactly as a
// collector would; that send waits while the transform queue is full.
//
// The process has at most one current simulator. StartSimulator replaces it (stopping a running one
// first); StopSimulator stops it and leaves it current until the next start. Both, IsRunning and
// GetStatus are serialised by one lock; the tick and publishing tasks never take it. The stored enabled
// flag (config.h) is a separate wish: every successful start sets it, only the HTTP stop route and the
// shell's stop command clear it, and AutoStartIfEnabled acts on it at server start-up.
//
// Every function below is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datacollectors/processor/processor.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "sensorsim/config.h"
#include "sensorsim/dds.h"

namespace vaxo::sensorsim {

namespace chan = platform::chan;
using base::Duration;
using base::Time;
using MsgChan = chan::Chan<msg::MsgPtr>;

// One row of the metric catalogue, shown to users as it stands.
struct MetricInfo {
  std::string Name;
  std::string Path;  // "/vSensor/" and the name
  std::string Type;  // "number", "bool" or "string"
  std::string Description;
  std::string Range;
  std::string Units;  // empty for the bool and text rows
  std::string Features;
};

// The 27 rows of the catalogue, in catalogue order (also the order of each message's data); a new copy
// on each call.
std::vector<MetricInfo> GetMetricsInfo();

// ---- One simulator -------------------------------------------------------------------------------------

// A sample: "timestamp" (the tick's time) and one entry per catalogue metric.
using Sample = msg::ValueTable;
using SampleChan = chan::Chan<Sample>;

// The random-walk state of the environmental and machine metrics.
struct SensorState {
  double bme680Temp = 25;
  double bme680Humidity = 50;
  double bme680Pressure = 1013;
  double bme680Gas = 50;
  double chillerTemp = 6;
  double flowRate = 5;
  bool doorOpen = false;
  Time doorOpenUntil;
  std::string machineState = "Online";
  Time machineOnlineAt;
  double vibration = 0.5;
  double powerUsage = 5000;
  double co2Level = 400;
  double lightLevel = 300;
  double noiseLevel = 60;
};

struct SimulatorOptions {
  chan::Clock* clock = nullptr;  // the tick timer and wall clock; the system clock when null
  // The seed of the random source; the wall clock's current time in nanoseconds when 0.
  uint64_t seed = 0;
};

// One simulator: its period, sample queue, tick task, random source and signal state. Start and Stop are
// called by one owner at a time (the package's lifecycle lock); DataChannel may be read from any thread.
class SensorSimulator {
 public:
  // A period of 0 means one second, a capacity of 0 or less means 100. The options' clock must outlive
  // the simulator.
  SensorSimulator(Duration frequency, int capacity, SimulatorOptions options = {});
  ~SensorSimulator();  // stops the tick task
  SensorSimulator(const SensorSimulator&) = delete;
  SensorSimulator& operator=(const SensorSimulator&) = delete;

  // Sets running and starts the tick task. Does nothing while running.
  void Start();
  // When running: ends the tick task and waits for it, closes the sample queue (its reader drains what
  // is queued) and clears running. Nothing otherwise.
  void Stop();

  bool Running() const { return running_.load(); }
  Duration Frequency() const { return frequency_; }
  // The sample queue, shared with its reader.
  std::shared_ptr<SampleChan> DataChannel() const { return dataChan_; }
  // Ticks of the tick task so far, each counted once its sample was offered (for tests and diagnostics).
  uint64_t Ticks() const { return ticks_.load(); }

  // Advances the walks, events and oscillators by one period and returns the sample for `now`. Only the
  // tick task (or a test on a simulator that is not started) may call it.
  Sample tick(Time now);

  // The signal state, for tests on a simulator that is not started.
  SensorState& state() { return state_; }
  ddsEngine& dds() { return dds_; }

 private:
  void run(std::stop_token stop);

  std::atomic<bool> running_{false};
  std::shared_ptr<SampleChan> dataChan_;
  Duration frequency_;
  chan::Task task_;  // the tick task; its stop request is the stop signal
  chan::Clock* clock_;
  Random rand_;
  SensorState state_;
  ddsEngine dds_;
  std::atomic<uint64_t> ticks_{0};
};

std::unique_ptr<SensorSimulator> NewSensorSimulator(Duration frequency, int capacity, SimulatorOptions options = {});

// ---- The process's simulator ---------------------------------------------------------------------------

// What the process's simulators use, handed to the package when the server starts (Open).
struct Deps {
  // What the samples are published through: the server's publisher (the normaliser and the transform
  // engine's input queue). Null: publishing fails ("processor: channel is nil") and each message goes
  // back to the pool. A simulator's publishing task keeps the publisher it was started with.
  std::shared_ptr<datacollectors::processor::Publisher> publish;
};

// Server start-up, before any simulator starts: the simulators started from now on use `deps`.
void Open(Deps deps);

// The stop sequence: stops the current simulator when it runs, lets its publishing tasks publish what it
// had queued (up to a few seconds; then the rest goes back to the pool) and lets go of what Open handed
// over, so nothing of the package holds the transform engine afterwards.
void Close();

// The clock of the simulators that StartSimulator builds (null: the system clock). For tests; the clock
// must outlive them.
void SetClock(std::shared_ptr<chan::Clock> clock);

// Starts a new current simulator with `period`, stopping a running one first; stores the period and sets
// the stored enabled flag (failures there are traced only); with `verbose`, prints "Starting Sensor
// Simulation..." and "Frequency: <period>" on standard output. Fails, changing nothing, with
// "frequency must be between 100ms and 60s, got: <period>".
base::Status StartSimulator(Duration period, bool verbose);

// Stops the current simulator when it runs (its queued samples are still published). With `verbose`,
// prints "Stopping Sensor Simulation..." when there is a current simulator. Leaves the stored enabled
// flag alone.
void StopSimulator(bool verbose);

// Whether a current simulator exists and runs.
bool IsRunning();

// At server start-up, after InitConfig: starts the simulator with the stored period when the stored
// enabled flag is set (a stored period below 100 ms starts at one second); a failure is logged as
// "Failed to auto-start simulator: <error>".
void AutoStartIfEnabled();

struct SimulatorStatus {
  bool running = false;
  Duration frequency;    // the current simulator's period, else the stored one
  std::string deviceID;  // "vSensor" with a current simulator, else the stored one
  int64_t metricsCount = 0;
  bool enabled = false;  // stored
  Time updatedAt;        // stored
};

SimulatorStatus GetStatus();

// For tests and diagnostics: the publishing tasks that have not ended, and the current simulator's tick
// count and queued samples (0 without one).
size_t PublishingTasks();
uint64_t CurrentTicks();
size_t QueuedSamples();

}  // namespace vaxo::sensorsim
