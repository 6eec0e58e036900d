/*
 * Ties the life of an MQTT broker to a stored configuration. The JSON is bound into options_, an
 * update works out cert_dir_ from the id, and a start settles the certificate files, builds a new
 * broker from the options and keeps it in b_. UpdateConfig does not touch b_, so changed options
 * reach a broker only through StartController. A stop leaves b_ in place, which lets GetTarget go
 * on answering from its sessions. Public methods here take mu_ around this state, while the
 * controller hooks take no lock of their own.
 */
#include "datacollectors/mqttBroker/mqttbroker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace json = platform::json;

namespace {

const Error ErrGetTarget = Error::Sentinel("Getting target information failed");
const Error ErrInvalidCerts("Error starting datacollector - Invalid certificates");
const Error ErrDuplicate("Error in configuration - Duplicate addresses used");

// Whether something accepts a TCP connection at host:port within 100 ms.
bool Answers(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve counts as no answer. Once this call succeeds the address list is
  // ours, so later paths must all reach freeaddrinfo.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  // Non-blocking, because a blocking connect to a silent host could hold the caller far longer
  // than the 100 ms that poll allows.
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int r = connect(fd, res->ai_addr, res->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) == 1) {
        // Being writable only means the attempt has ended; SO_ERROR tells a connection (0) from a
        // refusal.
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// One listener's settings, with host and port as references into the Config it came from, so it
// must not outlive that Config.
struct Listener {
  bool on;
  const std::string& host;
  const std::string& port;
};

std::vector<Listener> Listeners(const Config& c) {
  return {{c.IsHost, c.Host, c.Port},
          {c.IsTls, c.TlsHost, c.TlsPort},
          {c.IsWS, c.WsHost, c.WsPort},
          {c.IsWSTls, c.WsTlsHost, c.WsTlsPort}};
}

}  // namespace

// The collector may go away while its broker runs, so the broker is stopped here; a destructor has
// nobody to report the status to.
MQTTBROKER::~MQTTBROKER() {
  if (b_) (void)b_->Stop();
}

// Clears only what a configuration brought in. The broker in b_ stays, as do its sessions.
void MQTTBROKER::ResetController() {
  options_.reset();
  cert_dir_.clear();
}

void MQTTBROKER::BindController(json::Binder& c) {
  c.Field("dcName", &dc_name_);
  c.Object("options", [&](json::Binder& o) {
    // Created only when absent, since a second emplace would wipe values that are already there.
    if (!options_) options_.emplace();
    Config& x = *options_;
    o.Field("username", &x.Username)
        .Field("password", &x.Password)
        .Field("workerNum", &x.Worker)
        .Field("isHost", &x.IsHost)
        .Field("host", &x.Host)
        .Field("port", &x.Port)
        .Field("isTls", &x.IsTls)
        .Field("tlsHost", &x.TlsHost)
        .Field("tlsPort", &x.TlsPort)
        .Field("isWS", &x.IsWS)
        .Field("wsPort", &x.WsPort)
        .Field("wsHost", &x.WsHost)
        .Field("wsTlsHost", &x.WsTlsHost)
        .Field("wsTlsPort", &x.WsTlsPort)
        .Field("isWSTls", &x.IsWSTls)
        .Object("tlsInfo", [&](json::Binder& t) {
          // The value bound from "certPath" lasts only until the next start, which puts cert_dir_
          // in its place.
          t.Field("verify", &x.TlsInfo.Verify)
              .Field("caFile", &x.TlsInfo.CaFile)
              .Field("certFile", &x.TlsInfo.CertFile)
              .Field("keyFile", &x.TlsInfo.KeyFile)
              .Field("certPath", &x.TlsInfo.CertDir);
        })
        .Field("timeStampKey", &x.TSKey);
  });
}

void MQTTBROKER::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_);
  if (options_) {
    const Config& x = *options_;
    w.Key("options").BeginObject();
    // Without a user name, for instance, the output has no "username" key at all, whereas the
    // listener flags are written even when false.
    auto text = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) w.Member(key, v);
    };
    text("username", x.Username);
    text("password", x.Password);
    if (x.Worker != 0) w.Member("workerNum", x.Worker);
    w.Member("isHost", x.IsHost);
    text("host", x.Host);
    text("port", x.Port);
    w.Member("isTls", x.IsTls);
    text("tlsHost", x.TlsHost);
    text("tlsPort", x.TlsPort);
    w.Member("isWS", x.IsWS);
    text("wsPort", x.WsPort);
    text("wsHost", x.WsHost);
    text("wsTlsHost", x.WsTlsHost);
    text("wsTlsPort", x.WsTlsPort);
    w.Member("isWSTls", x.IsWSTls);
    // Unlike the texts around it, this object is written whole, empty file names included.
    w.Key("tlsInfo")
        .BeginObject()
        .Member("verify", x.TlsInfo.Verify)
        .Member("caFile", x.TlsInfo.CaFile)
        .Member("certFile", x.TlsInfo.CertFile)
        .Member("keyFile", x.TlsInfo.KeyFile)
        .Member("certPath", x.TlsInfo.CertDir)
        .EndObject();
    text("timeStampKey", x.TSKey);
    w.EndObject();
  }
  w.EndObject();
}

base::Status MQTTBROKER::UpdateConfig(const std::string& id, const std::string& text) {
  // The old file names must be copied before the base class reads the new JSON over options_;
  // afterwards nobody could tell which files were replaced.
  std::array<std::string, 3> before;  // CA, certificate, key
  {
    // The inner block releases the shared lock early, because this same thread takes mu_
    // exclusively further down and would otherwise block on itself.
    std::shared_lock lock(mu_);
    if (options_) before = {options_->TlsInfo.CaFile, options_->TlsInfo.CertFile, options_->TlsInfo.KeyFile};
  }
  SetID(id);
  rlog::Trace(5, "dapi.UpdateConfig", "Updating datacollector {}", id);
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) {
    rlog::Trace(5, "dapi.UpdateConfig", "Error in updating datacollector {}", st.error().Text());
    return st;
  }
  std::unique_lock lock(mu_);
  if (is_enabled_ && options_) {
    // A port in use leads only to a warning; the update still succeeds.
    for (const auto& l : Listeners(*options_)) {
      if (!l.on) continue;
      std::string host = l.host == "Any" ? "0.0.0.0" : l.host;
      if (Answers(host.empty() ? "0.0.0.0" : host, l.port)) {
        rlog::Warning("mqttbroker.UpdateConfig",
                      "Error in loading configuration for the datacollector {}, Port {} already in use", name_, l.port);
      }
    }
  }
  // Needs id_, so it comes after the id is set. With AppDir "/srv/app" and id "bid" it gives
  // "/srv/app/certificates/datacollectors/mqttBroker/bid", the folder used by the clean-up below
  // and by the next start.
  cert_dir_ = (std::filesystem::path(flags::Get().AppDir) / "certificates" / "datacollectors" / "mqttBroker" / id_).string();
  if (options_) {
    // Replaced certificate files go; only by their last element, so a stored name never reaches outside
    // the folder.
    const std::array<std::string, 3> now = {options_->TlsInfo.CaFile, options_->TlsInfo.CertFile,
                                            options_->TlsInfo.KeyFile};
    // Going from {"ca.pem", "a.crt", "a.key"} to {"ca.pem", "b.crt", "b.key"} skips slot 0, where
    // the name is unchanged, and removes a.crt and a.key. A slot that was empty before has nothing
    // to remove.
    for (size_t i = 0; i < now.size(); ++i) {
      std::string old = CertName(before[i]);
      if (before[i].empty() || now[i] == before[i] || old.empty()) continue;
      // With an error code instead of an exception, a file that is already gone does not fail the
      // update.
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(cert_dir_) / old, ec);
    }
    // VaxoAuth trims what a client offers, so a stored name with outer blanks could never match;
    // the stored values are trimmed to the same form.
    options_->Username = std::string(platform::text::ASCIITrimSpace(options_->Username));
    options_->Password = std::string(platform::text::ASCIITrimSpace(options_->Password));
  }
  rlog::Trace(5, "dapi.UpdateConfig", "Updating datacollector successful");
  return base::Ok();
}

// Replaces this object's configuration even when the check then fails, which is why ValidateConfig
// runs it on a throwaway collector.
base::Status MQTTBROKER::VerifyConfig(const std::string& id, const std::string& text) {
  if (auto st = CollectorBase::UpdateConfig(id, text); !st) return st;
  std::unique_lock lock(mu_);
  if (options_) {
    std::map<std::string, std::string> seen;  // port -> host
    bool first = true;
    for (const auto& l : Listeners(*options_)) {
      // A listener that is off opens no port, so it may repeat an address.
      if (!l.on) continue;
      if (!first) {
        auto it = seen.find(l.port);
        bool dup = it != seen.end() && (l.host == "Any" || it->second == l.host || it->second == "Any");
        if (dup) return std::unexpected(ErrDuplicate);
      }
      first = false;
      seen[l.port] = l.host;
    }
  }
  rlog::Trace(5, "dapi.UpdateConfig", "Updating datacollector successful");
  return base::Ok();
}

base::Status MQTTBROKER::ValidateConfig(const std::string& text) {
  // A new collector with the same dependencies reads the text, so checking a configuration leaves
  // this one's options and broker alone.
  auto fresh = std::make_shared<MQTTBROKER>(deps_, tun_);
  fresh->Init(GetType());
  return fresh->VerifyConfig(fresh->GetID(), text);
}

base::Status MQTTBROKER::StartController() {
  rlog::Trace(7, "dapi.Start", "Called function for data api config");
  rlog::Trace(5, "dapi.Start", "Starting datacollector");
  if (options_) {
    // Folder and certificate files must be settled before NewBroker, which is handed the options
    // as they stand at that moment.
    options_->TlsInfo.CertDir = cert_dir_;
    // The certificate files the broker loads, shown in the configuration from now on.
    if (options_->IsTls || options_->IsWSTls) ChooseCertFiles(options_->TlsInfo);
  }
  // The new broker is built before the old one is stopped, so a failed build leaves b_ as it was.
  // The old one must still stop before the new one starts, as both may want the same ports.
  auto b = NewBroker(options_, deps_.live, deps_.publisher, tun_, deps_.io);
  if (!b) {
    rlog::Trace(5, "dapi.Start", "Error in starting datacollector {}", b.error().Text());
    // Whatever made the build fail, the caller gets this one error; the actual text goes only to
    // the trace.
    return std::unexpected(ErrInvalidCerts);
  }
  if (b_) (void)b_->Stop();  // the earlier broker's threads end; its store goes with it
  b_ = std::move(*b);
  b_->Start();
  rlog::Trace(6, "dapi.Start", "Datacollector started successfully");
  return base::Ok();
}

// Without a broker there is nothing to stop and the call succeeds. A failed stop is passed on to
// the caller.
base::Status MQTTBROKER::StopController() {
  rlog::Trace(5, "dapi.Stop", "Stopping datacollector");
  if (b_) {
    if (auto st = b_->Stop(); !st) {
      rlog::Trace(6, "dapi.Stop", "Error in stopping controller {}", st.error().Text());
      return st;
    }
  }
  rlog::Trace(6, "dapi.Stop", "Datacollector stopped successfully");
  return base::Ok();
}

// Only "dcName" and "addr" vary. "addr" holds the session's ID, not a network address, and the
// other keys keep a fixed empty or null value.
Result<std::string> MQTTBROKER::targetJSON(const sessions::Session& s) const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject()
      .Member("id", "")
      .Member("name", "")
      .Member("dcName", dc_name_)
      .Member("addr", s.ID())
      .Member("port", "")
      .Key("Features")
      .Null()
      .EndObject();
  if (!w.Finish()) return std::unexpected(ErrGetTarget);
  return out;
}

Result<std::string> MQTTBROKER::GetTarget(const std::string& tgt_id) {
  std::shared_lock lock(mu_);
  rlog::Trace(7, "dapi.GetTarget", "Called function with id {}", tgt_id);
  // Before the first start there is no session store; the caller sees the same error as for an
  // unknown session.
  if (!b_) return std::unexpected(ErrGetTarget);
  auto s = b_->SessionManager().Get(tgt_id);
  if (!s) {
    rlog::Trace(7, "dapi.GetTarget", "Error in getting session from controller, {}", s.error().Text());
    return std::unexpected(ErrGetTarget);
  }
  return targetJSON(**s);
}

Result<std::vector<std::string>> MQTTBROKER::ListTargets() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // Checking state_ as well as b_ matters, because a stopped broker is still held and its old
  // sessions would be listed.
  if (!state_ || !b_) return out;
  for (const auto& s : b_->SessionManager().List()) {
    auto t = targetJSON(*s);
    // One session that cannot be written fails the whole list; no partial list is returned.
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// The caller shares ownership, so the broker it got stays alive even if a later start replaces b_.
std::shared_ptr<Broker> MQTTBROKER::CurrentBroker() {
  std::shared_lock lock(mu_);
  return b_;
}

// Returns a copy made under the lock, so later updates do not change what the caller holds.
std::optional<Config> MQTTBROKER::Options() {
  std::shared_lock lock(mu_);
  return options_;
}

CollectorPtr New(const CollectorDeps& deps) {
  // Only these two limits come from the server's settings; the other tunables keep their defaults.
  Tunables t;
  t.max_per_address = deps.limits.mqtt_per_address;
  t.max_awaiting_connect = deps.limits.mqtt_awaiting_connect;
  return std::make_shared<MQTTBROKER>(deps, t);
}

}  // namespace vaxo::datacollectors::mqttbroker
