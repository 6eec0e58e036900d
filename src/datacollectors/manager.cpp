/*
 * Keeps the table of live collectors in step with their stored records and starts and stops what
 * is in it. Initialize opens the store, re-makes the default HTTP listener from the settings,
 * loads the records and then adds the product defaults; the listener step comes first because it
 * sets recreated_ and default_listener_name_, which the load reads. Starts that may take long run
 * on tasks listed in bgStarts_, under bgMutex_, while the table dcCache_ has its own lock,
 * dcCacheMutex_. Initialize, Stop and the destructor end those tasks before they touch anything
 * else.
 */
#include "datacollectors/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "configs/configs.h"
#include "datacollectors/internal.h"
#include "db/db.h"
#include "flags/flags.h"
#include "platform/json/codec.h"
#include "platform/json/path.h"
#include "rlog/rlog.h"
#include "version/version.h"

namespace vaxo::datacollectors {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace kvdb = platform::kvdb;

const Error ErrNameExists = Error::Sentinel("Name already exists");
const Error ErrInvalidType = Error::Sentinel("Invalid type provided");
const Error ErrAddCollector = Error::Sentinel("Error adding datacollector");
const Error ErrNotFound = Error::Sentinel("Datacollector not found");
const Error ErrCollectorNotFound = Error::Sentinel("collector not found");
const Error ErrUpdateCollector = Error::Sentinel("Error updating datacollector");
const Error ErrDeleteCollector = Error::Sentinel("Error deleting datacollector");
const Error ErrPortInUse = Error::Sentinel("Error starting datacollector - Port already in use");
const Error ErrInvalidCertificates = Error::Sentinel("Error starting datacollectors - Invalid certificates");
const Error ErrConnectionRefused = Error::Sentinel("Error starting datacollectors - Connection refused");
const Error ErrDebugDir = Error::Sentinel("Error creating directory for debug file");
const Error ErrDebugFile = Error::Sentinel("Error creating debug file");
const Error ErrNoSerialPorts = Error::Sentinel("serial ports not found");

// The directory is read from the flags at this moment, so they must be set before the call. The
// recorded version is kept as a function and is read when it is asked for.
ManagerOptions ManagerOptions::Defaults() {
  ManagerOptions o;
  o.app_dir = flags::Get().AppDir;
  o.product_code = std::string(version::kProductCode);
  o.running_version = std::string(version::kVersion);
  o.recorded_version = [] { return configs::RecordedAppVersion(); };
  o.processes = platform::proc::System();
  return o;
}

DataCollectors::DataCollectors(ManagerOptions options) : options_(std::move(options)) {}

// The background tasks capture this, so they have to be joined while the members they use still
// exist.
DataCollectors::~DataCollectors() { endBackgroundStarts(); }

// The lock is held until the start is in bgStarts_. The task takes the same lock before it calls
// `start`, so no start runs before endBackgroundStarts can find it. After endBackgroundStarts has
// set bgStopping_, a new start is dropped without a word until Initialize clears the flag.
void DataCollectors::startInBackground(const CollectorPtr& c, std::function<void()> start) {
  const std::string id = c->GetID();
  std::lock_guard lock(bgMutex_);
  if (bgStopping_) return;
  auto finished = std::make_shared<std::promise<void>>();
  BackgroundStart b{c, id, finished->get_future().share(), {}};
  b.task = platform::chan::Task::Start("dc-start", [this, finished, start = std::move(start)](std::stop_token) {
    bool stopping;
    {
      std::lock_guard check(bgMutex_);
      stopping = bgStopping_;
    }
    // Runs without the lock: a long start would otherwise block the functions that end or await
    // it.
    if (!stopping) start();
    // Set on the skipped path as well, so a waiter is released whether or not the start ran.
    finished->set_value();
  });
  bgStarts_.push_back(std::move(b));
}

// Takes the list under the lock but joins without it, because a task needs bgMutex_ for its own
// check and a join under the lock could deadlock. Stop is repeated after each 50 ms wait: with a
// Stop that returns at once, a start that ends after 120 ms sees two calls, near 50 and 100 ms.
void DataCollectors::endBackgroundStarts() {
  std::vector<BackgroundStart> starts;
  {
    std::lock_guard lock(bgMutex_);
    bgStopping_ = true;
    starts.swap(bgStarts_);
  }
  // Stopping the collector cuts its dialling short; a start that begins just after a stop is cut short by
  // the next one.
  for (BackgroundStart& b : starts) {
    while (!b.task.JoinFor(platform::base::Duration::Milliseconds(50))) (void)b.c->Stop();
  }
}

// Copies the futures and waits outside the lock. An id with no background start returns at once,
// and a finished start stays in the list with its future ready. A background start must not call
// this for its own id, as it would wait for itself.
void DataCollectors::awaitBackgroundStart(const std::string& id) {
  std::vector<std::shared_future<void>> waits;
  {
    std::lock_guard lock(bgMutex_);
    for (const BackgroundStart& b : bgStarts_) {
      if (b.id == id) waits.push_back(b.done);
    }
  }
  for (auto& w : waits) w.wait();  // bounded: a start gives up after its attempts
}

// Only builds the path and creates nothing: app_dir "/data", a type named "x" and id "7" give
// "/data/certificates/datacollectors/x/7".
fs::path DataCollectors::CertificateDir(int type, const std::string& id) const {
  return fs::path(options_.app_dir) / "certificates" / "datacollectors" / options_.types.Name(type) / id;
}

// The function captures this, so a collector that keeps it must not call it once the manager is
// gone.
InBandConfigFn DataCollectors::inBandFn() {
  return [this](const std::string& id) { return UpdateDataCollectorStore(id); };
}

// ---- The table ----

void DataCollectors::cacheAdd(const CollectorPtr& c) {
  std::unique_lock lock(dcCacheMutex_);
  // The key is the collector's own id, so SetID comes before this call. A second collector with
  // the same id replaces the first.
  dcCache_[c->GetID()] = c;
}

// Only drops the table's entry; it does not stop the collector. An unknown id does nothing.
void DataCollectors::cacheDel(const std::string& id) {
  std::unique_lock lock(dcCacheMutex_);
  dcCache_.erase(id);
}

Result<CollectorPtr> DataCollectors::cacheGet(const std::string& id) {
  std::shared_lock lock(dcCacheMutex_);
  auto it = dcCache_.find(id);
  if (it == dcCache_.end()) return base::Fail("not found");
  return it->second;
}

// A snapshot: callers walk it without the table lock, so a slow Stop or GetConfig does not hold up
// lookups.
std::vector<CollectorPtr> DataCollectors::cacheList() {
  std::unique_lock lock(dcCacheMutex_);
  std::vector<CollectorPtr> out;
  out.reserve(dcCache_.size());
  for (const auto& [id, c] : dcCache_) out.push_back(c);
  return out;
}

// ---- Start-up ----

base::Status DataCollectors::Initialize(bool first_run) {
  // Starts left from an earlier Initialize must end before the table is cleared. Ending them sets
  // bgStopping_, which is cleared again below, or the new background starts would be dropped.
  endBackgroundStarts();
  {
    std::lock_guard lock(bgMutex_);
    bgStopping_ = false;
  }
  recreated_ = false;
  auto handle = db::Handle();
  // A closed database becomes an error in `n`, as does a failed Init below, so one branch handles
  // both.
  Result<kvdb::Node> n = handle ? handle->From(kStoreNode, kvdb::Codec::MsgPack)
                                : Result<kvdb::Node>(std::unexpected(kvdb::ErrClosed));
  if (n) {
    dcStore_ = *n;
    if (auto st = n->Init<DataCollectorRec>(); !st) n = std::unexpected(st.error());
  }
  if (!n) {
    // dcStore_ is set before Init can fail, so it is emptied again here.
    dcStore_.reset();
    rlog::Error("datacollectors.Initialize", "Error in initializing database for datacollectors");
    return std::unexpected(Error::Wrap("collector instance initialization failed", n.error()));
  }

  const fs::path codecs = fs::path(options_.app_dir) / "codecs";
  if (options_.init_decoders) {
    options_.init_decoders(codecs.string());
  } else if (!internal::MkdirAll(codecs, 0755)) {
    rlog::Error("datacollectors.Initialize", "Error in creating decoders directory in the application directory path");
  }
  const fs::path plugins = fs::path(options_.app_dir) / "plugins";
  // The error_code form does not throw; a path that cannot be examined counts as absent and its
  // creation is tried.
  if (std::error_code ec; !fs::exists(plugins, ec) && !internal::MkdirAll(plugins, 0755)) {
    rlog::Error("custom.Init", "Error in creating plugin directory in the data directory path");
  }

  {
    std::unique_lock lock(dcCacheMutex_);
    dcCache_.clear();
  }
  (void)defaultHTTPListener(first_run);
  (void)loadCacheFromDB();
  // Runs after the load so that it works on a filled table. The results of the two steps before it
  // are dropped on purpose: a listener or record that fails does not fail start-up.
  productDefaults();
  return base::Ok();
}

namespace {

// The default listener's configuration `made` from the settings, with what was set through the API on
// the listener it replaces (`stored`): its key and its routes. The settings
// hold only the address, port and time-outs, so a re-made listener would otherwise lose its key and take
// posts without one again.
std::string KeepAPISettings(std::string made, const std::string& stored) {
  // Stored text that does not parse leaves `made` as it is, and a missing or null member is
  // skipped. With port "8080" and key "k1" stored and port "9090" in the settings, the result has
  // port "9090" and key "k1".
  auto old = json::Decode(stored);
  if (!old) return made;
  for (std::string_view path : {"controller.options.key", "controller.options.routes"}) {
    const base::Value* v = json::Lookup(*old, path);
    if (v == nullptr || v->IsNull()) continue;
    if (auto kept = json::SetPathInText(made, path, *v)) made = std::move(*kept);
  }
  return made;
}

}  // namespace

base::Status DataCollectors::defaultHTTPListener(bool first_run) {
  // On this early return recreated_ stays false, so loadCacheFromDB loads the stored listener like
  // other records.
  if (!configs::GetBool("dapi", "IsConfigFromFile") && !first_run) return base::Ok();
  const TypeDescription* listener = options_.types.FindIf([](const TypeDescription& d) { return d.settings_listener; });
  const int type = listener ? listener->number : 0;
  const std::string addr = configs::GetString("dapi", "Addr");
  const std::string port = configs::GetString("dapi", "Port");
  const int64_t read_timeout = configs::GetInt("dapi", "ReadTimeout");
  const bool status = configs::GetBool("dapi", "Status");
  const int64_t write_timeout = configs::GetInt("dapi", "WriteTimeout");
  default_listener_name_ = configs::GetString("dapi", "Name");
  // Doubled braces come out as single ones, and `status` prints as true or false, which JSON
  // accepts unquoted. The port goes in as a string, the time-outs as numbers.
  const std::string templ = fmt::format(
      R"({{"controller":{{"type":{},"status":{},"options":{{"addr":"{}","port":"{}","readTimeout":{},"tls":false,"writeTimeout":{},"connTimeout":10,"maxRetries":3,"isPersistent":true,"copyBufSize":1024}},"cmdTimeout":0}}}})",
      type, status, addr, port, read_timeout, write_timeout);

  // Until the HTTP listener is part of this build the stored listener is left as it is: replacing it
  // would delete the record and then fail to add the new one.
  if (NewCollector(type) == nullptr) {
    rlog::Warning("datacollectors.defaultHTTPListener", "Error in adding default http listener {}:{}", addr, port);
    return std::unexpected(ErrInvalidType);
  }

  // A listener made for the first time is enabled; one that replaces a stored record takes over
  // its flag, so a disabled listener stays disabled.
  bool was_enabled = true;
  std::string config = templ;
  if (auto rec = GetDataCollectorRecByName(default_listener_name_)) {
    was_enabled = rec->IsEnable;
    config = KeepAPISettings(std::move(config), rec->Config);
    auto n = node();
    // The old record goes first, and a failed delete returns before the add, so two records never
    // share the name through this path.
    if (!n || !n->Delete<DataCollectorRec>(rec->ID)) return std::unexpected(ErrDeleteCollector);
  }
  auto id = AddDataCollector(default_listener_name_, type, false, config);
  if (!id) {
    rlog::Warning("datacollectors.defaultHTTPListener", "Error in adding default http listener {}:{}", addr, port);
    return std::unexpected(id.error());
  }
  // Set before enabling, so that loadCacheFromDB skips this record even when the enable fails.
  recreated_ = true;
  if (was_enabled) {
    if (auto st = EnableDataCollector(*id); !st) {
      rlog::Warning("datacollectors.defaultHTTPListener", "Error in enabling default http listener {}:{}", addr,
                    port);
      return st;
    }
  }
  return base::Ok();
}

base::Status DataCollectors::loadCacheFromDB() {
  std::vector<DataCollectorRec> recs;
  auto n = node();
  base::Status st = n ? n->All(&recs) : base::Status(std::unexpected(n.error()));
  if (!st) {
    rlog::Error("datacollectors.loadCacheFromDB", "Error in reading db while loading memory with stored datacollectors");
    return std::unexpected(Error::Wrap("loading cache failed, cannot load collectors", st.error()));
  }
  for (DataCollectorRec& stored : recs) {
    // The name and type used from here on are those of the upgraded record.
    DataCollectorRec rec = upgrade(std::move(stored));
    if (rec.Name == default_listener_name_ && recreated_) continue;
    CollectorPtr c = NewCollector(rec.Type);
    // A type that cannot be built is left out of the table; its record stays in the store.
    if (c == nullptr) continue;
    c->SetID(rec.ID);
    c->SetName(rec.Name);
    c->SetType(rec.Type);
    c->SetInBandConfigFn(inBandFn());
    auto updated = c->UpdateConfig(rec.ID, rec.Config);
    // Set again because the record decides the identity, whatever applying the configuration text
    // did to it.
    c->SetID(rec.ID);
    c->SetName(rec.Name);
    c->SetType(rec.Type);
    // Only an invalid configuration keeps the collector out of the table; after another error it
    // is still loaded.
    if (!updated && updated.error().Is(ErrInvalidConfig)) {
      rlog::Warning("datacollectors.loadCacheFromDB", "Error in loading configuration for the datacollector {}, {}",
                    rec.Name, updated.error());
      continue;
    }
    c->Status(rec.IsEnable);
    const TypeDescription* type = options_.types.Find(rec.Type);
    if (type->runs_child_processes && !configs::GetBool("customDC", "isProcessCleared")) ClearChildProcesses();
    if (rec.IsEnable && type->slow_start) {
      // In the table before its start ends, so it can be found and stopped while it is still
      // connecting. The task holds its own reference to it.
      cacheAdd(c);
      startInBackground(c, [c, name = rec.Name] {
        if (auto started = c->Start(); !started) {
          rlog::Error("datacollectors.loadCacheFromDB", "Error in starting datacollector with name {}: {}", name,
                      started.error().Text());
          c->Status(false);
        }
      });
      continue;
    }
    if (rec.IsEnable) {
      if (auto started = c->Start(); !started) {
        if (PortInUse(started.error())) {
          rlog::Error("datacollectors.loadCacheFromDB", "Error in starting datacollector with name {} - Port already in use",
                      rec.Name);
        } else {
          rlog::Error("datacollectors.loadCacheFromDB", "Error in starting datacollector with name {}: {}", rec.Name,
                      started.error().Text());
        }
        // A failed start only marks the collector as off; it still enters the table below.
        c->Status(false);
      }
    }
    cacheAdd(c);
  }
  return base::Ok();
}

void DataCollectors::productDefaults() {
  for (const TypeDescription& type : options_.types.All()) {
    if (!type.product_default || type.product_default->product_code != options_.product_code) continue;
    const ProductDefault& made = *type.product_default;
    const std::string name(made.name);
    // A record of this name, even a disabled one, is left alone. One that was deleted or renamed
    // is made again at the next Initialize.
    if (GetDataCollectorRecByName(name)) continue;
    auto id = AddDataCollector(name, type.number, false, std::string(made.config));
    if (!id) {
      rlog::Warning("datacollectors.productDefaults", "Error in adding default {}", made.what);
      continue;
    }
    auto found = cacheGet(*id);
    if (!found) continue;
    // Holds copies of the id and text, since on a background task it can outlive this turn of the
    // loop.
    auto enable = [this, id = *id, what = std::string(made.what)] {
      if (!enableDataCollector(id)) rlog::Warning("datacollectors.productDefaults", "Error in enabling default {}", what);
    };
    if (type.slow_start) {
      startInBackground(*found, std::move(enable));
    } else {
      enable();
    }
  }
}

// ---- Shutdown and status ----

void DataCollectors::Stop() {
  // First, because a start still under way could bring a collector up again after the loop has
  // stopped it.
  endBackgroundStarts();
  for (const CollectorPtr& c : cacheList()) {
    if (!c->Stop()) rlog::Warning("datacollectors.Stop", "Error in stopping datacollector {}", c->GetName());
  }
  // While this is true, loadCacheFromDB does not look for left-over child processes.
  configs::SetBool("customDC", "isProcessCleared", true);
}

namespace {

// The controller's options of a collector, when it has any.
std::optional<base::ValueMap> controllerOptions(Collector& c) {
  // Reads the options from the configuration text, and gives none when that fails, does not parse
  // or has no options object. The map is returned as a copy because `doc` ends with this function.
  auto cfg = c.GetConfig();
  if (!cfg) return std::nullopt;
  auto doc = json::Decode(*cfg);
  if (!doc) return std::nullopt;
  const base::Value* opts = json::Lookup(*doc, "controller.options");
  if (opts == nullptr || opts->IfMap() == nullptr) return std::nullopt;
  return *opts->IfMap();
}

}  // namespace

std::vector<types::ServiceStatus> DataCollectors::GetGlobalStatus() {
  std::vector<types::ServiceStatus> rows;
  for (const CollectorPtr& c : cacheList()) {
    types::ServiceStatus row;
    row.Name = c->GetName();
    row.Enabled = row.Running = c->GetStatus();
    row.Health = "Healthy";
    const TypeDescription* type = options_.types.Find(c->GetType());
    row.Details["Type"] = type ? std::string(type->name) : std::string();
    if (type != nullptr && type->listener_address) {
      if (auto opts = controllerOptions(*c)) row.Info = type->listener_address(*opts);
    }
    // A collector without an address to show, such as one whose type has no listener_address, gets
    // no row.
    if (!row.Info.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// The default listener's port wins wherever it stands in the table; otherwise the first non-empty
// port of such a listener is used, or "" with none. With "a" on 9000 and the default on 8080 the
// answer is 8080; without the default it is 9000.
std::string DataCollectors::GetDefaultDataAPIPort() {
  std::string first;
  for (const CollectorPtr& c : cacheList()) {
    const TypeDescription* type = options_.types.Find(c->GetType());
    if (type == nullptr || !type->settings_listener) continue;
    auto opts = controllerOptions(*c);
    if (!opts) continue;
    const std::string port = OptionText(*opts, "port");
    if (c->GetName() == default_listener_name_) return port;
    if (first.empty()) first = port;
  }
  return first;
}

// Gives up quietly when the process list or our own executable cannot be read. If we are
// /opt/app/server, a /usr/bin/python3 whose parent runs /opt/app/server is killed when both have
// our user id; a child that runs /opt/app/server itself is spared, and so is one whose parent is
// now another program.
void DataCollectors::ClearChildProcesses() {
  auto& lister = options_.processes;
  if (lister == nullptr) return;
  auto exe = lister->SelfExe();
  if (!exe) return;
  const uint32_t uid = lister->SelfUID();
  auto pids = lister->Pids();
  if (!pids) return;
  for (int pid : *pids) {
    // Makes the scan last at least 1 ms a process, so 400 processes hold up the caller for 0.4 s
    // or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto p = lister->Info(pid);
    if (!p) continue;
    auto parent = lister->Info(p->parent);
    if (!parent) continue;
    // Only a child of a process that runs this very executable file as our user, and never a copy of
    // the program itself: a short name can be taken by anyone.
    if (parent->exe != *exe || parent->uid != uid || p->uid != uid || p->exe == *exe) continue;
    // Signal 9 cannot be caught, so the child gets no chance to clean up.
    if (!lister->Signal(pid, 9)) {
      rlog::Error("datacollector.ClearChildProcesses", "Error in killing child process {} on startup", p->name);
    }
  }
}

}  // namespace vaxo::datacollectors
