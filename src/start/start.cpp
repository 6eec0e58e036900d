#include "start/start.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "appsettings/appsettings.h"
#include "configs/configs.h"
#include "dashboards/dashboards.h"
#include "dataarchiver/dataarchiver.h"
#include "datacache/datacache.h"
#include "datacache/history/queue.h"
#include "datacollectors/dapi/dapi.h"
#include "datacollectors/javascriptmanager/javascriptmanager.h"
#include "datacollectors/mqttBroker/mqttbroker.h"
#include "datacollectors/manager.h"
#include "datacollectors/processor/processor.h"
#include "datastore/handlers.h"
#include "db/db.h"
#include "devicemgr/admin.h"
#include "devicemgr/dashboard.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "jwtutils/jwtutils.h"
#include "mcp/mcp.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/timefmt/timefmt.h"
#include "profiles/apply.h"
#include "profiles/export.h"
#include "mdns/mdns.h"
#include "memlogger/memlogger.h"
#include "monitor/monitor.h"
#include "monitor/pinger/pinger.h"
#include "notifications/notifications.h"
#include "start/system_status.h"
#include "onboarding/onboarding.h"
#include "rlog/rlog.h"
#include "rlog/setup/setup.h"
#include "scheduler/scheduler.h"
#include "sensorsim/sensorsim.h"
#include "start/cli_services.h"
#include "start/collector_types.h"
#include "rulesengine/action_frame.h"
#include "start/diagnostics.h"
#include "start/profiles_init.h"
#include "start/routes.h"
#include "rulesengine/actions/kinds.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"
#include "rulesengine/reportgen/reportgen.h"
#include "rulesengine/dcparams.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "transforms/transforms.h"
#include "users/users.h"
#include "utils/fatal.h"
#include "version/version.h"
#include "webm/webm.h"

namespace vaxo::start {

namespace fs = std::filesystem;
namespace timefmt = platform::timefmt;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Status;
using platform::base::Time;

namespace {

constexpr std::string_view kTag = "start";

// A component that a start step brought up, held by the server; its destruction is that component's
// stop step. It is empty, and stops nothing, until its start step has begun: a start that fails part way
// takes down only what it began.
class Stage {
 public:
  Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (stop_) stop_();
  }
  // The step has begun; `stop` is its counterpart in the stop sequence.
  void Begun(std::function<void()> stop) { stop_ = std::move(stop); }

 private:
  std::function<void()> stop_;
};

// What the start sequence brings up: one member per component, in start order, so that the server's
// destruction (its members in the reverse order) is the stop sequence. The step numbers of the start
// sequence are in brackets. One component goes down out of the mirror order, and sits where it must go
// down: the producers stop first, so that the transform engine can still pass on what they handed over,
// and the simulator, started in step 24, stops with the other producers after the listeners.
struct Server {
  Stage database;            // (2) closes last
  Stage logging;             // (5) its tasks and writer threads end
  Stage archiver;            // (11)
  // (14) The rules engine's input and hand-off queues: made before the first producer (the device
  // registry's time-outs), dropped after the last one has stopped.
  std::unique_ptr<rulesengine::Queues> rules;
  // (12) The normaliser over the device registry, which every producer's messages pass: made with the
  // registry, and going after it, whose activity time-outs it normalises.
  std::unique_ptr<datacollectors::processor::Normaliser> normaliser;
  // (12) The device registry; its destruction ends its activity time-outs. Everything that reads it (the
  // data cache, the routes, the rule actions, the normaliser's users) has stopped by then.
  std::unique_ptr<devicemgr::Registry> devices;
  // (13) The data cache over the history stage, whose listings show the registry's devices; its stage
  // below stops it.
  std::shared_ptr<datacache::DataCache> cache;
  Stage data_cache;          // (13) the history store flushes and closes
  Stage scheduler;           // (15) the rules engine has taken its jobs off
  Stage notifications;       // (16, 21) nothing hands the block a message any more, then it closes
  Stage rules_engine;        // (18)
  // (22) The transform engine, which every producer sends to; closed by its stage, so that its queued
  // readings still reach the cache.
  std::shared_ptr<transforms::Transforms> transform_engine;
  Stage transforms;          // (22)
  // (23) The producers' way in: the normaliser and the transform engine's input queue, which every
  // producer is handed; the queue keeps its engine alive.
  std::shared_ptr<datacollectors::processor::Publisher> publisher;
  // (26) The I/O threads and workers shared by the web server and every later listener; its threads end
  // with the last listener on it.
  std::shared_ptr<platform::http::Runtime> io;
  // (26) The I/O threads of the stream collectors' sockets (TCP, TCP CSV), which close with their pool.
  std::shared_ptr<platform::net::IoPool> net;
  Stage shared_pool;         // (26)
  // (27) The collector manager, which owns every collector; its stage stops them and lets it go.
  std::shared_ptr<datacollectors::DataCollectors> collector_manager;
  Stage collectors;          // (27) the ping monitor's workers end, then the collectors
  Stage profiles;            // (27) applying and exporting packages let go of the server's objects
  Stage simulator;           // (24) a producer: it stops with the collectors, before the transform engine
  platform::chan::Task diagnostics;  // (28) the diagnostics publisher (only with dbg_profile set)
  Stage web;                 // (29)
  Stage mcp;                 // (30)
  Stage discovery;           // (31)
  Stage sign_ins;            // (1) the signed-in users are forgotten first
};

// Start and Stop never overlap; Stop called from inside Start (FatalIfErr's stop hook) re-enters.
std::recursive_mutex sequence_mu;
std::atomic<bool> running{false};
std::atomic<bool> graceful_running{false};

// The running server (under sequence_mu); empty while nothing is started.
std::optional<Server> server;

// Step 17: report actions read history through the data cache, and pages load their scripts from the
// configured content-delivery base. The history source is the one of every report action in the process;
// it holds no component (it looks the server's data cache up at each query, and finds none once the server
// let go of it), so nothing empties it.
void InitializeReportSource(const std::shared_ptr<datacache::DataCache>& server_cache) {
  namespace rds = rulesengine::reportgen::pkg::datasource;
  rds::SetDefaultTimeSeriesDB(std::make_shared<rds::FuncTimeSeriesDB>(
      [weak = std::weak_ptr<datacache::DataCache>(server_cache)](
          const platform::chan::Context& ctx, const rulesengine::reportgen::pkg::types::QueryConfig& cfg)
          -> platform::base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> {
        auto cache = weak.lock();
        if (!cache) return platform::base::Fail("data cache not initialized");
        return cache->Query(ctx, cfg);
      }));
  if (!flags::Get().Reports.cdn_url.empty()) rulesengine::reportgen::SetCDNBase(flags::Get().Reports.cdn_url);
}

// Step 9: the accounts, and the shell's user commands on them.
void InitializeUsers(bool new_db) {
  users::Initialize(new_db);
  UserSlots& slots = CLIServices().users;
  slots.UserIDs = [] {
    std::vector<std::string> ids;
    for (const auto& u : *users::UserList()) ids.push_back(u.ID);
    return ids;
  };
  slots.DeleteAllUser = [] { return users::DeleteAllUser(); };
  slots.ResetPassword = [](const std::string& id, const std::string& password) {
    return users::ResetPassword(id, password);
  };
}

// Step 24: the simulator's settings and automatic start, and the shell's simulator commands on it.
void InitializeSimulator() {
  sensorsim::InitConfig();
  sensorsim::AutoStartIfEnabled();
  SimulatorSlots& slots = CLIServices().simulator;
  slots.StartSimulator = [](Duration period, bool print) { return sensorsim::StartSimulator(period, print); };
  slots.StopSimulator = [](bool print) { sensorsim::StopSimulator(print); };
  slots.SetEnabled = [](bool enabled) { return sensorsim::SetEnabled(enabled); };
  slots.GetMetricsInfo = [] {
    std::vector<MetricInfo> out;
    for (auto& m : sensorsim::GetMetricsInfo()) {
      out.push_back({.Name = std::move(m.Name), .Path = std::move(m.Path), .Type = std::move(m.Type),
                     .Description = std::move(m.Description), .Range = std::move(m.Range),
                     .Units = std::move(m.Units), .Features = std::move(m.Features)});
    }
    return out;
  };
}

// Step 33: where the web UI can be reached.
void PrintAddresses(const std::string& host) {
  const std::string out = ConnectLines(flags::Get().WebAddr, host) + DiscoveryLines(mdns::Announced());
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// The entry's log line format: date, time and text on standard output.
void StdLog(const std::string& text) {
  std::string line = fmt::format("{} {}\n", timefmt::Format(Time::Now(), "2006/01/02 15:04:05"), text);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// A fatal step's line in the entry's format; gives the failure for the start sequence to return.
Status StdFatal(const std::string& text) {
  StdLog(text);
  return Fail(text);
}

// Step 30: the MCP server on its own listener, on the shared runtime. A listen failure is reported by
// the server itself (a line on standard output, the log, and the status row shows it not running); the
// rest of the system runs on without it.
void StartMCP(const std::shared_ptr<platform::http::Runtime>& io, datacache::DataCache* cache,
              const std::string& data_api_port) {
  const std::string& port = flags::Get().MCPPort;
  if (auto st = mcp::StartMCPServer(port, cache, io, data_api_port); !st) {
    rlog::Errorf(st.error(), kTag, "Failed to start MCP server: {}", st.error().Text());
  } else if (mcp::GetStatus().Running) {
    rlog::Trace(7, kTag, "Started MCP SSE server on port {}", port);
  }
  StatusSources().MCP = [] { return mcp::GetStatus(); };
}

// Step 5: the logging facility with its settings, trace log, error-event store and notifications. A
// failure is fatal.
Status InitializeLogging() {
  const flags::Values& v = flags::Get();
  auto handle = db::Handle();
  if (!handle) return StdFatal("Log DB Init failed: database not open");
  auto node = handle->From("rlog");
  if (!node) return StdFatal("Log DB Init failed" + node.error().Text());
  if (v.Debug) rlog::SetDebug(true);  // the configuration file's debug switch
  rlog::setup::Options opts{.app_dir = v.AppDir, .console = v.ConsoleDebug == "1"};
  if (auto st = rlog::setup::Initialize(*node, opts); !st) return StdFatal(st.error().Text());
  return Ok();
}

// Step 16: the notification block, with the configuration file's values for its clients and mails.
void InitializeNotifications(bool new_db) {
  const flags::Values& v = flags::Get();
  const auto& n = v.Notifications;
  notifications::mail::SetAppDir(v.AppDir);
  notifications::sms::SetAppDir(v.AppDir);
  notifications::mail::SetHelloName(n.smtp_hello_name);
  notifications::sms::SetAPIURL(n.sms_api_url);
  notifications::Footer footer;
  if (!n.footer_years.empty()) footer.Years = n.footer_years;
  if (!n.owner_name.empty()) footer.Owner = n.owner_name;
  if (!n.owner_address.empty()) footer.OwnerURL = n.owner_address;
  notifications::SetFooter(std::move(footer));
  // The block reports to logging on the queues logging made when it started (step 5).
  utils::LogIfErr(notifications::Initialize(new_db, {.reports = rlog::notify::CurrentReports()}), kTag,
                  "Initializing notifications failed");
}

// Step 21: the block's queues go to their writers. Logging is made before the block and outlives it (its
// writer runs in the task of whoever logs, from step 5 to the end of the stop sequence), so its
// notification writer is handed the block's queue here and lets go of it before the block closes.
void WireNotifications() {
  rlog::notify::SetCommandQueue(notifications::CommandQueue());
}

// Stop step 9: nothing hands the block a message any more, then it closes.
void CloseNotifications() {
  rlog::notify::SetCommandQueue(nullptr);
  notifications::Stop();
}

// Step 31: discovery announces the web server's port when its address ends in one; gives the announced
// host name (empty when discovery is off).
std::string StartDiscovery() {
  const std::string& addr = flags::Get().WebAddr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return "";
  std::string_view last(addr.data() + colon + 1, addr.size() - colon - 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), port);
  if (ec != std::errc() || ptr != last.data() + last.size() || port <= 0) return "";
  auto host = mdns::Initialize(port);
  return host ? *host : "";
}

// Step 12: what the device registry uses: the process's database, and an expired activity time-out is
// normalised by `normaliser` and sent, blocking, to the rules engine (`rules`, made before the registry);
// the registry's stop request ends the wait and the message goes back to the pool.
devicemgr::Options DeviceRegistryUses(rulesengine::Queues* rules, const datacollectors::processor::Normaliser* normaliser) {
  return devicemgr::Options{
      .db = db::Handle(),
      .publish_timeout =
          [rules, normaliser](msg::MsgPtr m, std::stop_token stop) {
            if (auto st = normaliser->Process(m.get()); !st) {
              rlog::Trace(4, "devicemgr.PublishTimeoutFn", "Failed to process timeout message: {}",
                          st.error().Text());
            }
            (void)rules->Input().Send(std::move(m), stop);
          },
  };
}

// Step 18: the plug-in actions' readings are normalised and go to the rules engine's input queue, which
// the publisher only borrows: the actions run only while the engine does, and the queues go after it.
std::shared_ptr<datacollectors::processor::Publisher> RuleInputPublisher(
    const datacollectors::processor::Normaliser& normaliser, rulesengine::Queues& rules) {
  return std::make_shared<datacollectors::processor::Publisher>(
      normaliser, std::shared_ptr<transforms::MsgChan>(&rules.Input(), [](transforms::MsgChan*) {}));
}

// Step 22: the transform engine; a failure is fatal. Its output goes to the rules engine's input
// queue from the start, before any producer is handed the input queue (step 23): a pass whose output is
// not wired yet returns its messages to the pool, and those readings would be lost.
Result<std::shared_ptr<transforms::Transforms>> StartTransforms(datacache::DataCache* cache, rulesengine::Queues& rules,
                                                                const datacollectors::processor::Normaliser& normaliser) {
  // The engine writes into the data cache, and its transforms read it (step 20).
  // A message that no rule could select is let go by the transform worker: without rules the rules
  // engine does no work for the readings (step 18 made the rule store).
  std::function<bool(const msg::Msg&)> rules_may_select;
  if (auto rules = rulesengine::Store()) {
    rules_may_select = [rules](const msg::Msg& m) { return rules->MaySelect(m); };
  }
  auto engine = transforms::NewTransforms({.cache = cache,
                                           .out = &rules.Input(),
                                           .process_message = [&normaliser](msg::Msg* m) { return normaliser.Process(m); },
                                           .process_metrics =
                                               [&normaliser](std::string_view node, msg::ValueTable& data) {
                                                 return normaliser.ProcessMetrics(node, data);
                                               },
                                           .rules_may_select = std::move(rules_may_select)});
  if (!engine) {
    rlog::Error(kTag, "{}", engine.error().Text());
    std::fflush(nullptr);
    return std::unexpected(engine.error());
  }
  return engine;
}

// The producers' publisher: `normaliser` and the transform engine's input queue, which keeps its engine
// alive.
std::shared_ptr<datacollectors::processor::Publisher> TransformInput(
    const datacollectors::processor::Normaliser& normaliser, const std::shared_ptr<transforms::Transforms>& engine) {
  return std::make_shared<datacollectors::processor::Publisher>(
      normaliser, std::shared_ptr<transforms::MsgChan>(engine, &engine->InCh()));
}

// Step 27: the collectors (a manager with the types built into this server, whose collectors publish
// through the server's publisher onto the transform engine's input queue; the queue keeps its engine
// alive); the ping monitor and the profiles join here as they are built; dashboards.
std::shared_ptr<datacollectors::DataCollectors> InitializeCollectors(
    bool new_db, const std::shared_ptr<platform::http::Runtime>& io,
    const std::shared_ptr<datacollectors::processor::Publisher>& input, const std::shared_ptr<datacache::DataCache>& cache) {
  datacollectors::ManagerOptions options = datacollectors::ManagerOptions::Defaults();
  options.types = CollectorTypes();
  options.deps.publisher = input;
  options.deps.live = cache->MQTTPubCh();
  options.deps.cache = cache;
  // The MQTT broker runs on the shared I/O runtime (its I/O and its WebSocket listeners), the data
  // listeners on one worker pool of their own on it; both end with the last collector that holds them.
  options.deps.io = io;
  options.deps.listeners = datacollectors::dapi::ListenersOn(io);
  const flags::LimitsSection& limits = flags::Get().Limits;
  if (limits.mqtt_connections_per_address > 0) {
    options.deps.limits.mqtt_per_address = static_cast<size_t>(limits.mqtt_connections_per_address);
  }
  if (limits.mqtt_awaiting_connect > 0) {
    options.deps.limits.mqtt_awaiting_connect = static_cast<size_t>(limits.mqtt_awaiting_connect);
  }
  if (limits.tcpcsv_connections_per_address > 0) {
    options.deps.limits.tcpcsv_per_address = static_cast<size_t>(limits.tcpcsv_connections_per_address);
  }
  // A new, empty decoder registry at every start over the codecs folder, handed to the collectors;
  // enabling a collector reloads the changed decoders.
  auto decoders = std::make_shared<datacollectors::javascriptmanager::JSManager>(
      (fs::path(options.app_dir) / "codecs").string());
  options.deps.decoders = decoders;
  options.init_decoders = [decoders](const std::string&) { decoders->Init(); };
  options.reload_decoders = [decoders] { (void)decoders->SoftLoadScripts(); };
  auto manager = std::make_shared<datacollectors::DataCollectors>(std::move(options));
  (void)manager->Initialize(new_db);  // failures are logged there
  // So are the ping monitor's; its pings send readings into the data path and reports to the
  // notification block.
  (void)monitor::Initialize(new_db, {.publisher = input, .notifications = notifications::CommandQueue()});
  StatusSources().Collectors = [manager] { return manager->GetGlobalStatus(); };
  return manager;
}

void InitializeDashboards(bool new_db) {
  utils::LogIfErr(dashboards::Initialize(new_db), kTag, "Initializing dashboards failed");
  utils::LogIfErr(devicemgr::InitializeDeviceDashboard(), kTag, "Initializing the device dashboard failed");
}

// Step 10: values of the configuration file overwrite what the settings store holds.
void CopyConfigFileValues() {
  const flags::Values& v = flags::Get();
  configs::SetString("webm", "Port", v.WebAddr);
  if (v.MDNS.enabled) configs::SetBool("mdns", "Enabled", *v.MDNS.enabled);
  if (!v.MDNS.hostname.empty()) configs::SetString("mdns", "HostName", v.MDNS.hostname);
  if (!v.MDNS.domain.empty()) configs::SetString("mdns", "Domain", v.MDNS.domain);
  if (v.MDNS.udp_discovery_enabled) configs::SetBool("mdns", "UDPDiscoveryEnabled", *v.MDNS.udp_discovery_enabled);
  if (v.MDNS.udp_discovery_port != 0) configs::SetInt("mdns", "UDPDiscoveryPort", v.MDNS.udp_discovery_port);
}

// Step 19: the configuration file's HTTP listener values, each only when set; all writes overwrite.
void SetDefaultHTTPListener() {
  const auto& l = flags::Get().HTTPListener;
  if (!l.addr.empty()) configs::SetString("dapi", "Addr", l.addr == "any" ? "" : l.addr);
  if (!l.port.empty()) configs::SetString("dapi", "Port", l.port);
  if (!l.addr.empty() || !l.port.empty()) configs::SetBool("dapi", "IsConfigFromFile", true);
  if (!l.name.empty()) configs::SetString("dapi", "Name", l.name);
  if (l.rtimeout != 0) configs::SetInt("dapi", "ReadTimeout", l.rtimeout);
  if (l.wtimeout != 0) configs::SetInt("dapi", "WriteTimeout", l.wtimeout);
}

}  // namespace

std::string ConnectLines(const std::string& web_addr, const std::string& host) {
  // The address is "host:port" or ":port"; an IPv6 host keeps its brackets, which a URL needs too.
  const size_t colon = web_addr.rfind(':');
  std::string bound = colon == std::string::npos ? std::string() : web_addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? web_addr : web_addr.substr(colon);
  const bool everywhere = bound.empty() || bound == "0.0.0.0" || bound == "::" || bound == "[::]";
  std::string out = "\nConnect to VAXO using a web browser\nFrom same computer running VAXO:\n";
  out += fmt::format("      http://{}{}\n", everywhere ? "localhost" : bound, port);
  out += "From another computer on local network:\n";
  if (!host.empty()) out += fmt::format("      http://{}{} or\n", host, port);
  out += fmt::format("      http://{}{}\n", everywhere ? "ip-addr-of-computer-running-vaxo" : bound, port);
  return out;
}

std::string DiscoveryLines(const mdns::Announcement& a) {
  std::string out = "LAN discovery (set under [MDNS] in trvaxo.toml):\n";
  if (!a.mdns_on) {
    out += "      mDNS: off\n";
  } else if (a.mdns_running) {
    out += fmt::format("      mDNS: on, advertising {}._http._tcp.local. on port {}\n", a.instance, a.web_port);
  } else {
    out += "      mDNS: on, but it failed to start (see the log)\n";
  }
  if (!a.discovery_on) {
    out += "      UDP discovery: off\n";
  } else if (a.discovery_running) {
    out += fmt::format("      UDP discovery: on, answering on port {}\n", a.discovery_port);
  } else {
    out += fmt::format("      UDP discovery: on, but port {} could not be used (see the log)\n", a.discovery_port);
  }
  return out;
}

bool IsDirWritable(const std::string& dir, std::string* error) {
  fs::path probe = fs::path(dir) / "test.log";
  {
    std::ofstream f(probe, std::ios::trunc);
    if (!f) {
      if (error) *error = fmt::format("open {}: {}", probe.string(), std::strerror(errno));
      return false;
    }
  }
  std::error_code ec;
  fs::remove(probe, ec);
  if (ec) {
    if (error) *error = fmt::format("remove {}: {}", probe.string(), ec.message());
    return false;
  }
  return true;
}

namespace {

// The start sequence proper: each step fills its member of `s` as it begins. Gives the failure of a
// fatal step, whose lines are out by then.
Status StartSteps(Server& s) {
  const flags::Values& values = flags::Get();

  utils::SetStopHook([] { Stop(); });                                     // 1
  s.sign_ins.Begun([] { jwtutils::ClearJWTUsers(); });
  s.database.Begun([] { db::Close(); });
  auto opened = db::Initialize((fs::path(values.AppDir) / values.DBFile).string());  // 2
  if (!opened) return std::unexpected(opened.error());
  const bool new_db = *opened;
  memlogger::Reset(values.AppDir);                                        // 3
  if (std::string err; !IsDirWritable(values.AppDir, &err)) {             // 4
    return StdFatal(fmt::format("start: log directory provided is not writable, {}", err));
  }
  s.logging.Begun([] { rlog::setup::Close(); });
  if (auto st = InitializeLogging(); !st) return st;                      // 5
  if (auto st = utils::ReportFatal(configs::Initialize(new_db), kTag, "Initializing configuration failed"); !st) {
    return st;                                                            // 6
  }
  rlog::Info(kTag, "Initialized Trellivox VAXO Database");               // 7
  (void)appsettings::Init(new_db);                                        // 8
  InitializeUsers(new_db);                                                // 9
  CopyConfigFileValues();                                                 // 10
  s.archiver.Begun([] { dataarchiver::Shutdown(); });
  dataarchiver::Initialize();                                             // 11
  // 14 comes first: the registry's time-out sweep, which starts in step 12, sends to its input.
  s.rules = std::make_unique<rulesengine::Queues>();
  // 12: the device registry and the normaliser over it, which normalises its time-outs; then the registry
  // opens and its sweep starts.
  s.devices = std::make_unique<devicemgr::Registry>();
  s.normaliser = std::make_unique<datacollectors::processor::Normaliser>(*s.devices);
  if (auto st = utils::ReportFatal(s.devices->Open(DeviceRegistryUses(s.rules.get(), s.normaliser.get())), kTag,
                                   "Initializing optimized device manager failed");  // 12
      !st) {
    return st;
  }
  // 13: the history stage (its lanes and the store behind them) is made here and handed to the cache,
  // which stops it in the cache's place in the stop sequence; the cache lists the registry's devices.
  s.cache = std::make_shared<datacache::DataCache>(
      datacache::history::Open(values.DataDir + "/metrics", values.Storage), *s.devices);  // 13
  s.data_cache.Begun([cache = s.cache] { cache->Stop(); });
  s.scheduler.Begun([] { scheduler::Shutdown(); });
  scheduler::Init();                                                      // 15
  s.notifications.Begun(CloseNotifications);
  InitializeNotifications(new_db);                                        // 16
  InitializeReportSource(s.cache);                                        // 17
  s.rules_engine.Begun([] { rulesengine::Close(); });
  // A rule runs its actions on its author's behalf: only while the author is an enabled administrator.
  auto is_administrator = [](std::string_view login) {
    auto list = users::UserList();
    if (list == nullptr) return false;
    for (const users::User& u : *list) {
      if (u.ID == login) return u.Status && (u.Role & users::kAdminRole) != 0;
    }
    return false;
  };
  // The actions it makes send their data results through the queues (step 14), read and write the data
  // cache (step 13), look devices up in the registry and normalise the readings they make (step 12).
  if (auto st = rulesengine::Initialize(new_db, {.kinds = rulesengine::actions::Kinds(),
                                                 .actions = {.queues = s.rules.get(),
                                                             .cache = s.cache.get(),
                                                             .devices = s.devices.get(),
                                                             .normalise =
                                                                 [normaliser = s.normaliser.get()](msg::Msg* m) {
                                                                   return normaliser->Process(m);
                                                                 },
                                                             .plugin_readings = RuleInputPublisher(*s.normaliser, *s.rules)},
                                                 .isAdministrator = is_administrator});
      !st) {  // 18
    StdLog("Initializing rulesengine failed");
    return utils::ReportFatal(st, kTag, "Initializing rulesengine failed");
  }
  // The engine's conditions read the data cache (step 20) and its actions send to the notification block
  // (step 21); it is handed them when it starts.
  if (auto st = utils::ReportFatal(rulesengine::Start(*s.rules, {.uses = {.cache = s.cache.get(),
                                                                .notifications = notifications::CommandQueue().get(),
                                                                .reports = notifications::ReportQueue().get()}}),
                                   kTag, "Initializing rulesengine failed");
      !st) {
    return st;
  }
  SetDefaultHTTPListener();                                               // 19
  WireNotifications();                                                    // 21
  auto engine = StartTransforms(s.cache.get(), *s.rules, *s.normaliser);  // 22
  if (!engine) return std::unexpected(engine.error());
  s.transform_engine = *engine;
  s.transforms.Begun([engine = s.transform_engine] { engine->Close(); });
  // 23: each producer is handed the publisher over the normaliser and the transform engine's input queue
  // when it is made or started (TransformInput): the simulator (24), the collectors and the ping monitor
  // (27), the metric API (29).
  s.publisher = TransformInput(*s.normaliser, s.transform_engine);
  const std::shared_ptr<datacollectors::processor::Publisher> input = s.publisher;
  s.simulator.Begun([] { sensorsim::Close(); });
  sensorsim::Open({.publish = input});
  InitializeSimulator();                                                  // 24
  onboarding::SetIsNewDB(new_db);  // 25: the first-run set-up's process-wide flag
  // 26: the transform engine's output was wired to the rules engine in step 22, before any producer.
  // The I/O runtime shared by the web server and every listener exists before the first listener. The web
  // and MCP servers spread their connections over its I/O threads; the MQTT broker, the data listeners and
  // the stream collectors' pool keep to its first context, one thread.
  s.io = platform::http::Runtime::Create(
      {.io_threads = platform::http::Runtime::IoThreadsForCores(), .worker_threads = 6});
  // The stream sockets' pool is the process's: tools and tests start their own on first use
  // (docs/map.md).
  s.net = platform::net::IoPool::On(s.io->Context());  // no thread of its own
  s.shared_pool.Begun([] { platform::net::SetSharedPool(nullptr); });
  platform::net::SetSharedPool(s.net);
  s.collectors.Begun([&manager = s.collector_manager] {
    monitor::Shutdown();  // the ping monitor's workers end
    if (!manager) return;
    // While stopped, the shell's status table still lists the collectors, each as it was set (enabled:
    // "Stopped"; disabled: "Disabled"), until the next start lists them live again.
    auto rows = manager->GetGlobalStatus();
    for (auto& row : rows) row.Running = false;
    StatusSources().Collectors = [rows] { return rows; };
    manager->Stop();
    manager.reset();  // the collectors let go of the transform engine's queue
  });
  s.collector_manager = InitializeCollectors(new_db, s.io, input, s.cache);  // 27
  InitializeDashboards(new_db);
  InitializeProfiles();
  s.profiles.Begun([] {
    profiles::SetApplyTargets(std::nullopt);
    profiles::SetExportSources(std::nullopt);
  });
  const profiles::ServerObjects objects{.transforms = s.transform_engine, .collectors = s.collector_manager};
  profiles::SetApplyTargets(profiles::ServerTargets(objects));
  profiles::SetExportSources(profiles::ServerExportSources(objects));
  if (!values.DbgProfile.empty()) s.diagnostics = StartDiagnosticsPublisher();  // 28
  s.web.Begun([] { webm::Stop(); });
  const RouteDeps routes{.readings = input,
                         .devices = s.devices.get(),
                         .cache = s.cache,
                         .rules = s.rules.get(),
                         .transforms = s.transform_engine,
                         .collectors = s.collector_manager};
  if (auto st = webm::Initialize(s.io, RouteRegistrars(routes), WebPeers()); !st) return st;  // 29
  StatusSources().Web = [] { return webm::GetStatus(); };
  s.mcp.Begun([] { mcp::StopMCPServer(); });
  StartMCP(s.io, s.cache.get(), s.collector_manager->GetDefaultDataAPIPort());  // 30
  s.discovery.Begun([] { mdns::Stop(); });
  std::string host = StartDiscovery();                                    // 31
  configs::createAppHeader(version::kVersion);                             // 32
  PrintAddresses(host);                                                   // 33
  // Sign-in's stand-in hash, a hash's work, once the listeners are open rather than on the way to them.
  users::Default().PrepareStandIn();
  running = true;                                                         // 34
  // 35: no pause here. The listeners are open once their Initialize returns, and a pause under the
  // sequence lock would only keep a SIGTERM waiting.
  return Ok();
}

}  // namespace

Status Start() {
  std::lock_guard lock(sequence_mu);
  Status st = StartSteps(server.emplace());
  // A fatal step (its lines are out): what the steps before it started goes down, and the caller ends
  // the program.
  if (!st) server.reset();
  return st;
}

// The stop sequence is the server's destruction.
void Stop() {
  std::lock_guard lock(sequence_mu);
  if (!running.exchange(false)) return;     // 1
  server.reset();
}

bool Running() { return running.load(); }

Owned OwnedObjects() {
  std::lock_guard lock(sequence_mu);
  if (!server) return {};
  return Owned{.transforms = server->transform_engine, .cache = server->cache};
}

bool GracefulRunning() { return graceful_running.load(); }

void Graceful() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  graceful_running = true;
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::fputs("Interrupt received\nexit\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace vaxo::start
