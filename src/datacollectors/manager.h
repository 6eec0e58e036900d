// The collector manager: the server's DataCollectors (start-up makes it and hands it to the REST routes,
// the profile importer and the shell's status table) owns every collector object of the running server. It keeps the collector table (id -> Collector), the stored records (store.h) and what the user
// is told in step: start-up makes and starts a collector for every stored record, the REST handlers add,
// change, enable, disable and delete collectors and manage their targets, commands and debug capture,
// the stop sequence stops them all.
//
// Errors are values whose texts reach the web UI unchanged (the fixed texts are listed per operation).
//
// Thread safety: every operation may run from any thread. Lock order: the REST handlers' lock
// (handlers.h), then the table lock, then a collector's own lock. The table lock is held only to copy,
// add or remove entries (add also reads the collector's id); collector operations run on a copy of the
// table without it.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "datacollectors/collector.h"
#include "datacollectors/store.h"
#include "datacollectors/typelist.h"
#include "platform/chan/task.h"
#include "platform/kvdb/kvdb.h"
#include "platform/proc/proc.h"
#include "types/service_status.h"

namespace vaxo::datacollectors {

// Fixed error texts of the manager (compare with Is()).
extern const Error ErrNameExists;         // "Name already exists"
extern const Error ErrInvalidType;        // "Invalid type provided"
extern const Error ErrAddCollector;       // "Error adding datacollector"
extern const Error ErrNotFound;           // "Datacollector not found"
extern const Error ErrCollectorNotFound;  // "collector not found"
extern const Error ErrUpdateCollector;    // "Error updating datacollector"
extern const Error ErrDeleteCollector;    // "Error deleting datacollector"
extern const Error ErrPortInUse;          // "Error starting datacollector - Port already in use"
extern const Error ErrInvalidCertificates;  // "Error starting datacollectors - Invalid certificates"
extern const Error ErrConnectionRefused;  // "Error starting datacollectors - Connection refused"
extern const Error ErrDebugDir;           // "Error creating directory for debug file"
extern const Error ErrDebugFile;          // "Error creating debug file"
extern const Error ErrNoSerialPorts;      // "serial ports not found"

// What the manager takes from the rest of the server; the defaults read the running server's values.
struct ManagerOptions {
  std::string app_dir;          // the application directory (flags)
  std::string product_code;     // the build's product code
  std::string running_version;  // this program's version
  // The version that last wrote the database, read before this start rewrote it (configs).
  std::function<std::string()> recorded_version;
  // Processes of the machine, for ClearChildProcesses (platform::proc by default).
  std::shared_ptr<platform::proc::Lister> processes;
  // The collector types of this server (none by default) and what their collectors are made with.
  TypeList types;
  CollectorDeps deps;
  // The JavaScript decoder manager of the HTTP collectors. While init_decoders is empty, Initialize
  // creates the folder "codecs" itself.
  std::function<void(const std::string& codecs_dir)> init_decoders;  // makes the manager over that folder
  std::function<void()> reload_decoders;                             // reloads decoders whose file changed

  static ManagerOptions Defaults();
};

class DataCollectors {
 public:
  explicit DataCollectors(ManagerOptions options);
  // Ends the start-up tasks still running (their collectors are stopped).
  ~DataCollectors();
  DataCollectors(const DataCollectors&) = delete;
  DataCollectors& operator=(const DataCollectors&) = delete;

  // ---- Start-up, shutdown, status ----

  // Opens the store on the process's database, prepares the "codecs" and "plugins" folders, makes a new
  // table, re-creates the default HTTP listener when the settings ask for it (or `first_run`), makes and
  // starts a collector for every stored record, and adds the collectors the types make by default on
  // this product (the Arduino bridge on the UNO Q). A collector of a slow-starting type (stored and
  // enabled, or a product default being enabled) starts on a task of its own: the Arduino bridge dials
  // for seconds without a router, and the start sequence must not wait for it. Fails only when the store
  // cannot be prepared ("collector instance initialization failed: ..."); every other failure is logged.
  base::Status Initialize(bool first_run);
  // Stops every collector (failures logged), ending the start-up tasks first; the table keeps them,
  // stopped. Sets customDC/isProcessCleared.
  void Stop();
  // One row per collector that listens on an address (its type's listener_address).
  std::vector<types::ServiceStatus> GetGlobalStatus();
  // The port of the default HTTP listener, else of the first HTTP listener with a port, else "".
  std::string GetDefaultDataAPIPort();
  // Kills processes whose parent runs this program's executable file as our user (left-over plug-ins),
  // never copies of the program itself.
  void ClearChildProcesses();

  // ---- Collectors ----

  // A new collector of `type`, already initialised by Init(type), or nullptr when the type has no
  // implementation (3, 5, numbers not in the type list).
  CollectorPtr NewCollector(int type);
  const TypeList& Types() const { return options_.types; }

  // Returns the new id. On "Name already exists" and the one-instance errors, *existing_id (when given)
  // receives the id of the record that blocks the addition.
  Result<std::string> AddDataCollector(const std::string& name, int type, bool enabled, const std::string& config,
                                       std::string* existing_id = nullptr);
  Result<CollectorPtr> GetDataCollector(const std::string& id);
  Result<std::vector<CollectorPtr>> ListDataCollectors();
  // `type` and `enabled` are not used: a collector keeps its type, and only enable and disable change
  // its status.
  base::Status UpdateDataCollector(const std::string& id, const std::string& name, int type, bool enabled,
                                   const std::string& config);
  base::Status EnableDataCollector(const std::string& id);
  base::Status DisableDataCollector(const std::string& id);
  void DisableDataCollectors();
  base::Status DelDataCollector(const std::string& id);

  // ---- Commands, targets, debug, housekeeping (forwarded to the collector, then re-saved) ----

  Result<std::string> AddCommand(const std::string& id, const std::string& cmd_json);
  base::Status DelCommand(const std::string& id, const std::string& cmd_id);
  Result<std::string> GetCommand(const std::string& id, const std::string& cmd_id);
  base::Status UpdateCommand(const std::string& id, const std::string& cmd_id, const std::string& cmd_json);
  Result<std::vector<std::string>> ListCommands(const std::string& id);
  base::Status EnableCommand(const std::string& id, const std::string& cmd_id);
  base::Status DisableCommand(const std::string& id, const std::string& cmd_id);
  Result<std::string> AddTarget(const std::string& id, bool enabled, const std::string& name,
                                const std::string& options);
  base::Status DelTarget(const std::string& id, const std::string& tgt_id);
  Result<std::string> GetTarget(const std::string& id, const std::string& tgt_id);
  base::Status UpdateTarget(const std::string& id, const std::string& tgt_id, bool enabled, const std::string& name,
                            const std::string& options);
  Result<std::vector<std::string>> ListTargets(const std::string& id);
  base::Status ClearTargets(const std::string& id);
  base::Status EnableTarget(const std::string& id, const std::string& tgt_id);
  base::Status DisableTarget(const std::string& id, const std::string& tgt_id);

  // Debug capture into <app>/debug/datacollectors/<name>/debug.log (the name made a plain folder name).
  base::Status StartDebug(const std::string& id);
  base::Status StopDebug(const std::string& id);
  bool GetDebug(const std::string& id);
  // The machine's serial ports, each once; "serial ports not found" when there are none.
  Result<std::vector<std::string>> GetSerialPorts();

  // ---- Store ----

  // The first record named exactly `name`; "Datacollector not found" when none.
  Result<DataCollectorRec> GetDataCollectorRecByName(const std::string& name);
  // The store-update callback: re-saves the record of a collector in the table from the live object.
  base::Status UpdateDataCollectorStore(const std::string& id);
  // Rewrites the stored record of `id` (the stored type is kept).
  base::Status UpdateDataCollectorStore(const std::string& id, const std::string& name, int type, bool enabled,
                                        const std::string& config);
  // Applied to every record at load: the 1.9.6 MQTT broker upgrade.
  DataCollectorRec upgrade(DataCollectorRec rec);

  // The certificate folder of a collector: <app>/certificates/datacollectors/<type name>/<id>.
  std::filesystem::path CertificateDir(int type, const std::string& id) const;
  const ManagerOptions& Options() const { return options_; }

 private:
  // The table.
  void cacheAdd(const CollectorPtr& c);
  void cacheDel(const std::string& id);
  Result<CollectorPtr> cacheGet(const std::string& id);
  std::vector<CollectorPtr> cacheList();

  Result<platform::kvdb::Node> node() const;
  Result<DataCollectorRec> recByID(const std::string& id);
  bool typeStored(int type, std::string* id);
  base::Status saveNew(const DataCollectorRec& rec);
  base::Status setEnable(const std::string& id, bool enabled);
  base::Status resave(const CollectorPtr& c);

  base::Status defaultHTTPListener(bool first_run);
  base::Status loadCacheFromDB();
  void productDefaults();
  InBandConfigFn inBandFn();
  // Runs `start` on a task of its own; `c` is the collector it starts, stopped to end the task early.
  void startInBackground(const CollectorPtr& c, std::function<void()> start);
  void endBackgroundStarts();
  // Waits for the start-up task of collector `id`, if one runs: an enable or an update made meanwhile
  // acts on the outcome of that start, as it would had the start held up the start sequence.
  void awaitBackgroundStart(const std::string& id);
  base::Status enableDataCollector(const std::string& id);

  const ManagerOptions options_;
  std::map<std::string, CollectorPtr> dcCache_;
  std::shared_mutex dcCacheMutex_;
  std::optional<platform::kvdb::Node> dcStore_;
  std::string default_listener_name_ = "DefaultHTTPListener";
  bool recreated_ = false;
  // Start-up tasks (guarded by bgMutex_; lock order: after dcCacheMutex_, never held while calling a
  // collector).
  std::mutex bgMutex_;
  struct BackgroundStart {
    CollectorPtr c;
    std::string id;
    std::shared_future<void> done;  // ready when the start has run (or was skipped)
    platform::chan::Task task;
  };
  std::vector<BackgroundStart> bgStarts_;
  bool bgStopping_ = false;
};

// The start-error mapping: the fixed error that replaces a collector's start failure.
Error MapStartError(const Error& err, bool enabling);
// True when a start failure means the collector's port (or device) is taken: by the error's system code
// (EADDRINUSE, EBUSY), else by the texts listeners without a code use.
bool PortInUse(const Error& err);

// The debug folder name for a collector name: "/" (and "\") become "_"; "", "." and ".." have none.
std::optional<std::string> DebugFolderName(std::string_view name);

}  // namespace vaxo::datacollectors
