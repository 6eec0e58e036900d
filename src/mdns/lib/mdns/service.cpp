/*
 * Advertises the web service on the local network and runs the responder for its host name. Start
 * collects the local addresses, registers the instance and starts two tasks: a reader that puts
 * datagrams on a queue and a worker that answers them through the same socket. Stopping ends both
 * tasks, sends the goodbye while the socket is still open, and shuts the registration down last.
 * The goodbye is built from the name and addresses that Start saved, so these must last until it
 * has been sent.
 */
#include "mdns/lib/mdns/service.h"

#include <fmt/format.h>


#include "platform/net/interfaces.h"
#include "platform/text/ascii.h"
#include "rlog/rlog.h"

namespace vaxo::mdns::lib::mdns {

using platform::base::Duration;
using platform::base::Error;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Status;
using platform::net::IPv4;

namespace {

}  // namespace

std::vector<std::string> TxtEntries(std::string_view instance) {
  return {"product=Trellivox VAXO", fmt::format("instance={}", instance), "path=/"};
}

std::vector<IPv4> getLocalIPs() {
  std::vector<IPv4> out;
  auto interfaces = platform::net::Interfaces();
  if (!interfaces) return out;
  for (const auto& itf : *interfaces) {
    if (!itf.up || !itf.multicast) continue;
    for (const auto& ip : itf.ipv4) {
      if (!ip.IsLoopback()) out.push_back(ip);
    }
  }
  return out;
}

Service::Service(Options options)
    : clock_(options.clock != nullptr ? *options.clock : platform::chan::SystemClock()) {}

Service::~Service() { Stop(); }

Service& Service::Default() {
  static Service service;  // made before the beacon that uses it, so it goes after it
  return service;
}

Status Service::Start(std::string_view instance, int port) {
  std::lock_guard lock(mu_);
  // Stopping comes before the checks, so a second Start is a restart, and one that fails below
  // leaves nothing advertised.
  stopLocked();
  auto ips = getLocalIPs();
  if (ips.empty()) return Fail("mdns: no active, non-loopback IPv4 addresses found");
  std::string local = platform::text::ASCIILower(instance);
  auto host = Name::Parse(local + ".local.");
  if (!host) return Fail(Error::Wrap("mdns: failed to register service", host.error()));
  ServiceEntry entry{std::string(instance), "_http._tcp", "local.", port, TxtEntries(instance), *host};
  auto reg = Registration::Register(entry, clock_);
  if (!reg) return Fail(Error::Wrap("mdns: failed to register service", reg.error()));
  server_ = std::move(*reg);
  // Kept for sendGoodbye, which has to withdraw the same addresses the responder answers with.
  lastIPs_ = std::move(ips);
  localName_ = std::move(local);

  if (auto st = startHostnameResponder(*host, lastIPs_); !st) {
    rlog::Trace(4, "mdns.Start", "hostname responder failed — {}", st.error().Text());
  }
  rlog::Trace(5, "mdns.Start", "Advertising {}._http._tcp.local on port {}", std::string(instance), port);
  return Ok();
}

Status Service::startHostnameResponder(const Name& name, const std::vector<IPv4>& addresses) {
  auto sock = platform::net::UdpSocket::Open({.address = kGroup, .port = kPort, .reuse_address = true});
  if (!sock) return Fail(Error::Wrap("listen multicast", sock.error()));
  // The socket is still a local here, so a failure leaves dnsConn_ null and stopLocked finds no
  // responder to end.
  if (auto st = sock->JoinGroup(kGroup); !st) return Fail(Error::Wrap("listen multicast", st.error()));
  dnsConn_ = std::make_shared<platform::net::UdpSocket>(std::move(*sock));
  queue_ = std::make_shared<platform::chan::Chan<Packet>>(100);

  // The tasks hold shared pointers of their own and so never read dnsConn_ and queue_, which are
  // guarded by mu_.
  auto conn = dnsConn_;
  auto queue = queue_;
  // The reader uses `this` for the clock and the callback, so the Service must not go away before
  // the task has ended; the destructor ensures this through Stop.
  reader_ = platform::chan::Task::Start("mdns-reader", [this, conn, queue](std::stop_token stop) {
    ReaderHooks hooks;
    hooks.receive = [&](std::span<uint8_t> buf, Duration timeout) { return conn->Receive(buf, timeout); };
    hooks.stopped = [&] { return stop.stop_requested(); };
    hooks.sleep = [&](Duration d) { return clock_.SleepFor(d, stop); };
    hooks.offer = [&](Packet&& p) { return queue->TrySend(std::move(p)); };
    hooks.network_error = [this] {
      // The copy lets the callback run after callback_mu_ is released, so it may itself call
      // SetErrorCallback without locking that mutex twice.
      std::function<void()> callback;
      {
        std::lock_guard lock(callback_mu_);
        callback = OnNetworkError;
      }
      if (callback) callback();
    };
    runReader(hooks);
  });
  // The name and addresses are captured by value because the host name is a local of Start, which
  // returns while the worker runs on.
  worker_ = platform::chan::Task::Start("mdns-worker", [conn, queue, name, addresses](std::stop_token stop) {
    SendFn send = [&](std::span<const uint8_t> data, const platform::net::Endpoint& to) { (void)conn->SendTo(data, to); };
    while (auto packet = queue->Receive(stop)) processPacket(packet->data, packet->from, name, addresses, send);
  });
  return Ok();
}

void Service::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void Service::stopLocked() {
  if (dnsConn_) {
    // The stop requests come before the interrupt, so a reader that wakes with an error already
    // sees the stop and does not report a failing network. Both tasks are told to stop before
    // either is waited for.
    reader_.RequestStop();
    worker_.RequestStop();
    dnsConn_->Interrupt();
    queue_->Close();
    reader_ = platform::chan::Task();  // waits for the reader
    worker_ = platform::chan::Task();  // and the worker
    queue_.reset();
    // The worker has ended by now, so no answer with TTL 120 can follow the goodbye and put the
    // records back into caches.
    sendGoodbye();
    dnsConn_->Close();
    dnsConn_.reset();
    rlog::Trace(5, "mdns.Stop", "Hostname responder stopped");
  }
  if (server_) {
    server_->Shutdown();
    server_.reset();
    rlog::Trace(5, "mdns.Stop", "Service advertisement stopped");
  }
  // Cleared only at the end, because sendGoodbye sends nothing when the list is empty.
  lastIPs_.clear();
}

void Service::sendGoodbye() {
  if (!dnsConn_ || lastIPs_.empty()) return;
  auto name = Name::Parse(localName_ + ".local.");
  if (!name) return;
  // TTL 0 tells those who hold these address records that they are no longer valid. With no query
  // the message has ID 0 and no question.
  auto wire = Pack(buildAResponse(nullptr, *name, lastIPs_, 0));
  if (!wire) return;
  // A socket that cannot send can say no goodbye; the records then expire with their TTL.
  (void)dnsConn_->SendTo(*wire, {kGroup, kPort});
  // stopLocked closes the socket right after this pause. mu_ is held meanwhile, so other calls to
  // Start or Stop wait as well.
  clock_.SleepFor(Duration::Milliseconds(50));
}

// Takes callback_mu_ rather than mu_, so it need not wait for a running Start or Stop. A reader
// already running picks up the change, since it looks the callback up only when it reports.
void Service::SetErrorCallback(std::function<void()> callback) {
  std::lock_guard lock(callback_mu_);
  OnNetworkError = std::move(callback);
}

}  // namespace vaxo::mdns::lib::mdns
