// The signal models on a seeded source and a fake clock: ranges, two-decimal cuts, period independence,
// the state machines' holds and bands, and the time-of-day targets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include "platform/chan/clock.h"
#include "platform/timefmt/timefmt.h"
#include "sensorsim/sensorsim.h"

namespace vaxo::sensorsim {
namespace {

namespace timefmt = platform::timefmt;

class SignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Work hours are read in local time: the tests pin the local zone to UTC.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::unique_ptr<SensorSimulator> Sim(Duration period, uint64_t seed = 42) {
    return NewSensorSimulator(period, 100, {.clock = &clock_, .seed = seed});
  }

  // Moves the clock by one period and computes that tick's sample.
  Sample Tick(SensorSimulator& sim) {
    clock_.Advance(sim.Frequency());
    return sim.tick(clock_.Now());
  }

  static double Num(const Sample& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end() || !it->second.IsFloat()) {
      ADD_FAILURE() << key << " missing or not a real";
      return NAN;
    }
    return it->second.AsFloat();
  }
  static bool Flag(const Sample& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end() || !it->second.IsBool()) {
      ADD_FAILURE() << key << " missing or not a bool";
      return false;
    }
    return it->second.AsBool();
  }

  platform::chan::FakeClock clock_;
};

struct Range {
  double lo, hi;
  bool hiOpen = false;  // the upper end is excluded
};

const std::map<std::string, Range>& NumberRanges() {
  static const std::map<std::string, Range> r = {
      {"bme680_temp_c", {20, 35}},       {"bme680_humidity", {30, 70}},    {"bme680_pressure", {990, 1030}},
      {"bme680_gas_kohm", {20, 100}},    {"chiller_temp_c", {4, 8}},       {"water_flow_gpm", {2, 15}},
      {"vibration_mps2", {0, 5}},        {"power_watts", {4000, 7000}},    {"co2_ppm", {400, 2000}},
      {"light_lux", {50, 1000}},         {"noise_db", {50, 90}},           {"tank_level_pct", {10, 95}},
      {"battery_soc_pct", {22, 100}},    {"cpu_load_pct", {2, 99}},        {"fuel_level_pct", {5, 100}},
      {"oil_pressure_bar", {0, 10}},     {"wind_dir_deg", {0, 360, true}}, {"pan_deg", {0, 360, true}},
      {"tilt_deg", {-90, 90}},           {"tank_level_setpoint_pct", {60, 90}},
  };
  return r;
}

// Over long runs at both ends of the period range, every sample has the 27 catalogue metrics of their
// kinds, every number lies in its range with at most two decimals, and the setpoint holds 75 until its
// first wrap, 30 simulated minutes in, and then only takes 60, 75 or 90.
TEST_F(SignalsTest, LongRunsStayInRange) {
  const auto catalogue = GetMetricsInfo();
  ASSERT_EQ(catalogue.size(), 27u);
  for (Duration period : {Duration::Milliseconds(100), Duration::Seconds(1), Duration::Seconds(60)}) {
    SCOPED_TRACE(period.ns);
    auto sim = Sim(period);
    const int ticks = 30000;
    const double wrapTick = 1800 / period.SecondsF();
    for (int i = 1; i <= ticks; ++i) {
      Sample s = Tick(*sim);
      ASSERT_EQ(s.size(), 28u);
      ASSERT_TRUE(s.at("timestamp").IsTime());
      EXPECT_EQ(s.at("timestamp").AsTime(), clock_.Now());
      for (const MetricInfo& m : catalogue) {
        ASSERT_TRUE(s.contains(m.Name)) << m.Name;
        const auto& v = s.at(m.Name);
        if (m.Type == "bool") {
          ASSERT_TRUE(v.IsBool()) << m.Name;
        } else if (m.Type == "string") {
          ASSERT_TRUE(v.IsString()) << m.Name;
          ASSERT_TRUE(v.AsString() == "Online" || v.AsString() == "Offline") << v.AsString();
        } else {
          ASSERT_TRUE(v.IsFloat()) << m.Name;
          const double x = v.AsFloat();
          const Range& r = NumberRanges().at(m.Name);
          ASSERT_GE(x, r.lo) << m.Name << " at tick " << i;
          if (r.hiOpen) {
            ASSERT_LT(x, r.hi) << m.Name;
          } else {
            ASSERT_LE(x, r.hi) << m.Name;
          }
          ASSERT_NEAR(x * 100, std::round(x * 100), 1e-6) << m.Name << " = " << x;
        }
      }
      const double setpoint = Num(s, "tank_level_setpoint_pct");
      if (i < wrapTick) {
        ASSERT_EQ(setpoint, 75) << "tick " << i;
      }
      ASSERT_TRUE(setpoint == 60 || setpoint == 75 || setpoint == 90) << setpoint;
    }
  }
}

// Published reals are cut toward zero, not rounded: a walk at 24.999 shows 24.99, a tilt of -1.239
// shows -1.23. Checked against the full-precision state behind each published value.
TEST_F(SignalsTest, PublishedRealsAreTruncated) {
  auto sim = Sim(Duration::Seconds(1));
  int roundingWouldDiffer = 0;
  int negativeTilts = 0;
  for (int i = 0; i < 2000; ++i) {
    Sample s = Tick(*sim);
    const double temp = sim->state().bme680Temp;
    ASSERT_NEAR(Num(s, "bme680_temp_c"), std::trunc(temp * 100) / 100, 1e-9) << temp;
    if (std::round(temp * 100) != std::trunc(temp * 100)) ++roundingWouldDiffer;

    const double tilt = 90 * std::sin(2 * std::numbers::pi * sim->dds().tiltOsc.phase);
    ASSERT_NEAR(Num(s, "tilt_deg"), std::trunc(tilt * 100) / 100, 1e-9) << tilt;
    if (tilt < 0) ++negativeTilts;
  }
  EXPECT_GT(roundingWouldDiffer, 100);
  EXPECT_GT(negativeTilts, 100);
}

// The oscillators advance by the period, not by the number of ticks: 10 ticks of 100 ms and one tick of
// 1 s leave every oscillator (and the setpoint staircase) at the same phase.
TEST_F(SignalsTest, PhasesFollowSimulatedTime) {
  auto fast = Sim(Duration::Milliseconds(100), 1);
  auto slow = Sim(Duration::Seconds(1), 2);
  for (int i = 0; i < 10; ++i) Tick(*fast);
  Tick(*slow);
  ddsEngine& a = fast->dds();
  ddsEngine& b = slow->dds();
  const std::pair<const char*, std::pair<oscillator*, oscillator*>> oscillators[] = {
      {"pumpCmd", {&a.pumpCmd, &b.pumpCmd}}, {"fanTemp", {&a.fanTemp, &b.fanTemp}},
      {"tank", {&a.tank, &b.tank}},          {"battery", {&a.battery, &b.battery}},
      {"cpuSlow", {&a.cpuSlow, &b.cpuSlow}}, {"cpuFast", {&a.cpuFast, &b.cpuFast}},
      {"cpuSpk", {&a.cpuSpk, &b.cpuSpk}},    {"fuel", {&a.fuel, &b.fuel}},
      {"oilBase", {&a.oilBase, &b.oilBase}}, {"oilSpk", {&a.oilSpk, &b.oilSpk}},
      {"panOsc", {&a.panOsc, &b.panOsc}},    {"tiltOsc", {&a.tiltOsc, &b.tiltOsc}},
  };
  for (const auto& [name, pair] : oscillators) {
    EXPECT_NEAR(pair.first->phase, pair.second->phase, 1e-12) << name;
  }
  EXPECT_NEAR(a.setpointPhase, b.setpointPhase, 1e-12);
  // The phase moves before the value: the first tick already shows dt / period beyond the start phase.
  EXPECT_NEAR(b.battery.phase, 0.15 + 1.0 / 1800, 1e-12);
  EXPECT_NEAR(b.panOsc.phase, 1.0 / 120, 1e-12);
}

// The pump runs once its command has been on for 1 to 3 simulated seconds: 10 to 30 ticks at 100 ms,
// 1 to 3 ticks at 1 s; it never runs while the command is off.
TEST_F(SignalsTest, PumpStartLagInSimulatedSeconds) {
  struct Case {
    Duration period;
    int lo, hi;
  };
  for (const Case& c : {Case{Duration::Milliseconds(100), 10, 30}, Case{Duration::Seconds(1), 1, 3}}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      auto sim = Sim(c.period, seed);
      int sinceOn = 0;
      int lags = 0;
      bool wasActive = false;
      const int ticks = static_cast<int>(1300 / c.period.SecondsF());  // a bit over two pump cycles
      for (int i = 0; i < ticks; ++i) {
        Sample s = Tick(*sim);
        const bool cmd = Flag(s, "pump_cmd");
        const bool active = Flag(s, "pump_active");
        if (!cmd) {
          ASSERT_FALSE(active);
          sinceOn = 0;
        } else {
          ++sinceOn;
          if (active && !wasActive) {
            EXPECT_GE(sinceOn, c.lo) << "seed " << seed;
            EXPECT_LE(sinceOn, c.hi) << "seed " << seed;
            ++lags;
          }
        }
        wasActive = active;
      }
      EXPECT_EQ(lags, 3) << "seed " << seed;  // the command switched on three times in 1300 s
    }
  }
}

// The fan's two switches hold their state inside their dead bands: the thermostat between 24 and 28, the
// CPU switch between 75 and 90; each switches only beyond its band, and the fan runs while either is on.
TEST_F(SignalsTest, FanHysteresis) {
  auto sim = Sim(Duration::Seconds(1), 7);
  int thermostatChanges = 0;
  int cpuChanges = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool wasOn = sim->dds().fanOn;
    const bool wasCPU = sim->dds().fanOnCPU;
    Sample s = Tick(*sim);
    const ddsEngine& e = sim->dds();
    const double temp = 25 + 7 * std::sin(2 * std::numbers::pi * e.fanTemp.phase);
    const double cpu = Num(s, "cpu_load_pct");  // cut toward zero, so the bands' ends read the same
    if (e.fanOn != wasOn) {
      ++thermostatChanges;
      ASSERT_TRUE(e.fanOn ? temp > 28 : temp < 24) << temp;
    }
    if (temp >= 24 && temp <= 28) {
      ASSERT_EQ(e.fanOn, wasOn);
    }
    if (e.fanOnCPU != wasCPU) {
      ++cpuChanges;
      ASSERT_TRUE(e.fanOnCPU ? cpu >= 90 : cpu < 75) << cpu;
    }
    if (cpu >= 75 && cpu < 90) {
      ASSERT_EQ(e.fanOnCPU, wasCPU) << cpu;
    }
    ASSERT_EQ(Flag(s, "fan_running"), e.fanOn || e.fanOnCPU);
  }
  EXPECT_GT(thermostatChanges, 10);
  EXPECT_GT(cpuChanges, 10);
}

// Once on, the alarm stays on for at least 60 s of wall-clock time (its hold is not extended while the
// condition lasts), and the valve for at least 30 s and until the tank is below 60.
TEST_F(SignalsTest, AlarmAndValveHolds) {
  auto sim = Sim(Duration::Seconds(1), 3);
  Time alarmOnAt, valveOnAt;
  bool alarm = false, valve = false;
  int alarms = 0, valves = 0;
  for (int i = 0; i < 4 * 3600; ++i) {
    Sample s = Tick(*sim);
    const Time now = clock_.Now();
    const bool a = Flag(s, "alarm_triggered");
    const bool v = Flag(s, "valve_open");
    if (a && !alarm) {
      alarmOnAt = now;
      ++alarms;
      ASSERT_EQ(sim->dds().alarmUntil, now.Add(Duration::Seconds(60)));
    }
    if (a) {
      ASSERT_EQ(sim->dds().alarmUntil, alarmOnAt.Add(Duration::Seconds(60)));
    }
    if (!a && alarm) {
      ASSERT_GE(now.Sub(alarmOnAt), Duration::Seconds(60));
    }
    if (v && !valve) {
      valveOnAt = now;
      ++valves;
      ASSERT_GE(Num(s, "tank_level_pct"), 90);
    }
    if (!v && valve) {
      ASSERT_GE(now.Sub(valveOnAt), Duration::Seconds(30));
      ASSERT_LT(Num(s, "tank_level_pct"), 60);
    }
    alarm = a;
    valve = v;
  }
  EXPECT_GE(alarms, 4);   // the hourly pulse at least
  EXPECT_GE(valves, 20);  // nearly every 10-minute tank cycle tops 90
}

// Work hours run from 08:00 to 17:59 local time: at 17:59 the flow, CO2 and light targets are those of
// work hours, at 18:00 (and 07:59) they are not.
TEST_F(SignalsTest, WorkHourTargets) {
  struct Case {
    int hour, minute;
    bool work;
  };
  const Case cases[] = {{17, 59, true}, {18, 0, false}, {7, 59, false}, {8, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
    auto sim = Sim(Duration::Seconds(1));
    const Time at = timefmt::DateUTC(2024, 3, 5, c.hour, c.minute, 30, 0);
    // From their off-hours resting values, one step moves each walk a tenth (or more) of the way to its
    // target: far beyond its noise when the target is a work-hour one.
    Sample s = sim->tick(at);
    EXPECT_EQ(Num(s, "water_flow_gpm") > 5.15, c.work) << Num(s, "water_flow_gpm");
    EXPECT_EQ(Num(s, "co2_ppm") > 420, c.work) << Num(s, "co2_ppm");
    EXPECT_EQ(Num(s, "light_lux") > 315, c.work) << Num(s, "light_lux");
  }
}

// A 60 s simulator's door opens with probability 12 / 3600 x 60 = 0.2 per tick in work hours (2 / 60 off
// hours), and its machine goes offline with probability 1/60 per online tick.
TEST_F(SignalsTest, EventRates) {
  auto sim = Sim(Duration::Seconds(60), 11);
  int workTicks = 0, workOpen = 0, offTicks = 0, offOpen = 0, onlineTicks = 0, outages = 0;
  for (int i = 0; i < 40000; ++i) {
    const bool online = sim->state().machineState == "Online";
    Sample s = Tick(*sim);
    const int hour = timefmt::FieldsOf(clock_.Now()).hour;
    const bool work = hour >= 8 && hour <= 17;
    (work ? workTicks : offTicks)++;
    if (Flag(s, "door_open")) (work ? workOpen : offOpen)++;
    if (online) {
      ++onlineTicks;
      if (s.at("machine_state").AsString() == "Offline") ++outages;
    }
  }
  EXPECT_NEAR(static_cast<double>(workOpen) / workTicks, 0.2, 0.02);
  EXPECT_NEAR(static_cast<double>(offOpen) / offTicks, 2.0 / 60, 0.01);
  EXPECT_NEAR(static_cast<double>(outages) / onlineTicks, 1.0 / 60, 0.004);
}

// The waves at their corners.
TEST(WavesTest, Values) {
  struct Case {
    waveform w;
    double p, d, want;
  };
  const Case cases[] = {
      {waveform::sine, 0.25, 0, 1},          {waveform::triangle, 0.5, 0, 1},
      {waveform::triangle, 0, 0, -1},        {waveform::sawtooth, 0.3, 0, 0.3},
      {waveform::asymTriangle, 0.35, 0.7, 0.5}, {waveform::asymTriangle, 0.85, 0.7, 0.5},
      {waveform::square, 0.54, 0.55, 1},     {waveform::square, 0.55, 0.55, 0},
      {waveform::rotation, 0.5, 0, 180},     {static_cast<waveform>(9), 0.5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(waveVal(c.w, c.p, c.d), c.want, 1e-12) << static_cast<int>(c.w) << " at " << c.p;
  }
  EXPECT_DOUBLE_EQ(frac(2.25), 0.25);
  EXPECT_DOUBLE_EQ(frac(-0.25), 0.75);
}

}  // namespace
}  // namespace vaxo::sensorsim
