// The MQTT broker collector (type 8 "mqttBroker"): starting it builds a new broker from its options and
// starts it; stopping it stops that broker. Its targets are the broker's sessions. One per server (the
// manager refuses a second).
//
// Collector JSON: {"id","name","isEnabled","type":8,"controller":{"status","dcName","options":{"username",
// "password","workerNum","isHost","host","port","isTls","tlsHost","tlsPort","isWS","wsPort","wsHost",
// "wsTlsHost","wsTlsPort","isWSTls","tlsInfo":{"verify","caFile","certFile","keyFile","certPath"},
// "timeStampKey"}}}; texts are written only when not empty, "workerNum" only when not 0.
//
// Thread safety: as every Collector; the broker's own threads never take the collector's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datacache/events.h"
#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "datacollectors/mqttBroker/broker/broker.h"

namespace vaxo::datacollectors::mqttbroker {

class MQTTBROKER final : public CollectorBase, public TargetCapability {
 public:
  // What clients publish becomes readings through `deps.publisher`; live subscribers are served `deps.live`; the
  // broker runs on `deps.io`.
  explicit MQTTBROKER(const CollectorDeps& deps = {}, Tunables tunables = {}) : deps_(deps), tun_(tunables) {}
  ~MQTTBROKER() override;

  base::Status UpdateConfig(const std::string& id, const std::string& json) override;
  base::Status ValidateConfig(const std::string& json) override;
  // Reads the JSON over this object and checks that no two switched-on listeners share an address.
  base::Status VerifyConfig(const std::string& id, const std::string& json);
  Result<std::string> GetTarget(const std::string& tgt_id) override;
  Result<std::vector<std::string>> ListTargets() override;

  // The broker of the latest start (tests).
  std::shared_ptr<Broker> CurrentBroker();
  std::optional<Config> Options();

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<MQTTBROKER>(deps_, tun_); }
  void ResetController() override;
  base::Status StartController() override;
  base::Status StopController() override;
  void BindController(platform::json::Binder& b) override;
  void WriteController(platform::json::Writer& w) const override;

 private:
  Result<std::string> targetJSON(const sessions::Session& s) const;

  const CollectorDeps deps_;
  const Tunables tun_;
  std::optional<Config> options_;                 // absent until a configuration with options is read
  std::string cert_dir_;
  std::shared_ptr<Broker> b_;
};

// The maker of type 8 for NewCollector.
CollectorPtr New(const CollectorDeps& deps);

// The description of its type for the server's type list (typelist.h).
TypeDescription Description();

}  // namespace vaxo::datacollectors::mqttbroker
