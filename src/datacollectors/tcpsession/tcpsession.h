// What the raw TCP collectors (types 1 and 2, datacollectors/tcp) and the TCP CSV collector (type 6,
// datacollectors/tcpcsv) share in handling their sessions: the session table, a session's time limits
// and TLS files with their JSON form, the options members that open both options records, the
// listening socket of a server, and the target answers built from the table.
//
// Thread safety: a Table may be used from any thread; the rest are plain values and functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/net/tcp.h"

namespace vaxo::datacollectors::tcpsession {

namespace base = platform::base;

inline constexpr std::string_view kErrCertKey = "Cert and Key must be provided if TLS is enabled";
inline constexpr std::string_view kErrGetTarget = "Getting target information failed";
// The reason a listener's loop gives after Close.
inline constexpr std::string_view kClosedConn = "use of closed network connection";

// A session's time limits, in seconds (JSON "timeouts").
struct Timeouts {
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t ConnTimeout = 0;
};

// A session's TLS files (JSON "tlsConfig").
struct TLSConfig {
  std::string Cert;
  std::string Key;
  bool Insecure = false;
};

// The "timeouts" and "tlsConfig" objects of a session: read (present members only) and written whole.
void BindTimeouts(platform::json::Binder& t, Timeouts& x);
void WriteTimeouts(platform::json::Writer& w, const Timeouts& x);
void BindTLSConfig(platform::json::Binder& t, TLSConfig& x);
void WriteTLSConfig(platform::json::Writer& w, const TLSConfig& x);

// The members both options records begin with, in their order: "addr", "port", "tls", "cert", "key",
// "insecure", "readTimeout", "writeTimeout". Read present ones only; written into an open object.
template <class Options>
void BindEndpoint(platform::json::Binder& o, Options& x) {
  o.Field("addr", &x.Addr)
      .Field("port", &x.Port)
      .Field("tls", &x.TLS)
      .Field("cert", &x.Cert)
      .Field("key", &x.Key)
      .Field("insecure", &x.Insecure)
      .Field("readTimeout", &x.ReadTimeout)
      .Field("writeTimeout", &x.WriteTimeout);
}
template <class Options>
void WriteEndpoint(platform::json::Writer& w, const Options& x) {
  w.Member("addr", x.Addr)
      .Member("port", x.Port)
      .Member("tls", x.TLS)
      .Member("cert", x.Cert)
      .Member("key", x.Key)
      .Member("insecure", x.Insecure)
      .Member("readTimeout", x.ReadTimeout)
      .Member("writeTimeout", x.WriteTimeout);
}

// The listening socket of a server collector and the address it is bound to.
struct Listening {
  std::unique_ptr<platform::net::Listener> listener;
  std::string addr;  // "127.0.0.1:9000"; empty while not listening

  // Listens on the options' address ("Any" is every IPv4 address), with TLS when the options ask for it,
  // on the shared I/O pool. Errors: "Server address not present", kErrCertKey (TLS without both
  // files), or the listener's own.
  template <class Options>
  base::Status Listen(const Options& o, platform::net::Listener::AcceptFn accept,
                      platform::net::Listener::EndFn end, platform::net::Listener::RejectFn reject) {
    return listen(o.Addr, o.Port, o.TLS, o.Cert, o.Key, o.Insecure, std::move(accept), std::move(end),
                  std::move(reject));
  }
  // Closes the socket (the connections it accepted stay open).
  void Close();

 private:
  base::Status listen(const std::string& addr, const std::string& port, bool tls, const std::string& cert,
                      const std::string& key, bool insecure, platform::net::Listener::AcceptFn accept,
                      platform::net::Listener::EndFn end, platform::net::Listener::RejectFn reject);
};

// Hands each accepted connection to `on_accept` of the owner while the owner lives; closes it otherwise.
template <class Owner>
platform::net::Listener::AcceptFn AcceptTo(std::weak_ptr<Owner> weak,
                                           void (Owner::*on_accept)(std::shared_ptr<platform::net::Conn>)) {
  return [weak = std::move(weak), on_accept](std::shared_ptr<platform::net::Conn> c) {
    if (auto self = weak.lock()) {
      ((*self).*on_accept)(std::move(c));
    } else {
      c->Close();
    }
  };
}

// The sessions of one collector by id, under a reader-writer lock. S has a member `id`.
template <class S>
class Table {
 public:
  using Ptr = std::shared_ptr<S>;

  // Every session, in id order.
  std::vector<Ptr> Snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<Ptr> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
  }
  // The session `id`, or null.
  Ptr Find(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
  }
  // Stores `s` under its id, replacing any.
  void Put(Ptr s) {
    std::unique_lock lock(mu_);
    sessions_[s->id] = std::move(s);
  }
  // Stores `s` unless the table already holds `max` sessions; whether it was stored.
  bool PutIfRoom(Ptr s, size_t max) {
    std::unique_lock lock(mu_);
    if (sessions_.size() >= max) return false;
    sessions_[s->id] = std::move(s);
    return true;
  }
  // Removes the session `id` and returns it (null when none).
  Ptr Take(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    Ptr s = std::move(it->second);
    sessions_.erase(it);
    return s;
  }
  // Removes each of the sessions `ids` for which `gone` still holds, under one hold of the lock.
  template <class Pred>
  void EraseIf(const std::vector<std::string>& ids, Pred gone) {
    std::unique_lock lock(mu_);
    for (const auto& id : ids) {
      auto it = sessions_.find(id);
      if (it != sessions_.end() && gone(*it->second)) sessions_.erase(it);
    }
  }
  void Clear() {
    std::unique_lock lock(mu_);
    sessions_.clear();
  }
  // Runs `fn` on the map under the exclusive lock (loading many at once).
  template <class F>
  void Edit(F fn) {
    std::unique_lock lock(mu_);
    fn(sessions_);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Ptr> sessions_;
};

// The targets' answers: the JSON text `write` makes of a session, or kErrGetTarget when there is no
// such session or it cannot be written; the texts of every session, or kErrGetTarget at the first that
// cannot be written.
using SessionWriter = std::function<void(platform::json::Writer&)>;
base::Result<std::string> TargetJSON(const SessionWriter& write);
template <class S, class W>
base::Result<std::string> GetTarget(const Table<S>& t, const std::string& id, W write) {
  auto s = t.Find(id);
  if (!s) return base::Fail(std::string(kErrGetTarget));
  return TargetJSON([&](platform::json::Writer& w) { write(w, *s); });
}
template <class S, class W>
base::Result<std::vector<std::string>> ListTargets(const Table<S>& t, W write) {
  std::vector<std::string> out;
  for (const auto& s : t.Snapshot()) {
    auto one = TargetJSON([&](platform::json::Writer& w) { write(w, *s); });
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace vaxo::datacollectors::tcpsession
