// The operations every monitor type performs for the registry (monitor/monitor.h). Header only, so that the
// monitor types below the registry implement it without linking to it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::monitor {

using platform::base::Result;
using platform::base::Status;

// One monitor: its identity, its enabled flag, its schedule and its targets. Implementations are safe to
// call from several threads at once.
class MonitorIntf {
 public:
  virtual ~MonitorIntf() = default;

  // Adds a target; returns its new identifier.
  virtual Result<std::string> AddTarget(bool enabled, const std::string& name, const std::string& options) = 0;
  // Removes a target; an identifier that is not in the table is no error.
  virtual void DelTarget(const std::string& id) = 0;
  virtual platform::base::Status DisableTarget(const std::string& id) = 0;
  virtual platform::base::Status EnableTarget(const std::string& id) = 0;
  // The monitor's whole configuration as a JSON text (what the registry stores).
  virtual Result<std::string> GetConfig() = 0;
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  // The enabled flag.
  virtual bool GetStatus() = 0;
  // One target's JSON text.
  virtual Result<std::string> GetTarget(const std::string& id) = 0;
  virtual int GetType() = 0;
  // Gives a fresh monitor its type, a new identifier and an empty target table.
  virtual void Init(int type) = 0;
  // Resets the targets' run state after loading.
  virtual void InitState() = 0;
  // The JSON text of every target; on a failure *out holds the texts gathered before it.
  virtual platform::base::Status ListTargets(std::vector<std::string>* out) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual void SetType(int type) = 0;
  // Starts the monitor's schedule and marks it enabled.
  virtual platform::base::Status Start() = 0;
  // Sets the enabled flag.
  virtual void Status(bool enabled) = 0;
  // Stops the schedule and marks the monitor disabled.
  virtual platform::base::Status Stop() = 0;
  // Applies a configuration text (the identifier is not used); a refused text changes nothing.
  virtual platform::base::Status UpdateConfig(const std::string& id, const std::string& config) = 0;
  virtual platform::base::Status UpdateTarget(const std::string& id, bool enabled, const std::string& name,
                                              const std::string& options) = 0;
};

}  // namespace vaxo::monitor
