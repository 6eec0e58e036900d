// Collectors: every data source the server runs as a configurable unit (a serial port reader, a CSV
// replay, a TCP client, an MQTT broker, a Modbus poller...) is a Collector. The manager (manager.h) and
// the REST handlers (handlers.h) know collectors only through this interface, the type list (typelist.h)
// and the collector's JSON text:
//
//   {"id": ..., "name": ..., "isEnabled": ..., "type": 9, "controller": {"status": ..., ...}}
//
// CollectorBase gives every type the common shape: identity, enabled flag and running state under one
// reader-writer lock, the store-update callback, the debug hook, the lenient JSON reading and writing.
// A type adds its controller (what Start and Stop run, what "controller" holds in the JSON).
//
// Scheduled commands and targets are capabilities beside the core: a type that has them also derives
// from CommandCapability or from the target capabilities it really offers, and callers ask for one with
// CapabilityOf. A collector without a capability has nothing to show or change there; the manager then
// answers as if the operation succeeded with an empty result (commands.cpp).
//
// Type packages depend on this package for the interface and describe their type in a TypeDescription
// (typelist.h); the manager makes collectors with the makers of the types it is given.
//
// Thread safety: every operation may be called from any thread. Lock order: the manager's locks come
// before a collector's own lock; a collector never calls the manager while it holds its lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::platform::json {
class Binder;
class Writer;
}  // namespace vaxo::platform::json

namespace vaxo::datacollectors {

using platform::base::Error;
using platform::base::Result;
namespace base = platform::base;

// The debug hook a collector calls with its debug messages: message text, error text, close flag. With
// the close flag set it ends the capture (the manager's hook closes its file).
using DebugHook = std::function<void(std::string_view msg, std::string_view err, bool close)>;
// The store-update callback: re-saves the stored record of the collector with this id.
using InBandConfigFn = std::function<base::Status(const std::string& id)>;

// Fixed texts of the collector contract (compare with Is()).
extern const Error ErrInvalidConfig;     // "Invalid configuration provided"; never wrapped
extern const Error ErrGetConfig;         // "Getting collector configuration failed"
extern const Error ErrStartCollector;    // "Error starting datacollector" (types 1 and 2)
extern const Error ErrStopCollector;     // "Error stopping datacollector" (types 1 and 2)

class Collector {
 public:
  virtual ~Collector() = default;

  // The collector's JSON text; ErrGetConfig when it cannot be written.
  virtual Result<std::string> GetConfig() = 0;
  virtual bool GetDebugStatus() = 0;
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  // IsEnabled: the user's intent (true after a successful Start, until Stop or Status(false)).
  virtual bool GetStatus() = 0;
  virtual int GetType() = 0;
  // Makes the object new: a fresh 20-character id, the type, a fresh controller; name empty, not
  // enabled, not running.
  virtual void Init(int type) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual void SetInBandConfigFn(InBandConfigFn fn) = 0;
  // Sets the name and the name the controller puts on its messages.
  virtual void SetName(const std::string& name) = 0;
  virtual void SetType(int type) = 0;
  // Starts the controller unless running; sets IsEnabled first. A failure leaves it not running (and
  // IsEnabled true until the caller resets it).
  virtual base::Status Start() = 0;
  virtual base::Status StartDebug(DebugHook hook) = 0;
  // Sets IsEnabled and the controller's status; starts and stops nothing.
  virtual void Status(bool enabled) = 0;
  // Stops the controller when running; clears IsEnabled.
  virtual base::Status Stop() = 0;
  // Calls the hook once with the close flag, then installs one that does nothing; debug off.
  virtual base::Status StopDebug() = 0;
  // Reads the JSON text over the object (present keys replace, absent keys keep, unknown keys are
  // ignored). Text that is not JSON or has a value of the wrong kind: exactly ErrInvalidConfig.
  virtual base::Status UpdateConfig(const std::string& id, const std::string& json) = 0;
  // UpdateConfig on a fresh object of the same type; this object is not touched.
  virtual base::Status ValidateConfig(const std::string& json) = 0;
};

// ---- Capabilities: what only some types offer ----
// Each is implemented whole by the types that have it; the manager re-saves the collector after the
// operations that change it. Commands and targets are JSON texts; ids are texts.

// Scheduled commands (the TCP client and server, the plug-in collector).
class CommandCapability {
 public:
  virtual Result<std::string> AddCommand(const std::string& cmd_json) = 0;
  virtual base::Status DelCommand(const std::string& cmd_id) = 0;
  virtual base::Status DisableCommand(const std::string& cmd_id) = 0;
  virtual base::Status EnableCommand(const std::string& cmd_id) = 0;
  virtual Result<std::string> GetCommand(const std::string& cmd_id) = 0;
  virtual Result<std::vector<std::string>> ListCommands() = 0;
  virtual base::Status UpdateCommand(const std::string& cmd_id, const std::string& cmd_json) = 0;

 protected:
  ~CommandCapability() = default;
};

// Targets a collector shows: its sessions, devices or clients.
class TargetCapability {
 public:
  virtual Result<std::string> GetTarget(const std::string& tgt_id) = 0;
  virtual Result<std::vector<std::string>> ListTargets() = 0;

 protected:
  ~TargetCapability() = default;
};

// Targets the user adds and deletes (the TCP and TCP CSV sessions).
class TargetEditCapability {
 public:
  virtual Result<std::string> AddTarget(bool enabled, const std::string& name, const std::string& options) = 0;
  virtual void DelTarget(const std::string& tgt_id) = 0;

 protected:
  ~TargetEditCapability() = default;
};

// Targets the user changes and switches on and off (the TCP sessions).
class TargetSwitchCapability {
 public:
  virtual base::Status DisableTarget(const std::string& tgt_id) = 0;
  virtual base::Status EnableTarget(const std::string& tgt_id) = 0;
  virtual base::Status UpdateTarget(const std::string& tgt_id, bool enabled, const std::string& name,
                                    const std::string& options) = 0;

 protected:
  ~TargetSwitchCapability() = default;
};

// Targets the collector learns by itself and forgets on request (the HTTP collectors' per-device sessions).
class TargetRefreshCapability {
 public:
  virtual void ClearTargets() = 0;

 protected:
  ~TargetRefreshCapability() = default;
};

// The capability `Cap` of a collector, or nullptr when its type does not offer it.
template <class Cap>
Cap* CapabilityOf(Collector& c) {
  return dynamic_cast<Cap*>(&c);
}

using CollectorPtr = std::shared_ptr<Collector>;

// The common shape of every collector type. A type implements the protected hooks; they run under the
// object's lock (exclusive for the ones that change it, shared for WriteController).
class CollectorBase : public Collector {
 public:
  CollectorBase() = default;
  CollectorBase(const CollectorBase&) = delete;
  CollectorBase& operator=(const CollectorBase&) = delete;

  Result<std::string> GetConfig() override;
  bool GetDebugStatus() override;
  std::string GetID() override;
  std::string GetName() override;
  bool GetStatus() override;
  int GetType() override;
  void Init(int type) override;
  void SetID(const std::string& id) override;
  void SetInBandConfigFn(InBandConfigFn fn) override;
  void SetName(const std::string& name) override;
  void SetType(int type) override;
  base::Status Start() override;
  base::Status StartDebug(DebugHook hook) override;
  void Status(bool enabled) override;
  base::Status Stop() override;
  base::Status StopDebug() override;
  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  base::Status ValidateConfig(const std::string& json) override;

 protected:
  // A new, empty object of the same type (ValidateConfig calls Init on it).
  virtual std::shared_ptr<CollectorBase> NewSame() const = 0;
  // Makes a fresh controller (Init), under the exclusive lock.
  virtual void ResetController() = 0;
  // Starts and stops the controller, under the exclusive lock.
  virtual base::Status StartController() = 0;
  virtual base::Status StopController() = 0;
  // Reads the members of "controller" (present ones only), under the exclusive lock.
  virtual void BindController(platform::json::Binder& b) = 0;
  // Writes the whole "controller" object, under the shared lock.
  virtual void WriteController(platform::json::Writer& w) const = 0;
  // Called after Stop has stopped the controller, still under the lock (log lines and the like).
  virtual void OnStopping() {}

  // Sends a debug message through the current hook while debug is on. Never under the object's lock.
  void Debug(std::string_view msg, std::string_view err);
  // The store-update callback given by the manager (may be empty).
  InBandConfigFn InBandConfig() const;

  mutable std::shared_mutex mu_;  // guards the members below and the type's controller
  std::string id_;
  std::string name_;
  bool is_enabled_ = false;
  int type_ = 0;
  bool state_ = false;         // running
  // Common members of every controller.
  bool ctrl_status_ = false;   // JSON "status"
  std::string dc_name_;        // JSON "dcName": the name put on every message
  bool is_new_ = false;

 private:
  mutable std::mutex hook_mu_;  // guards in_band_ and dbg_; never held while calling out
  InBandConfigFn in_band_;
  DebugHook dbg_;
  std::atomic<bool> dbg_state_{false};
};

}  // namespace vaxo::datacollectors
