/*
 * Turns TOML text into a Config, checks its values and merges them into one process-wide Values
 * object. DecodeConfig parses the text and reads the sections through SectionReader, keeping the
 * defaults of absent keys and stopping at the first value of the wrong type. ValidateConfig checks
 * ranges, ports, the host name and the folders, and may create those folders on disk. Apply copies
 * a Config into the object that Get returns without checking it, so validation has to come before
 * it. SampleConfig writes a starter text in the same format.
 */
#include "flags/flags.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace vaxo::flags {

namespace {

using platform::base::Error;
using platform::base::Fail;
using platform::base::Ok;

// The value of `key` in `table`, matched exactly first and then without regard to letter case.
const toml::node* Find(const toml::table& table, std::string_view key) {
  // The exact spelling wins: with both "port" and "Port" in a section, a lookup of "port" takes
  // the first whatever the table's order. The returned pointer refers into the table and lives no
  // longer than it.
  if (const toml::node* exact = table.get(key)) return exact;
  for (const auto& [k, v] : table) {
    if (platform::text::EqualFold(k.str(), key)) return &v;
  }
  return nullptr;
}

// Gives the line on which the value itself begins, for use in error texts.
std::string Where(const toml::node& node) {
  const auto& src = node.source();
  return fmt::format("line {}", src.begin.line);
}

std::string KindOf(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    // TOML's date, time and date-time values all end here under one name.
    default: return "date-time";
  }
}

Error WrongKind(std::string_view section, std::string_view key, const toml::node& node, std::string_view want) {
  return Error(fmt::format("toml: {}: {}.{}: incompatible types: TOML value has type {}; destination has type {}",
                           Where(node), section, key, KindOf(node), want));
}

// Field readers: absent keys leave the destination unchanged.
class SectionReader {
 public:
  // A null table stands for an absent section: each lookup then finds nothing and each read
  // succeeds without writing. The table is borrowed and must outlive the reader, while the name is
  // copied.
  SectionReader(const toml::table* table, std::string_view name) : table_(table), name_(name) {}

  Status Text(std::string_view key, std::string* out) const {
    const toml::node* n = Lookup(key);
    if (n == nullptr) return Ok();
    // This test must come before as_string(), which returns null for a node of another type. The
    // other readers follow the same pattern, and none writes to its destination on failure.
    if (!n->is_string()) return Fail(WrongKind(name_, key, *n, "string"));
    *out = n->as_string()->get();
    return Ok();
  }
  Status Bool(std::string_view key, bool* out) const {
    const toml::node* n = Lookup(key);
    if (n == nullptr) return Ok();
    if (!n->is_boolean()) return Fail(WrongKind(name_, key, *n, "bool"));
    *out = n->as_boolean()->get();
    return Ok();
  }
  // Differs from Bool in that an absent key leaves the optional as it was, so an unset switch can
  // be told from one explicitly set to false.
  Status OptBool(std::string_view key, std::optional<bool>* out) const {
    const toml::node* n = Lookup(key);
    if (n == nullptr) return Ok();
    if (!n->is_boolean()) return Fail(WrongKind(name_, key, *n, "bool"));
    *out = n->as_boolean()->get();
    return Ok();
  }
  Status Int(std::string_view key, int64_t* out) const {
    const toml::node* n = Lookup(key);
    if (n == nullptr) return Ok();
    // There is no conversion between number types: 30 is accepted, but 30.0 is a TOML float and
    // fails.
    if (!n->is_integer()) return Fail(WrongKind(name_, key, *n, "int"));
    *out = n->as_integer()->get();
    return Ok();
  }
  Status Dur(std::string_view key, Duration* out) const {
    const toml::node* n = Lookup(key);
    if (n == nullptr) return Ok();
    // Durations are written as quoted text such as "100ms"; a bare number is refused because it
    // carries no unit.
    if (!n->is_string()) return Fail(WrongKind(name_, key, *n, "duration text"));
    auto d = platform::text::ParseDuration(n->as_string()->get());
    if (!d) return Fail(Error(fmt::format("toml: {}: {}.{}: {}", Where(*n), name_, key, d.error().Text()), d.error()));
    *out = *d;
    return Ok();
  }

 private:
  const toml::node* Lookup(std::string_view key) const { return table_ ? Find(*table_, key) : nullptr; }
  const toml::table* table_;
  std::string name_;
};

// Runs the readers in order and stops at the first failure.
#define VAXO_TRY(expr)                         \
  do {                                         \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

// Makes sure the folder exists, creating it and any missing parents. The check therefore changes
// the disk, even when a later check rejects the configuration.
Status CheckDir(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p{std::string(dir)};
  if (std::filesystem::is_directory(p, ec)) return Ok();
  std::filesystem::create_directories(p, ec);
  if (!ec) {
    // The mode given at creation is cut down by the process umask, so it is set again here, for
    // the last folder of the path only. The error is cleared because a failed mode change must not
    // count as a failed creation below.
    std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
    ec.clear();
  }
  if (ec || !std::filesystem::is_directory(p)) {
    std::string reason = ec ? ec.message() : "not a directory";
    return Fail(fmt::format("path is not accessible or creatable: mkdir {}: {}", dir, reason));
  }
  return Ok();
}

Status CheckHostName(std::string_view host) {
  // Accepts one DNS label of 1 to 63 characters. The empty test comes first because front() and
  // back() are undefined on an empty view.
  bool ok = !host.empty() && host.size() <= 63 && host.front() != '-' && host.back() != '-';
  for (char c : host) {
    // The cast matters: isalnum is undefined for negative values, which a plain char holding a
    // non-ASCII byte can have. A dot also fails, so "my-box" passes and "my-box.local" does not.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') ok = false;
  }
  if (!ok) return Fail(fmt::format("invalid MDNS hostname: {} (only alphanumeric and hyphens allowed)", host));
  return Ok();
}

// Names the setting in front of a failure's text; success passes through unchanged.
Status Wrapped(std::string_view prefix, const Status& st) {
  if (st) return Ok();
  return Fail(Error::Wrap(prefix, st.error()));
}

}  // namespace

// Splits at the last colon. "localhost:80" gives "localhost" and "80"; "[::1]:80" gives "::1" and
// "80" with the brackets removed. The port is returned as text and may be empty, as in
// "localhost:".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [addr](std::string_view why) {
    return Fail(fmt::format("address {}: {}", addr, why));
  };
  size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The closing bracket must stand directly before the last colon. "[::1]::80" has another colon
    // in between and gets the "too many colons" text; "[::1]x:80" gets "missing port".
    if (end + 1 != last) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    if (addr.substr(1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.substr(end + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = addr.substr(0, last);
    // An IPv6 host needs brackets, since in "::1:80" nothing tells where the address ends and the
    // port begins.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (addr.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (addr.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(addr.substr(last + 1)));
}

// Takes a port with or without one leading colon, so ":9124" and "9124" are equal here.
Status CheckPort(std::string_view port) {
  if (!port.empty() && port.front() == ':') port.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  bool digits_only = !port.empty();
  for (char c : port) digits_only = digits_only && (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+');
  // A number too large for int64_t is let through to the range error below, because it is still a
  // number. "80x" and "8-0" fail here, and so does "+80", since from_chars takes no plus sign;
  // "-5" parses and then fails the range.
  if (!digits_only || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      ptr != port.data() + port.size()) {
    return Fail("port must be a number");
  }
  if (ec == std::errc::result_out_of_range || value < 1 || value > 65535) return Fail("port out of range (1-65535)");
  return Ok();
}

Status CheckAddress(std::string_view addr) {
  // A leading colon means a port without a host, which goes to CheckPort. Anything else must split
  // into host and port, so a bare "9124" fails for its missing port.
  if (!addr.empty() && addr.front() == ':') return CheckPort(addr);
  auto split = SplitHostPort(addr);
  if (!split) return Fail(split.error());
  return Ok();
}

Result<Config> DecodeConfig(std::string_view toml_text) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into a failed Result here
    // so that callers see one kind of error.
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return Fail(fmt::format("toml: line {} (column {}): {}", src.begin.line, src.begin.column, e.description()));
  }
  // Finds a section by name, letter case aside. The pointer refers into root, which has to stay
  // alive and unchanged until the last reader is done. A name that holds something other than a
  // table yields null and reads as an absent section.
  auto section = [&root](std::string_view name) -> const toml::table* {
    const toml::node* n = Find(root, name);
    return n != nullptr ? n->as_table() : nullptr;
  };
  Config cfg;
  SectionReader app(section("AppConfig"), "AppConfig");
  // Each VAXO_TRY returns from DecodeConfig on failure, so the partly filled cfg is dropped and
  // never reaches the caller.
  VAXO_TRY(app.Text("data_dir", &cfg.AppConfig.data_dir));
  VAXO_TRY(app.Text("application_dir", &cfg.AppConfig.application_dir));
  VAXO_TRY(app.Bool("debug", &cfg.AppConfig.debug));
  VAXO_TRY(app.Text("db_file", &cfg.AppConfig.db_file));
  VAXO_TRY(app.Text("management_port", &cfg.AppConfig.management_port));
  VAXO_TRY(app.Text("mcp_port", &cfg.AppConfig.mcp_port));
  VAXO_TRY(app.Bool("dbg_console", &cfg.AppConfig.dbg_console));
  VAXO_TRY(app.Text("dbg_profile", &cfg.AppConfig.dbg_profile));

  SectionReader http(section("HTTPListener"), "HTTPListener");
  VAXO_TRY(http.Text("name", &cfg.HTTPListener.name));
  VAXO_TRY(http.Text("port", &cfg.HTTPListener.port));
  VAXO_TRY(http.Text("addr", &cfg.HTTPListener.addr));
  VAXO_TRY(http.Int("rtimeout", &cfg.HTTPListener.rtimeout));
  VAXO_TRY(http.Int("wtimeout", &cfg.HTTPListener.wtimeout));

  SectionReader mdns(section("MDNS"), "MDNS");
  VAXO_TRY(mdns.OptBool("enabled", &cfg.MDNS.enabled));
  VAXO_TRY(mdns.Text("hostname", &cfg.MDNS.hostname));
  VAXO_TRY(mdns.Text("domain", &cfg.MDNS.domain));
  VAXO_TRY(mdns.OptBool("udp_discovery_enabled", &cfg.MDNS.udp_discovery_enabled));
  VAXO_TRY(mdns.Int("udp_discovery_port", &cfg.MDNS.udp_discovery_port));

  SectionReader st(section("Storage"), "Storage");
  VAXO_TRY(st.OptBool("cache_enabled", &cfg.Storage.cache_enabled));
  VAXO_TRY(st.Int("channel_size", &cfg.Storage.channel_size));
  VAXO_TRY(st.Dur("write_timeout", &cfg.Storage.write_timeout));
  VAXO_TRY(st.Dur("flush_interval", &cfg.Storage.flush_interval));
  VAXO_TRY(st.Dur("sync_interval", &cfg.Storage.sync_interval));
  VAXO_TRY(st.Dur("jitter_window", &cfg.Storage.jitter_window));
  VAXO_TRY(st.OptBool("compression_enabled", &cfg.Storage.compression_enabled));
  VAXO_TRY(st.Dur("compression_age", &cfg.Storage.compression_age));

  SectionReader nt(section("Notifications"), "Notifications");
  VAXO_TRY(nt.Text("sms_api_url", &cfg.Notifications.sms_api_url));
  VAXO_TRY(nt.Text("smtp_hello_name", &cfg.Notifications.smtp_hello_name));
  VAXO_TRY(nt.Text("telegram_api_url", &cfg.Notifications.telegram_api_url));
  VAXO_TRY(nt.Text("footer_years", &cfg.Notifications.footer_years));
  VAXO_TRY(nt.Text("owner_name", &cfg.Notifications.owner_name));
  VAXO_TRY(nt.Text("owner_address", &cfg.Notifications.owner_address));
  SectionReader rp(section("Reports"), "Reports");
  VAXO_TRY(rp.Text("cdn_url", &cfg.Reports.cdn_url));
  SectionReader lm(section("Limits"), "Limits");
  VAXO_TRY(lm.Int("mqtt_connections_per_address", &cfg.Limits.mqtt_connections_per_address));
  VAXO_TRY(lm.Int("mqtt_awaiting_connect", &cfg.Limits.mqtt_awaiting_connect));
  VAXO_TRY(lm.Int("tcpcsv_connections_per_address", &cfg.Limits.tcpcsv_connections_per_address));
  return cfg;
}

// Returns the first problem found, in the order of the checks below. Empty texts count as unset
// and are skipped.
Status ValidateConfig(const Config& cfg) {
  using platform::text::FormatDuration;
  const auto& app = cfg.AppConfig;
  if (!app.data_dir.empty()) VAXO_TRY(Wrapped("invalid data_dir", CheckDir(app.data_dir)));
  if (!app.application_dir.empty()) VAXO_TRY(Wrapped("invalid application_dir", CheckDir(app.application_dir)));
  if (!app.management_port.empty()) VAXO_TRY(Wrapped("invalid management_port", CheckAddress(app.management_port)));
  if (!app.mcp_port.empty()) VAXO_TRY(Wrapped("invalid mcp_port", CheckPort(app.mcp_port)));
  const auto& http = cfg.HTTPListener;
  if (!http.port.empty()) VAXO_TRY(Wrapped("invalid HTTP listener port", CheckPort(http.port)));
  if (http.rtimeout < 0 || http.rtimeout > 3600) {
    return Fail(fmt::format("invalid HTTP rtimeout: {} (valid range: 0-3600)", http.rtimeout));
  }
  if (http.wtimeout < 0 || http.wtimeout > 3600) {
    return Fail(fmt::format("invalid HTTP wtimeout: {} (valid range: 0-3600)", http.wtimeout));
  }
  const auto& s = cfg.Storage;
  // Values below 1 are not range checked: 0 passes, 50 fails and 100 passes.
  if (s.channel_size >= 1 && (s.channel_size < 100 || s.channel_size > 1000000)) {
    return Fail(fmt::format("invalid channel_size: {} (valid range: 100-1,000,000)", s.channel_size));
  }
  // Both bounds are allowed values, and a duration of zero or less is never reported. For
  // flush_interval, 100ms passes and 99ms fails.
  auto out_of = [](Duration d, Duration lo, Duration hi) { return d.ns > 0 && (d < lo || d > hi); };
  if (out_of(s.flush_interval, Duration::Milliseconds(100), Duration::Hours(1))) {
    return Fail(fmt::format("invalid flush_interval: {} (valid range: 100ms-1h)", FormatDuration(s.flush_interval)));
  }
  if (out_of(s.sync_interval, Duration::Minutes(1), Duration::Hours(24))) {
    return Fail(fmt::format("invalid sync_interval: {} (valid range: 1m-24h)", FormatDuration(s.sync_interval)));
  }
  if (out_of(s.jitter_window, Duration{0}, Duration::Minutes(1))) {
    return Fail(fmt::format("invalid jitter_window: {} (valid range: 0s-1m)", FormatDuration(s.jitter_window)));
  }
  if (out_of(s.compression_age, Duration::Hours(1), Duration::Hours(365 * 24))) {
    return Fail(fmt::format("invalid compression_age: {} (valid range: 1h-365d)", FormatDuration(s.compression_age)));
  }
  if (!cfg.MDNS.hostname.empty()) VAXO_TRY(CheckHostName(cfg.MDNS.hostname));
  // Zero skips the check; a negative port is still refused.
  if (cfg.MDNS.udp_discovery_port != 0 && (cfg.MDNS.udp_discovery_port < 1 || cfg.MDNS.udp_discovery_port > 65535)) {
    return Fail(fmt::format("invalid udp_discovery_port: {} (valid range: 1-65535)", cfg.MDNS.udp_discovery_port));
  }
  // The keys are repeated here only for the error text; a new limit needs its own row to be
  // checked.
  const std::pair<std::string_view, int64_t> limits[] = {
      {"mqtt_connections_per_address", cfg.Limits.mqtt_connections_per_address},
      {"mqtt_awaiting_connect", cfg.Limits.mqtt_awaiting_connect},
      {"tcpcsv_connections_per_address", cfg.Limits.tcpcsv_connections_per_address},
  };
  for (const auto& [key, n] : limits) {
    if (n < 0 || n > 1000000) return Fail(fmt::format("invalid {}: {} (valid range: 1-1,000,000)", key, n));
  }
  return Ok();
}

std::string SampleConfig(std::string_view exe_dir) {
  std::string s;
  s += "#Sample configuration - must be saved to trvaxo.toml and placed in the same directory as Trellivox VAXO binary\n";
  s += "\t[AppConfig]\n";
  // Single quotes make a TOML literal string, in which the backslashes of a Windows path are plain
  // characters, not escapes.
  s += fmt::format("\t\tdata_dir = '{}'\n", exe_dir);
  s += fmt::format("\t\tapplication_dir = '{}'\n", exe_dir);
  s += "\t\tdebug = true\n";
  s += "\t\tdb_file = \"example.dat\"\n";
  s += "\t\tmanagement_port = \":9124\"\n";
  s += "\t\tmcp_port = \"3000\"\n";
  s += "\t[HTTPListener]\n";
  // Addr and Port are capitalised while DecodeConfig asks for "addr" and "port"; they are found by
  // the lookup that ignores letter case.
  s += "\t\tAddr = \"127.0.0.1\"\n";
  s += "\t\tPort = \"8100\"\n";
  s += "\t[Storage]\n";
  s += "\t\tflush_interval = \"100ms\"\n";
  s += "\t\tjitter_window = \"5s\"\n";
  s += "\t\tcompression_enabled = true\n";
  s += "\t\tcompression_age = \"2h\"\n";
  return s;
}

Values& Get() {
  // Built on the first call, and once even if several threads make that call together. Callers get
  // a mutable reference, and no lock guards the fields here.
  static Values values;
  return values;
}

void Apply(const Config& cfg, std::string_view exe_dir, std::string_view build_console_debug) {
  Values& v = Get();
  const auto& app = cfg.AppConfig;
  // A non-empty text replaces the current value; an empty one keeps what Values already held.
  if (!app.data_dir.empty()) v.DataDir = app.data_dir;
  if (!app.application_dir.empty()) v.AppDir = app.application_dir;
  if (!app.db_file.empty()) v.DBFile = app.db_file;
  if (!app.management_port.empty()) v.WebAddr = app.management_port;
  if (!app.mcp_port.empty()) v.MCPPort = app.mcp_port;
  // The configuration can switch this on but not off: debug = false leaves an earlier true in
  // place.
  if (app.debug) v.Debug = true;
  // Worked out anew on each call, unlike Debug: either source turns it on, and without both it
  // becomes "0".
  v.ConsoleDebug = (build_console_debug == "1" || app.dbg_console) ? "1" : "0";
  // From here to Limits the values are replaced whole, so settings absent from the configuration
  // overwrite earlier ones with the defaults of cfg.
  v.HTTPListener = cfg.HTTPListener;
  v.DbgProfile = app.dbg_profile;
  v.MDNS = cfg.MDNS;
  v.Storage = cfg.Storage;
  v.Notifications = cfg.Notifications;
  v.Reports = cfg.Reports;
  v.Limits = cfg.Limits;
  // Comes after the merge so that the executable's folder is used only when neither the
  // configuration nor an earlier value gave one.
  if (v.AppDir.empty()) v.AppDir = std::string(exe_dir);
  if (v.DataDir.empty()) v.DataDir = std::string(exe_dir);
}

}  // namespace vaxo::flags
