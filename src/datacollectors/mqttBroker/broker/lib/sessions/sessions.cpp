/*
 * Implements the broker's in-memory session store and the name lookup that hands it out. A
 * provider registered by name is found by NewManager and wrapped in a Manager, whose New creates a
 * Session that then needs Init before its topic filters can be used. Provider and Session lock
 * separately: the map lock covers only finding or swapping pointers, and changes inside a session
 * take that session's own mutex.
 */
#include "datacollectors/mqttBroker/broker/lib/sessions/sessions.h"

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "datacollectors/mqttBroker/broker/lib/registry.h"

#include "platform/json/writer.h"

namespace vaxo::datacollectors::mqttbroker::sessions {

namespace {

const base::Error kNotInitialized("Session not yet initialized");

// Readers share the lock, while Close, Del and New take it exclusively. The map holds shared
// pointers, so a session already handed out stays valid for its holder after it is deleted,
// replaced or dropped by Close.
class MemProvider final : public SessionsProvider {
 public:
  base::Status Close() override {
    std::unique_lock l(mu_);
    // Only the map is emptied; the provider still works afterwards and counts 0 sessions.
    st_.clear();
    return base::Ok();
  }
  int Count() override {
    std::shared_lock l(mu_);
    return static_cast<int>(st_.size());
  }
  void Del(const std::string& key) override {
    std::unique_lock l(mu_);
    st_.erase(key);
  }
  base::Result<SessionPtr> Get(const std::string& key) override {
    std::shared_lock l(mu_);
    auto it = st_.find(key);
    if (it == st_.end()) return base::Fail(fmt::format("store/Get: No session found for key {}", key));
    return it->second;
  }
  std::vector<SessionPtr> List() override {
    std::shared_lock l(mu_);
    std::vector<SessionPtr> out;
    out.reserve(st_.size());
    for (const auto& [_, s] : st_) out.push_back(s);
    return out;
  }
  base::Result<SessionPtr> New(const std::string& key) override {
    auto s = std::make_shared<Session>(key);
    std::unique_lock l(mu_);
    // Assignment through operator[] overwrites an existing entry, where emplace would keep the old
    // session.
    st_[key] = s;
    return s;
  }
  // Nothing to write back: callers change the same Session object the map points to.
  base::Status Save(const std::string&) override { return base::Ok(); }

 private:
  std::shared_mutex mu_;
  std::map<std::string, SessionPtr> st_;
};

// The function-local static is built on first use, so callers need no start-up order, and C++
// makes that initialisation thread-safe.
ProviderRegistry<SessionsProvider>& Registry() {
  static ProviderRegistry<SessionsProvider> r;
  return r;
}

// 15 is a multiple of 3, so base64 gives 15 / 3 * 4 = 20 characters without "=" padding; only "+"
// and "/" need replacing.
std::string SessionID() {
  std::array<uint8_t, 15> b{};
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return {};
  std::string out;
  platform::json::AppendBase64(&out, b.data(), b.size());
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace

base::Status Session::Init(const Packet& connect) {
  std::lock_guard l(mu_);
  if (initted_) return base::Fail("Session already initialized");
  cmsg_ = connect;
  will_.reset();
  if (connect.WillFlag()) {
    // The will is stored as a ready PUBLISH. It is const and shared, so a caller of Will can keep
    // reading it after the lock is released.
    will_ = std::make_shared<const Packet>(Packet{.type = platform::mqtt::Type::Publish,
                                                  .qos = connect.WillQoS(),
                                                  .retain = connect.WillRetain(),
                                                  .topic = connect.will_topic,
                                                  .payload = connect.will_message});
  }
  topics_.clear();
  id_ = connect.client_id;
  initted_ = true;
  return base::Ok();
}

// Replaces only the stored CONNECT. ID, WillFlag and CleanSession answer from the new one at once,
// while Will still returns the packet Init built.
base::Status Session::Update(const Packet& connect) {
  std::lock_guard l(mu_);
  cmsg_ = connect;
  return base::Ok();
}

base::Status Session::RetainMessage(const Packet& publish) {
  std::lock_guard l(mu_);
  retained_ = std::make_shared<const Packet>(publish);
  return base::Ok();
}

base::Status Session::AddTopic(const std::string& filter, uint8_t qos) {
  std::lock_guard l(mu_);
  if (!initted_) return std::unexpected(kNotInitialized);
  // Adding a filter again overwrites its QoS, so each filter has one entry.
  topics_[filter] = qos;
  return base::Ok();
}

base::Status Session::RemoveTopic(const std::string& filter) {
  std::lock_guard l(mu_);
  if (!initted_) return std::unexpected(kNotInitialized);
  topics_.erase(filter);
  return base::Ok();
}

base::Result<std::vector<std::pair<std::string, uint8_t>>> Session::Topics() const {
  std::lock_guard l(mu_);
  if (!initted_) return std::unexpected(kNotInitialized);
  return std::vector<std::pair<std::string, uint8_t>>(topics_.begin(), topics_.end());
}

std::string Session::ID() const {
  std::lock_guard l(mu_);
  return cmsg_.client_id;
}

bool Session::WillFlag() const {
  std::lock_guard l(mu_);
  return cmsg_.WillFlag();
}

// Changes the flag in the stored CONNECT only; the packet returned by Will stays.
void Session::SetWillFlag(bool on) {
  std::lock_guard l(mu_);
  cmsg_.SetFlag(platform::mqtt::kFlagWill, on);
}

bool Session::CleanSession() const {
  std::lock_guard l(mu_);
  return cmsg_.CleanSession();
}

std::shared_ptr<const Packet> Session::Will() const {
  std::lock_guard l(mu_);
  return will_;
}

std::shared_ptr<SessionsProvider> NewMemProvider() { return std::make_shared<MemProvider>(); }

base::Result<SessionPtr> Manager::New(std::string key) {
  if (key.empty()) key = SessionID();
  return p_->New(key);
}

void Register(const std::string& name, std::shared_ptr<SessionsProvider> p) { Registry().Register(name, std::move(p)); }

void Unregister(const std::string& name) { Registry().Unregister(name); }

base::Result<Manager> NewManager(const std::string& name) {
  auto p = Registry().Find(name);
  if (!p) return std::unexpected(p.error());
  // The Manager shares ownership of the provider, so it keeps working after the name is
  // unregistered.
  return Manager(std::move(*p));
}

}  // namespace vaxo::datacollectors::mqttbroker::sessions
