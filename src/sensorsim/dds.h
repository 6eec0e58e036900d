// The simulator's process signals: thirteen phase-accumulating oscillators (direct digital synthesis) and
// the small state machines on top of them (pump start lag, fan and valve hysteresis, alarm hold).
//
// Every oscillator advances by the tick period divided by its own period, so a simulator ticking every
// 100 ms runs the same slow cycles as one ticking every second, only in finer steps. Only the valve and
// alarm holds read the wall clock.
//
// Internal to the package (the simulator and its tests). An engine is owned by its simulator's tick task
// and is not safe to share between threads.
#pragma once

#include <cstdint>
#include <random>

#include "msg/msg.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::sensorsim {

// The simulator's one pseudo-random source. The draws the signal steps name: N a standard normal value,
// U a uniform real in [0, 1), K a uniform integer 0, 1 or 2.
class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}
  double N() { return normal_(gen_); }
  double U() { return uniform_(gen_); }
  int K() { return pick_(gen_); }

 private:
  std::mt19937_64 gen_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::uniform_int_distribution<int> pick_{0, 2};
};

enum class waveform : uint8_t {
  sine = 0,
  triangle = 1,
  sawtooth = 2,
  asymTriangle = 3,
  square = 4,
  rotation = 5,
};

// x minus the floor of x.
double frac(double x);
// The value limited to [lo, hi].
double clamp(double v, double lo, double hi);
// The wave at phase p (0 to 1) with duty d; 0 for an unknown wave.
double waveVal(waveform w, double p, double d);

struct oscillator {
  double periodS = 1;  // seconds
  waveform wave = waveform::sine;
  double amplitude = 0;
  double offset = 0;
  double duty = 0;   // 0 to 1
  double phase = 0;  // 0 to 1, the accumulated phase

  // Advances the phase by dt / periodS (first), then returns offset + amplitude * wave(phase, duty).
  double step(double dt);
};

struct ddsEngine {
  Random* rnd = nullptr;  // the simulator's source, shared
  platform::chan::Clock* clock = nullptr;  // the wall clock of the valve and alarm holds

  oscillator pumpCmd, fanTemp, alarmBase, tank, battery, cpuSlow, cpuFast, cpuSpk, fuel, oilBase, oilSpk, panOsc,
      tiltOsc;

  double windPhase = 0;
  double windPeriod = 1200;  // seconds
  double setpointPhase = 0;
  double setpointVal = 75;
  bool fanOn = false;
  bool fanOnCPU = false;
  bool valveOn = false;
  platform::base::Time valveOpenUntil;
  bool alarmOn = false;
  platform::base::Time alarmUntil;
  bool pumpWasOn = false;
  double pumpStartElapsed = 0;  // simulated seconds
  double pumpStartDelay = 0;    // simulated seconds

  // Advances every oscillator and state machine by dt seconds and returns the 14 process metrics; reals
  // other than "tank_level_setpoint_pct" are cut to two decimals.
  msg::ValueTable generate(double dt);
};

// An engine at its starting values, drawing from `rnd` and reading `clock`; both must outlive it.
ddsEngine newDDSEngine(Random* rnd, platform::chan::Clock* clock);

}  // namespace vaxo::sensorsim
