/*
 * Answers address queries for one host name and reads the datagrams that carry them. runReader
 * copies each datagram into a Packet and offers it through its hooks; processPacket unpacks such
 * data, picks the matching questions and sends one packed buildAResponse for each. The functions
 * keep no state of their own between calls, as the socket, queue, pauses and stopping are reached
 * through the hooks and the send function.
 */
#include "mdns/lib/mdns/responder.h"

#include "rlog/rlog.h"

namespace vaxo::mdns::lib::mdns {

using platform::base::Duration;
using platform::net::IPv4;
using platform::net::RecvStatus;

Message buildAResponse(const Message* query, const Name& name, const std::vector<IPv4>& addresses, uint32_t ttl) {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  if (query != nullptr) {
    m.header.id = query->header.id;
    m.header.opcode = query->header.opcode;
    if (query->header.opcode == 0) {
      m.header.recursion_desired = query->header.recursion_desired;
      m.header.checking_disabled = query->header.checking_disabled;
    }
    if (!query->questions.empty()) m.questions.push_back(query->questions.front());
  }
  for (const auto& ip : addresses) {
    m.answers.push_back(Record{name, kTypeA, kClassIN, ttl, ip});
  }
  return m;
}

int processPacket(std::span<const uint8_t> packet, const platform::net::Endpoint& sender, const Name& name,
                  const std::vector<IPv4>& addresses, const SendFn& send) {
  auto msg = Unpack(packet);
  if (!msg) {
    rlog::Trace(3, "mdns.processPacket", "Failed to unpack DNS message from {}: {}", sender.String(), msg.error().Text());
    return 0;
  }
  // Responders on the shared group also hear each other's answers; skipping those keeps one answer
  // from setting off another.
  if (msg->header.response) return 0;
  int sent = 0;
  for (const auto& q : msg->questions) {
    if (!q.name.EqualFold(name) || (q.type != kTypeA && q.type != kTypeANY)) continue;
    auto wire = Pack(buildAResponse(&*msg, name, addresses, kAddressTTL));
    if (!wire) {
      rlog::Trace(3, "mdns.processPacket", "Failed to pack DNS response: {}", wire.error().Text());
      // Each match in a packet gets the same answer, so one that cannot be packed now would fail
      // for the next question too.
      return sent;
    }
    send(*wire, sender);
    ++sent;
  }
  return sent;
}

void runReader(const ReaderHooks& hooks) {
  Bytes buffer(64 * 1024);
  int errors = 0;
  for (;;) {
    if (hooks.stopped()) return;
    // The limit of 5 seconds bounds how long a stop request can go unseen on a quiet socket.
    auto got = hooks.receive(buffer, Duration::Seconds(5));
    switch (got.status) {
      case RecvStatus::kTimeout:
        continue;
      case RecvStatus::kInterrupted:
        return;
      case RecvStatus::kError:
        // An error that comes while stopping is neither counted nor reported.
        if (hooks.stopped()) return;
        ++errors;
        rlog::Trace(3, "mdns.startHostnameResponder", "ReadFromUDP error: {} (errorCount: {})", got.error, errors);
        // With the limit at 5, the sixth error in a row ends the loop, after five pauses of one
        // second.
        if (errors > kMaxSocketErrors) {
          rlog::Trace(4, "mdns.startHostnameResponder", "Too many socket errors, signaling for re-init");
          if (hooks.network_error) hooks.network_error();
          return;
        }
        if (!hooks.sleep(Duration::Seconds(1))) return;
        continue;
      case RecvStatus::kData:
        break;
    }
    // Only a datagram gets here; a time-out continues above and leaves the count as it was.
    errors = 0;
    // The buffer is reused by the next receive, so a packet waiting for the worker needs its own
    // copy.
    Packet p{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.size)), got.from};
    if (!hooks.offer(std::move(p))) {
      rlog::Trace(2, "mdns.startHostnameResponder", "Packet dropped: worker queue full");
    }
  }
}

}  // namespace vaxo::mdns::lib::mdns
