// The MQTT broker's session store, in memory: one Session per client identifier with the client's latest
// CONNECT, its will and the topic filters it subscribed to (as sent, "$share/" prefix included) with
// their QoS. Nothing is queued for absent clients.
//
// The broker reaches the store through a Manager made from a provider registered under the broker's id.
//
// Thread safety: the store's map has a reader-writer lock, each session a lock of its own; no operation
// holds both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/mqtt/mqtt.h"

namespace vaxo::datacollectors::mqttbroker::sessions {

namespace base = platform::base;
using platform::mqtt::Packet;

class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}

  // "Session already initialized" the second time.
  base::Status Init(const Packet& connect);
  base::Status Update(const Packet& connect);
  base::Status RetainMessage(const Packet& publish);
  // "Session not yet initialized" before Init.
  base::Status AddTopic(const std::string& filter, uint8_t qos);
  base::Status RemoveTopic(const std::string& filter);
  // Every recorded filter with its QoS, sorted by filter.
  base::Result<std::vector<std::pair<std::string, uint8_t>>> Topics() const;
  // The client identifier of the latest CONNECT.
  std::string ID() const;
  bool WillFlag() const;
  void SetWillFlag(bool on);
  bool CleanSession() const;
  // The will built by Init (none when the CONNECT had no will).
  std::shared_ptr<const Packet> Will() const;
  // The key the session is stored under.
  const std::string& Key() const { return id_; }

 private:
  mutable std::mutex mu_;
  Packet cmsg_;
  std::shared_ptr<const Packet> will_;
  std::shared_ptr<const Packet> retained_;
  std::map<std::string, uint8_t> topics_;
  bool initted_ = false;
  std::string id_;
};

using SessionPtr = std::shared_ptr<Session>;

class SessionsProvider {
 public:
  virtual ~SessionsProvider() = default;
  virtual base::Status Close() = 0;
  virtual int Count() = 0;
  virtual void Del(const std::string& key) = 0;
  // "store/Get: No session found for key <key>" when there is none.
  virtual base::Result<SessionPtr> Get(const std::string& key) = 0;
  virtual std::vector<SessionPtr> List() = 0;
  // A new, not yet initialised session under the key, replacing any stored there.
  virtual base::Result<SessionPtr> New(const std::string& key) = 0;
  virtual base::Status Save(const std::string& key) = 0;
};

std::shared_ptr<SessionsProvider> NewMemProvider();

class Manager {
 public:
  explicit Manager(std::shared_ptr<SessionsProvider> p) : p_(std::move(p)) {}
  // An empty key is replaced by a generated one: 15 random bytes in URL-safe base64 (20 characters).
  base::Result<SessionPtr> New(std::string key);
  base::Result<SessionPtr> Get(const std::string& key) { return p_->Get(key); }
  void Del(const std::string& key) { p_->Del(key); }
  base::Status Save(const std::string& key) { return p_->Save(key); }
  std::vector<SessionPtr> List() { return p_->List(); }
  int Count() { return p_->Count(); }
  base::Status Close() { return p_->Close(); }

 private:
  std::shared_ptr<SessionsProvider> p_;
};

void Register(const std::string& name, std::shared_ptr<SessionsProvider> p);
void Unregister(const std::string& name);
// "session: unknown provider \"<name>\"" for a name not registered.
base::Result<Manager> NewManager(const std::string& name);

}  // namespace vaxo::datacollectors::mqttbroker::sessions
