/*
 * Turns the program's arguments into Options, or into an error message or a request for help, and
 * writes the usage text. ParseCommandLine looks each name up in kOptions, which says whether it is
 * a switch or takes a value, and hands the result to Set. UsageText prints from the same table, so
 * what is accepted and what is listed stay together.
 */
#include "main/cmdline.h"

#include <fmt/format.h>

namespace vaxo::mainentry {

namespace {

struct OptionSpec {
  const char* name;
  bool is_switch;
  const char* usage;
};

// Sorted by name, the order the usage lists them in.
constexpr OptionSpec kOptions[] = {
    {"noshell", true, "Run Trellivox VAXO without CLI."},
    {"sample-config", true, "Dumps sample configuration."},
    {"service", false,
     "-service install\n\tInstall Trellivox VAXO as a service\n-service uninstall\n\tUninstall Trellivox VAXO "
     "service\n-service start\n\tStart Trellivox VAXO service\n-service stop\n\tStop Trellivox VAXO service"},
    {"version", true, "Displays vaxo version."},
};

const OptionSpec* FindOption(const std::string& name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Leaves *out alone when the word is not in either list. Mixed forms such as "tRUE" and the empty
// text of "-noshell=" are refused.
bool ParseSwitchValue(const std::string& text, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* w : kTrue) {
    if (text == w) return *out = true, true;
  }
  for (const char* w : kFalse) {
    if (text == w) return *out = false, true;
  }
  return false;
}

// A name without a branch here is silently ignored, so a new row in kOptions needs one too. Given
// twice, an option keeps its last value.
void Set(Options* o, const std::string& name, const std::string& value, bool switch_value) {
  if (name == "service") o->service = value;
  if (name == "noshell") o->noshell = switch_value;
  if (name == "sample-config") o->sample_config = switch_value;
  if (name == "version") o->version = switch_value;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as positional too. Options after the first positional argument are not
    // parsed but kept as positional text.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.outcome = ParseOutcome::Error;
      r.message = fmt::format("bad flag syntax: {}", arg);
      return r;
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so a value may itself contain more of them.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      // Reached only for names not in the table, so a row named "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      r.outcome = ParseOutcome::Error;
      r.message = fmt::format("flag provided but not defined: -{}", name);
      return r;
    }
    if (spec->is_switch) {
      // A switch never takes the next argument: "-noshell false" turns it on and leaves "false" as
      // the first positional, while "-noshell=false" turns it off.
      bool on = true;
      if (has_value && !ParseSwitchValue(value, &on)) {
        r.outcome = ParseOutcome::Error;
        r.message = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return r;
      }
      Set(&r.options, name, "", on);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        r.outcome = ParseOutcome::Error;
        r.message = fmt::format("flag needs an argument: -{}", name);
        return r;
      }
      // Takes the next argument whatever it looks like, even one starting with '-', and moves i
      // past it.
      value = args[++i];
    }
    Set(&r.options, name, value, false);
  }
  for (; i < args.size(); ++i) r.options.positional.push_back(args[i]);
  return r;
}

std::string UsageText(const std::string& program) {
  std::string s = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    s += fmt::format("  -{}", o.name);
    if (!o.is_switch) s += " string";
    std::string usage = o.usage;
    std::string indented;
    for (char c : usage) {
      indented += c;
      // Repeats the indent after each line break, so a usage of several lines stays under its
      // option.
      if (c == '\n') indented += "    \t";
    }
    s += "\n    \t" + indented + "\n";
  }
  return s;
}

}  // namespace vaxo::mainentry
