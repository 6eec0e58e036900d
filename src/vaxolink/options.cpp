/*
 * Turns command-line arguments into an Options value, or into a message and an exit code when the
 * program should not run. ParseOptions looks each name up in kOptions and hands the text to
 * Assign, which converts it by kind and stores it by name. Usage walks the same table and prints
 * the defaults through DefaultText. A new option therefore needs a table row, a branch in Assign
 * and one in DefaultText. ParseDuration and FormatDuration are the two directions of one text
 * form, counted in nanoseconds.
 */
#include "vaxolink/options.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <fmt/format.h>

namespace vaxolink {
namespace {

// Selects the parser in Assign and the type word in the usage text.
enum class Kind { Text, Duration, Integer };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view usage;
};

// In the order the usage text lists them (by name, as the option table of the help does).
constexpr OptionDef kOptions[] = {
    {"initial-retry", Kind::Duration, "Initial retry delay"},
    {"log-file", Kind::Text, "Path to log file"},
    {"log-level", Kind::Text, "Log level (debug, info, warn, error)"},
    {"log-max-age", Kind::Integer, "Maximum number of days to retain old log files"},
    {"log-max-backups", Kind::Integer, "Maximum number of old log files to retain"},
    {"log-max-size", Kind::Integer, "Maximum size of log file in MB"},
    {"max-queue", Kind::Integer, "Maximum queue size"},
    {"max-retry", Kind::Duration, "Maximum retry delay"},
    {"reconnect-timeout", Kind::Duration, "Timeout for queued requests"},
    {"server", Kind::Text, "VAXO MCP SSE URL"},
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The last line serves log-level and also any name without a branch of its own, so a new option
// must be added above it.
std::string DefaultText(const Options& o, std::string_view name) {
  if (name == "initial-retry") return FormatDuration(o.config.InitialRetryDelay);
  if (name == "max-retry") return FormatDuration(o.config.MaxRetryDelay);
  if (name == "reconnect-timeout") return FormatDuration(o.config.ReconnectTimeout);
  if (name == "max-queue") return std::to_string(o.config.MaxQueueSize);
  if (name == "log-max-size") return std::to_string(o.logMaxSize);
  if (name == "log-max-backups") return std::to_string(o.logMaxBackups);
  if (name == "log-max-age") return std::to_string(o.logMaxAge);
  if (name == "server") return Quote(o.config.ServerURL);
  if (name == "log-file") return Quote(o.logFile);
  return Quote(o.logLevel);
}

std::string Usage(const Options& defaults) {
  std::string out = "Usage of vaxolink:\n";
  for (const auto& def : kOptions) {
    std::string_view kind = def.kind == Kind::Text ? "string" : def.kind == Kind::Duration ? "duration" : "int";
    // For max-queue this gives "  -max-queue int", then an indented "Maximum queue size (default
    // 100)".
    out += fmt::format("  -{} {}\n    \t{} (default {})\n", def.name, kind, def.usage, DefaultText(defaults, def.name));
  }
  return out;
}

bool ParseInteger(std::string_view text, int64_t& out) {
  // from_chars takes a leading minus but not a plus, so the plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring the end of the text rejects "12x"; a number outside 64 bits fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

// Stores `value` for option `def`; an error text when it is not of the option's kind.
std::string Assign(Options& o, const OptionDef& def, const std::string& value) {
  // Captures by reference and is called only where a conversion has failed; the quoted value shows
  // stray spaces.
  auto bad = [&] { return fmt::format("invalid value {} for flag -{}: parse error", Quote(value), def.name); };
  std::string_view n = def.name;
  if (def.kind == Kind::Duration) {
    Duration d;
    if (!ParseDuration(value, d)) return bad();
    if (n == "initial-retry") o.config.InitialRetryDelay = d;
    if (n == "max-retry") o.config.MaxRetryDelay = d;
    if (n == "reconnect-timeout") o.config.ReconnectTimeout = d;
    return {};
  }
  if (def.kind == Kind::Integer) {
    int64_t v;
    if (!ParseInteger(value, v)) return bad();
    if (n == "max-queue") o.config.MaxQueueSize = v;
    if (n == "log-max-size") o.logMaxSize = v;
    if (n == "log-max-backups") o.logMaxBackups = v;
    if (n == "log-max-age") o.logMaxAge = v;
    return {};
  }
  if (n == "server") o.config.ServerURL = value;
  if (n == "log-file") o.logFile = value;
  if (n == "log-level") o.logLevel = value;
  return {};
}

}  // namespace

// Later options override earlier ones. outcome.run stays false on the help and error paths, and
// the caller then prints the message and exits with exitCode.
ParseOutcome ParseOptions(const std::vector<std::string>& args, const std::string& defaultLogFile) {
  using namespace std::chrono_literals;
  Options o;
  o.config.ServerURL = "http://localhost:9124/mcp";
  o.config.InitialRetryDelay = 2s;
  o.config.MaxRetryDelay = 30s;
  o.config.MaxQueueSize = 100;
  o.config.ReconnectTimeout = 30s;
  o.logFile = defaultLogFile;
  // Copied before any argument is read, so the usage text shows the built-in defaults even when an
  // error follows options that were already applied.
  const Options defaults = o;

  ParseOutcome outcome;
  auto fail = [&](const std::string& error) {
    outcome.exitCode = 2;
    outcome.message = error + "\n" + Usage(defaults);
    return outcome;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option ends parsing, and a lone "-" counts as one; what
    // follows is not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      outcome.exitCode = 0;
      outcome.message = Usage(defaults);
      return outcome;
    }
    const OptionDef* def = nullptr;
    for (const auto& d : kOptions) {
      if (d.name == name) def = &d;
    }
    if (!def) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-max-queue -5" stores -5.
      value = args[++i];
    }
    if (auto err = Assign(o, *def, *value); !err.empty()) return fail(err);
  }
  outcome.run = true;
  outcome.options = std::move(o);
  return outcome;
}

std::string DefaultLogFile() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // is treated as cut. The fallback name is relative to the working directory.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "vaxolink.log";
  path.resize(static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "vaxolink.log";
  return path.substr(0, slash + 1) + "vaxolink.log";
}

// Reads an optional sign and then one or more number and unit pairs that are added up: "1h30m" is
// 3600 s + 1800 s. `out` is written only on success.
bool ParseDuration(std::string_view s, Duration& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit.
  if (s == "0") {
    out = Duration::zero();
    return true;
  }
  if (s.empty()) return false;
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  // Longer names first where one is a prefix of another ("ms" before "m").
  static constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},          {"\xC2\xB5s", 1000},
                                    {"\xCE\xBCs", 1000}, {"ms", 1000000},       {"s", 1000000000},
                                    {"m", 60000000000},  {"h", 3600000000000}};
  // The negative side reaches one further, as int64_t does.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false, overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      digits = true;
      // Tested before multiplying, since the product would wrap. The scan still runs to the last
      // digit, and the number is refused after it.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      // Digits on either side of the point are enough: ".5s" and "1.s" pass, "." alone does not.
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits = true;
      frac = s.substr(start, i - start);
    }
    if (!digits || overflow) return false;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return false;
    s.remove_prefix(unit->name.size());
    // Dividing the limit avoids a product that could wrap before it is checked.
    if (whole > limit / unit->ns) return false;
    uint64_t value = whole * unit->ns;
    // The fraction in nanoseconds of the unit, rounded down; digits past the eighteenth cannot matter.
    if (!frac.empty()) {
      // For "1.5s", f is 5 and div is 10, so 0.5 × 1000000000 adds 500000000 ns.
      long double f = 0, div = 1;
      for (size_t k = 0; k < frac.size() && k < 18; ++k) {
        f = f * 10 + (frac[k] - '0');
        div *= 10;
      }
      value += static_cast<uint64_t>(f / div * static_cast<long double>(unit->ns));
    }
    // Written as a subtraction so that the sum itself cannot overflow.
    if (value > limit || total > limit - value) return false;
    total += value;
  }
  if (total > limit) return false;
  // Negating while unsigned lets the lowest int64_t value through, whose magnitude has no positive
  // int64_t form.
  out = Duration(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
  return true;
}

// Below one second a single unit is used, above it hours, minutes and seconds: 1500000 ns is
// "1.5ms" and 90.5 s is "1m30.5s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned because the lowest int64_t value cannot be negated as signed.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, int prec) {
    // v has `prec` decimal digits of fraction: drop trailing zeros.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come lowest first, and once one is not zero all later ones are kept. 1050 with prec
      // 3 gives ".05" and leaves 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(print ? "." + digits : std::string(), v);
  };
  std::string out;
  if (u < 1000000000) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [frac, whole] = fraction(u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [frac, secs] = fraction(u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    // Smaller units stay once a larger one is shown, so an hour is "1h0m0s". Hours are not folded
    // into days.
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vaxolink
