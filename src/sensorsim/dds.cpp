#include "sensorsim/dds.h"

#include <cmath>
#include <numbers>

#include "utils/utils.h"

namespace vaxo::sensorsim {

using platform::base::Duration;

namespace {

double twoDecimals(double v) { return utils::TruncateFloat(v, 2); }

oscillator osc(double periodS, waveform wave, double amplitude, double offset, double duty = 0, double phase = 0) {
  return oscillator{.periodS = periodS, .wave = wave, .amplitude = amplitude, .offset = offset, .duty = duty,
                    .phase = phase};
}

}  // namespace

double frac(double x) { return x - std::floor(x); }

double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

double waveVal(waveform w, double p, double d) {
  switch (w) {
    case waveform::sine:
      return std::sin(2 * std::numbers::pi * p);
    case waveform::triangle:
      return 1 - 4 * std::abs(p - 0.5);
    case waveform::sawtooth:
      return p;
    case waveform::asymTriangle:
      return p < d ? p / d : 1 - (p - d) / (1 - d);
    case waveform::square:
      return p < d ? 1 : 0;
    case waveform::rotation:
      return 360 * p;
  }
  return 0;
}

double oscillator::step(double dt) {
  phase = frac(phase + dt / periodS);
  return offset + amplitude * waveVal(wave, phase, duty);
}

ddsEngine newDDSEngine(Random* rnd, platform::chan::Clock* clock) {
  ddsEngine e;
  e.rnd = rnd;
  e.clock = clock;
  e.pumpCmd = osc(600, waveform::square, 1, 0, 0.55);
  e.fanTemp = osc(300, waveform::sine, 7, 25, 0, 0.25);
  e.alarmBase = osc(3600, waveform::square, 1, 0, 0.01);
  e.tank = osc(600, waveform::asymTriangle, 85, 10, 0.7);
  e.battery = osc(1800, waveform::asymTriangle, 78, 22, 0.3, 0.15);
  e.cpuSlow = osc(1200, waveform::sine, 22, 38);
  e.cpuFast = osc(70, waveform::sine, 12, 0);
  e.cpuSpk = osc(180, waveform::square, 30, 0, 0.03);
  e.fuel = osc(3600, waveform::sawtooth, -95, 100);
  e.oilBase = osc(900, waveform::sine, 1.5, 4.5);
  e.oilSpk = osc(2400, waveform::square, 4, 0, 0.02);
  e.panOsc = osc(120, waveform::rotation, 1, 0);
  e.tiltOsc = osc(45, waveform::sine, 90, 0);
  return e;
}

msg::ValueTable ddsEngine::generate(double dt) {
  Random& r = *rnd;
  const double pump = pumpCmd.step(dt);
  const double oil = clamp(oilBase.step(dt) + oilSpk.step(dt) + 0.05 * r.N(), 0, 10);

  // The setpoint holds its value and steps to a new one each time its 30-minute phase wraps.
  const double oldSetpointPhase = setpointPhase;
  setpointPhase = frac(setpointPhase + dt / 1800);
  if (oldSetpointPhase > setpointPhase) {
    static constexpr double kSetpoints[] = {60, 75, 90};
    setpointVal = kSetpoints[r.K()];
  }

  // The wind vane veers: its rotation period walks, and the phase advances with the new period.
  windPeriod = clamp(windPeriod + 20 * r.N(), 600, 2400);
  windPhase = frac(windPhase + dt / windPeriod);
  const double wind = 360 * windPhase;

  const double pan = panOsc.step(dt);
  const double tilt = tiltOsc.step(dt);
  const double tankLevel = clamp(tank.step(dt) + 0.5 * r.N(), 10, 95);
  const double batteryLevel = clamp(battery.step(dt) + 0.3 * r.N(), 22, 100);
  const double cpu = clamp(cpuSlow.step(dt) + cpuFast.step(dt) + cpuSpk.step(dt) + 8 * r.N(), 2, 99);
  const double fuelLevel = clamp(fuel.step(dt) + 0.4 * r.N(), 5, 100);

  // The pump runs once its command has been on for a start lag of 1 to 3 simulated seconds.
  const bool on = pump >= 0.5;
  if (on && !pumpWasOn) {
    pumpStartElapsed = 0;
    pumpStartDelay = 1 + 2 * r.U();
  }
  bool active = false;
  if (on) {
    pumpStartElapsed += dt;
    active = pumpStartElapsed >= pumpStartDelay;
  }
  pumpWasOn = on;

  // The fan: a thermostat and a CPU switch, each with a dead band in which it keeps its state.
  const double fanTemperature = fanTemp.step(dt);
  if (!fanOn && fanTemperature > 28) {
    fanOn = true;
  } else if (fanOn && fanTemperature < 24) {
    fanOn = false;
  }
  if (!fanOnCPU && cpu > 90) {
    fanOnCPU = true;
  } else if (fanOnCPU && cpu < 75) {
    fanOnCPU = false;
  }

  // The valve opens on a full tank and stays open at least 30 s and until the tank is below 60.
  const platform::base::Time now = clock->Now();
  if (!valveOn && tankLevel > 90) {
    valveOn = true;
    valveOpenUntil = now.Add(Duration::Seconds(30));
  } else if (valveOn && tankLevel < 60 && !now.Before(valveOpenUntil)) {
    valveOn = false;
  }

  // The alarm: high oil pressure, else low battery, else the hourly pulse, whose oscillator advances only
  // on the ticks that reach it. Once on, it holds for at least 60 s.
  const bool condition = oil > 8.5 || batteryLevel < 25 || alarmBase.step(dt) >= 0.5;
  if (condition && !alarmOn) {
    alarmOn = true;
    alarmUntil = now.Add(Duration::Seconds(60));
  } else if (alarmOn && !condition && !now.Before(alarmUntil)) {
    alarmOn = false;
  }

  msg::ValueTable out;
  out.reserve(14);
  out.emplace("pump_active", active);
  out.emplace("fan_running", fanOn || fanOnCPU);
  out.emplace("alarm_triggered", alarmOn);
  out.emplace("valve_open", valveOn);
  out.emplace("tank_level_pct", twoDecimals(tankLevel));
  out.emplace("battery_soc_pct", twoDecimals(batteryLevel));
  out.emplace("cpu_load_pct", twoDecimals(cpu));
  out.emplace("fuel_level_pct", twoDecimals(fuelLevel));
  out.emplace("pump_cmd", on);
  out.emplace("tank_level_setpoint_pct", setpointVal);
  out.emplace("oil_pressure_bar", twoDecimals(oil));
  out.emplace("wind_dir_deg", twoDecimals(wind));
  out.emplace("pan_deg", twoDecimals(pan));
  out.emplace("tilt_deg", twoDecimals(tilt));
  return out;
}

}  // namespace vaxo::sensorsim
