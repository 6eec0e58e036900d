/*
 * Answers discovery queries over UDP with the address and port of the web server. StartListener
 * opens the socket and starts a task that runs runListener, whose hooks tie the plain receive loop
 * to the socket, the clock and the stop token. For an exact query the loop calls the answer hook,
 * which builds a ServiceInfo, encodes it and sends it to the querier. Starting and stopping share
 * one mutex, and a start first ends whatever ran before.
 */
#include "mdns/lib/discovery/discovery.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/net/interfaces.h"
#include "rlog/rlog.h"

namespace vaxo::mdns::lib::discovery {

using platform::base::Duration;
using platform::base::Error;
using platform::base::Fail;
using platform::base::Ok;
using platform::base::Status;
using platform::net::Endpoint;
using platform::net::RecvStatus;

namespace {

std::string HostName() {
  // Zeroed, and one byte is held back from gethostname, so a name cut to fit still ends in a zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string EncodeAnswer(const ServiceInfo& info) {
  // The writer appends to this string, so the JSON follows the marker without a gap: a client
  // drops 12 bytes and parses the rest.
  std::string out(kAnswerMarker);
  platform::json::Writer w(&out);
  w.BeginObject().Member("name", info.Name).Member("host", info.Host).Member("port", info.Port).Member("ip", info.IP).EndObject();
  // Only texts and an integer: the encoding cannot fail.
  (void)w.Finish();
  return out;
}

std::string getOutboundIP(const Endpoint& sender) {
  // Asked anew for each sender, so a machine on several networks names the address that fits this
  // client. The sender's own port plays no part.
  if (auto local = platform::net::LocalAddressFor({sender.ip, 80})) return local->String();
  if (auto interfaces = platform::net::Interfaces()) {
    for (const auto& itf : *interfaces) {
      for (const auto& ip : itf.ipv4) {
        if (!ip.IsLoopback()) return ip.String();
      }
    }
  }
  return "127.0.0.1";
}

void runListener(const ListenerHooks& hooks) {
  // One buffer serves all datagrams and is not cleared between them; got.size marks what belongs
  // to the current one.
  uint8_t buffer[kReceiveBuffer];
  int errors = 0;
  while (!hooks.stopped()) {
    // The time limit brings the loop back to the stopped() check even when nothing arrives and no
    // interrupt comes.
    auto got = hooks.receive(buffer, Duration::Seconds(5));
    switch (got.status) {
      case RecvStatus::kTimeout:
        continue;
      case RecvStatus::kInterrupted:
        return;
      case RecvStatus::kError:
        // Stopping can itself show up as a read error; then there is nothing to count or wait for.
        if (hooks.stopped()) return;
        ++errors;
        if (errors % 10 == 0) {
          rlog::Trace(3, "discovery.listen", "ReadFromUDP error: {} (errorCount: {})", got.error, errors);
        }
        // Without the pause an error that persists would make this loop spin.
        if (!hooks.sleep(Duration::Seconds(1))) return;
        continue;
      case RecvStatus::kData:
        break;
    }
    // Counts errors in a row: a datagram of any content resets it, a timeout does not.
    errors = 0;
    if (std::string_view(reinterpret_cast<const char*>(buffer), got.size) == kQuery) hooks.answer(got.from);
  }
}

Listener::Listener(Options options)
    : clock_(options.clock != nullptr ? *options.clock : platform::chan::SystemClock()) {}

Listener::~Listener() { Stop(); }

Listener& Listener::Default() {
  static Listener listener;  // made before the beacon that uses it, so it goes after it
  return listener;
}

Status Listener::StartListener(std::string_view instance, int web_port, int discovery_port) {
  std::lock_guard lock(mu_);
  // Comes before the checks below, so a failed start leaves nothing running, and the same port can
  // be bound again. Calling Stop here would lock mu_ twice.
  stopLocked();
  // Checked before the cast to 16 bits, where 70000 would turn into port 4464.
  if (discovery_port < 0 || discovery_port > 65535) {
    return Fail(fmt::format("discovery: resolve addr: address {}: invalid port", discovery_port));
  }
  auto sock = platform::net::UdpSocket::Open({.port = static_cast<uint16_t>(discovery_port)});
  if (!sock) return Fail(Error::Wrap(fmt::format("discovery: listen on :{}", discovery_port), sock.error()));
  conn_ = std::make_shared<platform::net::UdpSocket>(std::move(*sock));

  // The reader gets its own share of the socket and so never touches conn_, which the lock guards.
  // The instance name is copied for the same task, since the caller's view may end before it does.
  auto conn = conn_;
  reader_ = platform::chan::Task::Start(
      "discovery", [this, conn, name = std::string(instance), web_port](std::stop_token stop) {
        ListenerHooks hooks;
        hooks.receive = [&](std::span<uint8_t> buf, Duration timeout) { return conn->Receive(buf, timeout); };
        hooks.stopped = [&] { return stop.stop_requested(); };
        hooks.sleep = [&](Duration d) { return clock_.SleepFor(d, stop); };
        hooks.answer = [&](const Endpoint& sender) {
          ServiceInfo info{name, HostName(), web_port, getOutboundIP(sender)};
          std::string answer = EncodeAnswer(info);
          (void)conn->SendTo(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), sender);
          rlog::Trace(5, "discovery.listen", "Responded to query from {} → {}:{}", sender.String(), info.IP, web_port);
        };
        runListener(hooks);
      });
  rlog::Trace(5, "discovery.StartListener", "UDP broadcast listener on :{}", discovery_port);
  return Ok();
}

void Listener::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void Listener::stopLocked() {
  // The order matters: first the stop request, then the interrupt that wakes a blocked receive,
  // then the wait, and only then the close, so the socket is not closed under the reader.
  reader_.RequestStop();
  if (conn_) conn_->Interrupt();
  reader_ = platform::chan::Task();  // waits for the reader
  if (conn_) {
    conn_->Close();
    conn_.reset();
    rlog::Trace(5, "discovery.Stop", "UDP listener stopped");
  }
}

Status StartListener(std::string_view instance, int web_port, int discovery_port) {
  return Listener::Default().StartListener(instance, web_port, discovery_port);
}

void Stop() { Listener::Default().Stop(); }

}  // namespace vaxo::mdns::lib::discovery
