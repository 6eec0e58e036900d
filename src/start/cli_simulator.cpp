// The shell's simulator group: its help page, start and stop.
#include <fmt/format.h>

#include "platform/text/duration.h"
#include "start/cli_internal.h"
#include "start/cli_services.h"

namespace vaxo::start::cli {

using platform::base::Fail;
using platform::base::Ok;

namespace {

// The views point at string literals, which last for the whole run, so the table owns no text.
// `units` says whether MetricLines may add a unit after the description.
struct MetricGroup {
  std::string_view title;
  std::vector<std::string_view> names;
  bool units;
};

// The order here is the order of the sections on the help page. Names are compared exactly with
// MetricInfo::Name: one that the catalogue lacks prints no row, and a catalogue metric that no
// group names is left off the page.
const MetricGroup kGroups[] = {
    {"BME680 Environmental Sensors:", {"bme680_temp_c", "bme680_humidity", "bme680_pressure", "bme680_gas_kohm"}, true},
    {"Industrial Process Monitoring:",
     {"power_watts", "water_flow_gpm", "chiller_temp_c", "vibration_mps2", "noise_db"},
     true},
    {"Environmental Quality:", {"co2_ppm", "light_lux"}, true},
    {"State Sensors:", {"door_open", "machine_state"}, false},
};

// Walks the catalogue and not the group's names, so the rows of a section follow the catalogue's
// order. The title and its underline are printed even when no metric matches.
std::string MetricLines(const std::vector<MetricInfo>& catalogue, const MetricGroup& group) {
  // 21 is the column where descriptions begin: 2 leading spaces, the name padded to 18, and 1
  // space. Change it together with the `{:<18}` below. A name longer than 18 is not cut; it pushes
  // its description to the right.
  const std::string indent(21, ' ');
  std::string out = fmt::format("  {}\n  {}\n", group.title, std::string(group.title.size(), '-'));
  for (const MetricInfo& m : catalogue) {
    bool wanted = false;
    for (std::string_view name : group.names) wanted = wanted || m.Name == name;
    if (!wanted) continue;
    out += fmt::format("  {:<18} {}", m.Name, m.Description);
    // The check for empty units keeps a bare " ()" off the line.
    if (group.units && !m.Units.empty()) out += fmt::format(" ({})", m.Units);
    out += "\n";
    out += fmt::format("{}Range: {}\n{}Features: {}\n{}Type: {}\n\n", indent, m.Range, indent, m.Features, indent, m.Type);
  }
  return out;
}

// Tests the slot before building anything, so an empty slot gives the error without half a page.
// The text is collected in one string and printed with a single call.
Status showSimulatorHelp(Context& c) {
  const SimulatorSlots& sim = CLIServices().simulator;
  if (!sim.GetMetricsInfo) return NotAvailable("simulator");
  std::vector<MetricInfo> catalogue = sim.GetMetricsInfo();

  std::string out = "\nVAXO Simulator - Help\n" + std::string(24, '=') + "\n\n";
  out +=
      "DESCRIPTION:\n"
      "  The simulator produces realistic synthetic sensor data for testing and demonstration.\n"
      "  It simulates a virtual industrial IoT device that monitors its environment, a production\n"
      "  process and the state of its machine.\n\n";
  out += "DEVICE:\n  Device ID: vSensor\n\n";
  out += "GENERATED METRICS:\n\n";
  for (const MetricGroup& group : kGroups) out += MetricLines(catalogue, group);
  out +=
      "CONFIGURATION OPTIONS:\n"
      "  --frequency, -f     How often new data points are generated\n"
      "                      Valid range: 100ms to 60s\n"
      "                      Examples: 100ms, 500ms, 1s, 2s\n\n";
  out +=
      "USAGE:\n"
      "  simulator start              Start with the default frequency (1s)\n"
      "  simulator start -f 1s        Start with one data point per second\n"
      "  simulator start -f 100ms     Start at high frequency (ten data points per second)\n"
      "  simulator stop               Stop the simulator\n"
      "  simulator help               Show this help\n\n";
  out +=
      "SIMULATION FEATURES:\n"
      "  • Correlated metrics: temperature and humidity; machine state, power and vibration\n"
      "  • Daily cycles and work-hour patterns for light, CO2 and water flow\n"
      "  • Smooth transitions with configurable smoothing factors\n"
      "  • Probabilistic state changes for the door and the machine state\n\n";
  out +=
      "NOTES:\n"
      "  • All metrics update together at the configured frequency\n"
      "  • The device's data goes to the rules engine and is available in dashboards\n"
      "  • All numeric values are rounded to 2 decimal places\n";
  c.shell.Print(out);
  return Ok();
}

// The duration is parsed before the slot is looked at, so a malformed frequency is reported even
// when no simulator is there. Without the flag the text is the "1s" declared in
// addSimulatorCommands, which takes the same path through the parser.
Status startSimulator(Context& c) {
  std::string frequency = c.flags.Text("frequency");
  auto period = platform::text::ParseDuration(frequency);
  if (!period) {
    return Fail(fmt::format("invalid frequency format '{}': {} (use format like '500ms', '1s', '2s')", frequency,
                            period.error().Text()));
  }
  const SimulatorSlots& sim = CLIServices().simulator;
  if (!sim.StartSimulator) return NotAvailable("simulator");
  // The period goes on exactly as parsed; this function judges its form and leaves the rest to the
  // slot, whose error is wrapped below. `true` lets the simulator print its own lines, which is
  // why success adds no message here.
  if (auto st = sim.StartSimulator(*period, true); !st) {
    return Fail(fmt::format("failed to start simulator: {}", st.error().Text()));
  }
  return Ok();
}

// Stops the simulator and clears the stored enabled flag, so that it does not start again with the
// server; a failure to store the flag goes unreported.
Status stopSimulator(Context&) {
  const SimulatorSlots& sim = CLIServices().simulator;
  if (!sim.StopSimulator) return NotAvailable("simulator");
  sim.StopSimulator(true);
  // SetEnabled is tested apart from StopSimulator because either slot can be empty on its own;
  // without it the command still stops the simulator and succeeds.
  if (sim.SetEnabled) (void)sim.SetEnabled(false);
  return Ok();
}

}  // namespace

// The long flag name "frequency" must stay the same as the one startSimulator asks for. The
// handlers fetch the slots each time they run, so the commands can be added before the slots are
// filled.
void addSimulatorCommands(Shell& shell) {
  shell.AddCommand(
      {.name = "simulator",
       .help = "simulator generates synthetic data for virtual device",
       .usage = "simulator [flags] <subcommand>",
       .subcommands = {
           {.name = "help", .help = "show detailed simulator help and metrics information", .run = showSimulatorHelp},
           {.name = "start",
            .help = "start simulator with optional configuration",
            .flags = {{'f', "frequency", FlagKind::Text, "1s",
                       "update period as a duration, 100ms to 60s (e.g. 100ms, 500ms, 1s, 2s)"}},
            .run = startSimulator},
           {.name = "stop", .help = "stop simulator", .run = stopSimulator}}});
}

}  // namespace vaxo::start::cli
