/*
 * Keeps the LAN advertisement and the discovery listener in step with the settings and the
 * machine's addresses. Every start goes through initialize, whether it comes from a caller, from
 * the watch task after an address change or from the task started by onNetworkError. It stops both
 * services, pauses if something ran, reads the settings, starts what they ask for and records the
 * addresses as the baseline for the watch. Flags, port, instance name and baseline are shared
 * under mu_, and the epoch counter lets a start find out that a Stop overtook it.
 */
#include "mdns/mdns.h"

#include <fmt/format.h>

#include <algorithm>

#include "rlog/rlog.h"

namespace vaxo::mdns {

using platform::base::Duration;
using platform::base::Result;

namespace {

constexpr std::string_view kSection = "mdns";

// A list as %v shows it: "[a b c]".
std::string ListText(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Takes off one dot at most, so "local." becomes "local"; empty text stays empty.
std::string WithoutFinalDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

NetworkHardware getNetworkHardware() {
  NetworkHardware hw;
  auto interfaces = platform::net::Interfaces();
  // A failed listing gives the same empty result as a machine without a usable interface, so
  // callers cannot tell the two apart.
  if (!interfaces) return hw;
  for (auto& itf : *interfaces) {
    if (!itf.up || !itf.multicast || itf.ipv4.empty()) continue;
    // The addresses are copied out before the next statement moves the interface away.
    for (const auto& ip : itf.ipv4) hw.ips.push_back(ip.String());
    hw.interfaces.push_back(std::move(itf));
  }
  return hw;
}

bool hasIPsChanged(const std::vector<std::string>& old_ips, const std::vector<std::string>& new_ips) {
  if (old_ips.size() != new_ips.size()) return true;
  auto a = old_ips, b = new_ips;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a != b;
}

Beacon::Beacon(Options options)
    : settings_(options.settings != nullptr ? *options.settings : configs::Default()),
      clock_(options.clock != nullptr ? *options.clock : platform::chan::SystemClock()),
      service_(options.service != nullptr ? *options.service : lib::mdns::Service::Default()),
      listener_(options.listener != nullptr ? *options.listener : lib::discovery::Listener::Default()) {}

Beacon::~Beacon() {
  Stop();
  // The callback captures this, and the service outlives the Beacon, so it must not keep the
  // callback.
  service_.SetErrorCallback(nullptr);
}

Beacon& Beacon::Default() {
  // The stop sequence stops its tasks; whatever still runs at exit stops with it (the destructor).
  static Beacon beacon;
  return beacon;
}

Result<std::string> Beacon::Initialize(int web_port) { return initialize(web_port); }

// Runs in two stretches under run_mu_, one to stop and one to start, with the pause and the
// settings reads between them and no lock held there. A Stop can therefore come in between, which
// is why the epoch is compared again at the start of each stretch.
std::string Beacon::initialize(int web_port) {
  uint64_t epoch = 0;
  std::stop_token cancelled;
  {
    std::lock_guard lock(mu_);
    if (initializing_) return "";
    initializing_ = true;
    // The epoch and the token are taken under one lock, so both belong to the same side of a Stop.
    epoch = epoch_;
    cancelled = cancel_.get_token();
  }
  // Clears the flag on every return path. It is declared outside the lock scopes below, so their
  // locks on mu_ are released before this destructor takes mu_ again.
  struct Done {
    Beacon* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->initializing_ = false;
    }
  } done{this};

  bool restarting = false;
  {
    // Stop what runs; the watch goes on. The state lock is not held while the services stop (the goodbye
    // takes a moment), so the status can be read meanwhile.
    std::lock_guard run(run_mu_);
    bool was_running = false;
    {
      std::lock_guard lock(mu_);
      if (epoch != epoch_) return "";
      was_running = mdns_running_ || discovery_running_;
      mdns_running_ = false;
      discovery_running_ = false;
    }
    service_.Stop();
    listener_.Stop();
    if (was_running) rlog::Info("mdns.Initialize", "mDNS and Discovery services stopped");
    restarting = was_running;
  }
  // The pause lets the network forget the services just stopped; a first start has nothing to wait for,
  // and the start sequence does not wait for nothing.
  if (restarting && !clock_.SleepFor(kRestartPause, cancelled)) return "";

  {
    // The requested state is reset before "Enabled" is read, so a disabled start leaves Announced
    // with both services off, while the port is already the new one.
    std::lock_guard lock(mu_);
    web_port_ = web_port;
    mdns_on_ = false;
    discovery_on_ = false;
    discovery_port_ = 0;
  }
  if (!settings_.GetBoolWithErr(kSection, "Enabled").value_or(true)) return "";
  const std::string instance = settings_.GetStringWithErr(kSection, "HostName").value_or("trvaxo");
  std::string domain = settings_.GetStringWithErr(kSection, "Domain").value_or("local.");
  const bool discovery_on = settings_.GetBoolWithErr(kSection, "UDPDiscoveryEnabled").value_or(false);
  // Kept at 64 bits until the clamp below: 4294976421 becomes 65536 there, whereas narrowing it
  // directly to 32 bits would give 9125, a valid port.
  int64_t discovery_port = settings_.GetIntWithErr(kSection, "UDPDiscoveryPort").value_or(0);
  if (discovery_on && discovery_port == 0) discovery_port = kDefaultDiscoveryPort;
  // A port beyond the int range cannot be bound: let the listener refuse it by its number.
  const int listen_port = static_cast<int>(std::clamp<int64_t>(discovery_port, -1, 65536));
  // "lan" becomes "lan." here for the log line, and the returned name drops the dot again:
  // "Plant7.lan". The service is not given the domain.
  if (domain.empty() || domain.back() != '.') domain += '.';
  {
    std::lock_guard lock(mu_);
    instance_ = instance;
    mdns_on_ = true;
    discovery_on_ = discovery_on;
    discovery_port_ = discovery_on ? listen_port : 0;
  }

  std::string address_name;
  {
    std::lock_guard run(run_mu_);
    {
      std::lock_guard lock(mu_);
      // run_mu_ stays held from this check until the running flags are set. A Stop thus either
      // came earlier and is seen here, or waits and then stops what was started.
      if (epoch != epoch_) return "";
    }
    bool mdns_ok = false;
    // A failure here ends neither the start of discovery nor that of the watch, so a later address
    // change tries mDNS again.
    if (auto st = service_.Start(instance, web_port); !st) {
      rlog::Warning("mdns.Initialize", "Failed to start mDNS service: {}, VAXO will be accessible via IP address",
                    st.error().Text());
    } else {
      mdns_ok = true;
      address_name = instance + "." + WithoutFinalDot(domain);
    }
    bool discovery_ok = false;
    if (discovery_on) {
      if (auto st = listener_.StartListener(instance, web_port, listen_port); !st) {
        rlog::Warning("mdns.Initialize", "Failed to start Discovery service: {}", st.error().Text());
      } else {
        discovery_ok = true;
      }
    }
    service_.SetErrorCallback([this] { onNetworkError(); });
    std::lock_guard lock(mu_);
    mdns_running_ = mdns_ok;
    discovery_running_ = discovery_ok;
    // When the watch itself or heal has called, the watch is normally still running and is kept,
    // so that there is no second one.
    if (watch_.Finished()) {
      watch_ = platform::chan::Task::Start("mdns-watch", [this](std::stop_token stop) { watchInterfaces(std::move(stop)); });
    }
  }

  // Recorded even when mDNS failed to start: with the LAN interface down the baseline can be
  // empty, and the first address to appear then counts as a change.
  auto baseline = getNetworkHardware().ips;
  {
    std::lock_guard lock(mu_);
    baseline_ = std::move(baseline);
  }
  rlog::Info("mdns.Initialize", "mDNS Service: Advertising {}._http._tcp.{} on port {}", instance, domain, web_port);
  if (!address_name.empty()) {
    rlog::Info("mdns.Initialize", "mDNS service active: Reach VAXO at http://{}:{}", address_name, web_port);
  }
  return address_name;
}

void Beacon::Stop() {
  platform::chan::Task watch;
  platform::chan::Task heal;
  {
    std::lock_guard run(run_mu_);
    std::lock_guard lock(mu_);
    ++epoch_;
    // Ends the restart pause of an initialize in progress, including one run by the heal task,
    // which ignores its own stop token. A stop source cannot be reset, so the next start gets a
    // fresh one.
    cancel_.request_stop();
    cancel_ = std::stop_source();
    service_.Stop();
    listener_.Stop();
    mdns_running_ = false;
    discovery_running_ = false;
    mdns_on_ = false;
    discovery_on_ = false;
    discovery_port_ = 0;
    rlog::Info("mdns.Stop", "mDNS and Discovery services stopped");
    watch_.RequestStop();
    watch = std::move(watch_);
    // Taken only after service_.Stop, which waits for the reader task: that task may be in
    // onNetworkError, waiting for this very lock.
    std::lock_guard heal_lock(heal_mu_);
    heal = std::move(heal_);
  }
  // Leaving this scope waits for the watch and a re-initialisation, which need the locks released above.
}

void Beacon::watchInterfaces(std::stop_token stop) {
  // Ticks keep to a fixed grid. Started at 0 s, the watch first wakes at 30 s; if a
  // re-initialisation then lasts until 95 s, the next tick is at 120 s.
  Duration next = clock_.Steady() + kWatchInterval;
  while (clock_.WaitUntil(next, stop)) {
    next = next + kWatchInterval;
    auto current = getNetworkHardware().ips;
    std::vector<std::string> old;
    int port = 0;
    {
      // Copies are taken so that mu_ is free again before initialize, which locks it itself.
      std::lock_guard lock(mu_);
      old = baseline_;
      port = web_port_;
    }
    if (hasIPsChanged(old, current)) {
      rlog::Info("mdns.watchInterfaces", "Network change detected (IPs: {} -> {}). Re-initializing mDNS...",
                 ListText(old), ListText(current));
      // Runs on the watch task, so the restart pause holds up the watch too. If another start is
      // under way, this returns at once.
      if (port > 0) initialize(port);
    }
    // A re-initialisation that took longer than a period does not make the watch run again at once.
    while (next <= clock_.Steady()) next = next + kWatchInterval;
  }
}

// Called from the responder's reader task, which Stop waits for while holding the locks: take none of them
// here, only start the task that re-initialises.
void Beacon::onNetworkError() {
  std::lock_guard lock(heal_mu_);
  if (!heal_.Finished()) return;  // a re-initialisation is under way already
  heal_ = platform::chan::Task::Start("mdns-heal", [this](std::stop_token) { heal(); });
}

// Runs on a task of its own because initialize stops the service, and that stop waits for the
// reader task that reported the error.
void Beacon::heal() {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    port = web_port_;
  }
  if (port <= 0) return;
  rlog::Warning("mdns.heal", "Fatal mDNS socket error detected. Triggering self-healing re-init...");
  initialize(port);
}

// Enabled is read from the settings at this moment, while Running reflects the last start or stop.
// After a Stop with the settings still on, the row therefore reads "Critical" and "Service failed
// to start".
types::ServiceStatus Beacon::GetStatus() {
  std::lock_guard lock(mu_);
  types::ServiceStatus s;
  const bool mdns_enabled = settings_.GetBoolWithErr(kSection, "Enabled").value_or(false);
  const bool discovery_enabled = settings_.GetBoolWithErr(kSection, "UDPDiscoveryEnabled").value_or(false);
  s.Name = "mDNS Beacon";
  s.Enabled = mdns_enabled || discovery_enabled;
  // One running service is enough for "Healthy"; the details tell which of the two it is.
  s.Running = mdns_running_ || discovery_running_;
  s.Health = (!s.Running && s.Enabled) ? "Critical" : "Healthy";
  if (s.Running) {
    std::string domain = settings_.GetStringWithErr(kSection, "Domain").value_or("");
    if (domain.empty()) domain = "local.";
    s.Info = fmt::format("http://{}.{}:{}", instance_, WithoutFinalDot(domain), web_port_);
  } else if (s.Enabled) {
    s.Info = "Service failed to start";
  } else {
    s.Info = "Disabled";
  }
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  s.Details = {{"mDNS Enabled", text(mdns_enabled)},
               {"mDNS Running", text(mdns_running_)},
               {"UDP Discovery Enabled", text(discovery_enabled)},
               {"UDP Discovery Running", text(discovery_running_)},
               {"Instance Name", instance_}};
  return s;
}

// Copies all fields under one lock, so they belong together. After Stop the instance name and the
// web port still hold their last values.
Announcement Beacon::Announced() {
  std::lock_guard lock(mu_);
  return Announcement{.mdns_on = mdns_on_,
                      .mdns_running = mdns_running_,
                      .instance = instance_,
                      .web_port = web_port_,
                      .discovery_on = discovery_on_,
                      .discovery_running = discovery_running_,
                      .discovery_port = discovery_port_};
}

Result<std::string> Initialize(int web_port) { return Beacon::Default().Initialize(web_port); }
void Stop() { Beacon::Default().Stop(); }
types::ServiceStatus GetStatus() { return Beacon::Default().GetStatus(); }
Announcement Announced() { return Beacon::Default().Announced(); }

}  // namespace vaxo::mdns
