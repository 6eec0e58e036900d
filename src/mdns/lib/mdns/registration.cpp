/*
 * Announces one service instance by multicast DNS and answers queries about it. Four records are
 * built and checked once, and outgoing messages are put together from copies of them plus address
 * records made for the link in question. Registering joins the group on each usable interface,
 * sends the first announcement and only then starts the receive task, which sends the second
 * announcement and handles queries. Shutting down ends that task first and then says goodbye over
 * the same socket.
 */
#include "mdns/lib/mdns/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "mdns/lib/mdns/responder.h"
#include "rlog/rlog.h"

namespace vaxo::mdns::lib::mdns {

using platform::base::Duration;
using platform::base::Error;
using platform::base::Fail;
using platform::net::IPv4;
using platform::net::RecvStatus;

namespace {

constexpr uint16_t kClassAny = 255;

// Names inside PTR and SRV data are compared without regard to case, so the default comparison,
// which is exact, serves only the other kinds. The null checks cover a record whose data does not
// fit its type.
bool SameData(const Record& a, const Record& b) {
  if (a.type != b.type) return false;
  if (auto pa = std::get_if<PTRData>(&a.data)) {
    auto pb = std::get_if<PTRData>(&b.data);
    return pb != nullptr && pa->target.EqualFold(pb->target);
  }
  if (auto sa = std::get_if<SRVData>(&a.data)) {
    auto sb = std::get_if<SRVData>(&b.data);
    return sb != nullptr && sa->priority == sb->priority && sa->weight == sb->weight && sa->port == sb->port &&
           sa->target.EqualFold(sb->target);
  }
  return a.data == b.data;
}

// TTL and class are left out on purpose of matching: a copy listed by a querier with a lower TTL
// or without the cache-flush bit still counts as the same record.
bool SameRecord(const Record& a, const Record& b) { return a.name.EqualFold(b.name) && SameData(a, b); }

bool Holds(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return SameRecord(x, r); });
}

void AddOnce(std::vector<Record>& list, const Record& r) {
  if (!Holds(list, r)) list.push_back(r);
}

}  // namespace

Result<ServiceRecords> ServiceRecords::Make(const ServiceEntry& entry) {
  // The cast to 16 bits for the SRV record below relies on this range check.
  if (entry.port < 1 || entry.port > 65535) return Fail(fmt::format("invalid port {}", entry.port));
  ServiceRecords r;
  auto service = Name::Parse(entry.service + "." + entry.domain);
  if (!service) return Fail(service.error());
  r.service_ = *service;
  // The instance goes in front as one label, so dots in it stay part of the label and do not split
  // the name.
  r.instance_ = r.service_.Prepend(entry.instance);
  auto enumeration = Name::Parse("_services._dns-sd._udp." + entry.domain);
  if (!enumeration) return Fail(enumeration.error());
  r.enumeration_ = *enumeration;
  r.host_ = entry.host;
  // Pack each record once, so that a name or text that cannot be encoded fails here and not in an answer.
  r.ptr_ = Record{r.service_, kTypePTR, kClassIN, kServiceTTL, PTRData{r.instance_}};
  // SRV and TXT carry the cache-flush bit because the instance name belongs to this service alone.
  // The PTR records are shared with other hosts offering the same service, and the bit would make
  // listeners drop theirs.
  r.srv_ = Record{r.instance_, kTypeSRV, kClassIN | kClassTopBit, kHostTTL,
                  SRVData{0, 0, static_cast<uint16_t>(entry.port), r.host_}};
  r.txt_ = Record{r.instance_, kTypeTXT, kClassIN | kClassTopBit, kServiceTTL, TXTData{entry.txt}};
  r.enum_ptr_ = Record{r.enumeration_, kTypePTR, kClassIN, kServiceTTL, PTRData{r.service_}};
  Message probe;
  // The host name is checked here too, as the target of the SRV record.
  probe.answers = {r.ptr_, r.srv_, r.txt_, r.enum_ptr_};
  if (auto wire = Pack(probe); !wire) return Fail(wire.error());
  return r;
}

std::vector<Record> ServiceRecords::AddressRecords(const std::vector<IPv4>& addresses) const {
  std::vector<Record> out;
  for (const auto& ip : addresses) out.push_back(Record{host_, kTypeA, kClassIN | kClassTopBit, kHostTTL, ip});
  return out;
}

// Direct matches go into the answers and helpful records into `extra`, which is added only if an
// answer remains. An empty answer section therefore means there is nothing to send, and the caller
// must test for it.
Message ServiceRecords::Answer(const Message& query, bool legacy, const std::vector<IPv4>& addresses) const {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  // An ordinary resolver matches a reply by its ID and question, so both are repeated. Other
  // replies keep ID 0 and no questions.
  if (legacy) {
    m.header.id = query.header.id;
    m.questions = query.questions;
  }
  std::vector<Record> extra;
  for (const auto& q : query.questions) {
    // The top bit only asks for a unicast reply. Left in place, class IN would read as 0x8001 and
    // match neither value.
    uint16_t cls = q.qclass & static_cast<uint16_t>(~kClassTopBit);
    if (cls != kClassIN && cls != kClassAny) continue;
    bool any = q.type == kTypeANY;
    if (q.name.EqualFold(service_) && (any || q.type == kTypePTR)) {
      AddOnce(m.answers, ptr_);
      // Sending these along spares the querier further questions for the port, text and addresses.
      AddOnce(extra, srv_);
      AddOnce(extra, txt_);
      for (const auto& a : AddressRecords(addresses)) AddOnce(extra, a);
    }
    if (q.name.EqualFold(instance_)) {
      if (any || q.type == kTypeSRV) {
        AddOnce(m.answers, srv_);
        for (const auto& a : AddressRecords(addresses)) AddOnce(extra, a);
      }
      if (any || q.type == kTypeTXT) AddOnce(m.answers, txt_);
    }
    if (q.name.EqualFold(enumeration_) && (any || q.type == kTypePTR)) AddOnce(m.answers, enum_ptr_);
  }
  // Known answers: what the querier lists with at least half our TTL left needs no answer.
  std::erase_if(m.answers, [&](const Record& r) {
    // For a record with a TTL of 120, a listed copy with 60 seconds or more left suppresses it,
    // while one with 59 does not.
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return SameRecord(k, r) && k.ttl >= r.ttl / 2; });
  });
  if (m.answers.empty()) return m;
  for (const auto& r : extra) {
    if (!Holds(m.answers, r)) m.additionals.push_back(r);
  }
  // Runs after the known-answer check, which needs the full TTLs. The cache-flush bit is cleared
  // because an ordinary resolver would take it as part of the class.
  if (legacy) {
    for (auto* section : {&m.answers, &m.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTTL);
        r.rclass &= static_cast<uint16_t>(~kClassTopBit);
      }
    }
  }
  return m;
}

Message ServiceRecords::Announcement(const std::vector<IPv4>& addresses, bool goodbye) const {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  m.answers = {ptr_, srv_, txt_};
  if (goodbye) {
    // A TTL of zero tells listeners that the records are no longer valid. The addresses passed in
    // are not used for a goodbye.
    for (auto& r : m.answers) r.ttl = 0;
  } else {
    m.additionals = AddressRecords(addresses);
  }
  return m;
}

Result<std::unique_ptr<Registration>> Registration::Register(const ServiceEntry& entry, platform::chan::Clock& clock) {
  auto records = ServiceRecords::Make(entry);
  if (!records) return Fail(records.error());
  // From here on an early return destroys the object and so runs Shutdown on a partly built one,
  // where the socket may never have been opened.
  std::unique_ptr<Registration> reg(new Registration(std::move(*records), clock));

  // Port 5353 is often shared with another responder on the same machine, hence the address reuse.
  // Handle relies on the destination address and interface index of each packet.
  auto sock = platform::net::UdpSocket::Open({.port = kPort, .reuse_address = true, .packet_info = true});
  if (!sock) return Fail(Error::Wrap("listen udp :5353", sock.error()));
  reg->sock_ = std::move(*sock);
  (void)reg->sock_.SetMulticastTTL(255);
  (void)reg->sock_.SetMulticastLoop(true);

  auto interfaces = platform::net::Interfaces();
  if (!interfaces) return Fail(interfaces.error());
  for (const auto& itf : *interfaces) {
    if (!itf.up || !itf.multicast || itf.loopback) continue;
    Link link{itf.index, itf.name, {}};
    for (const auto& ip : itf.ipv4) {
      if (!ip.IsLoopback()) link.addresses.push_back(ip);
    }
    if (link.addresses.empty()) continue;
    // One interface that cannot join is skipped; registration fails only if none is left.
    if (auto st = reg->sock_.JoinGroup(kGroup, itf.index); !st) {
      rlog::Trace(3, "mdns.Register", "cannot join the multicast group on {}: {}", itf.name, st.error().Text());
      continue;
    }
    reg->links_.push_back(std::move(link));
  }
  if (reg->links_.empty()) return Fail("no multicast interface with an IPv4 address could join the group");

  // The links must be complete before this point, as the receive task reads them without a lock.
  for (const auto& link : reg->links_) reg->Multicast(reg->records_.Announcement(link.addresses, false), link.index);
  Registration* self = reg.get();
  // The task holds a bare pointer to the object, so it must end before the object does; the
  // destructor sees to that through Shutdown.
  reg->task_ = platform::chan::Task::Start("mdns-sd", [self](std::stop_token stop) { self->Run(std::move(stop)); });
  return reg;
}

Registration::~Registration() { Shutdown(); }

void Registration::Shutdown() {
  // Lets the destructor follow an explicit call without sending the goodbye twice.
  if (shut_) return;
  shut_ = true;
  task_.RequestStop();
  // Wakes a Receive that might otherwise wait up to 5 seconds before the loop looks at the stop
  // token.
  sock_.Interrupt();
  task_ = platform::chan::Task();  // waits for the receive task
  if (sock_.IsOpen()) {
    // Must come after the task has ended, because Multicast switches the outgoing interface of the
    // shared socket, and before the socket is closed.
    for (const auto& link : links_) Multicast(records_.Announcement({}, true), link.index);
  }
  sock_.Close();
}

void Registration::Run(std::stop_token stop) {
  Bytes buffer(9000);  // the largest multicast DNS message
  // The second announcement, one second after the first.
  auto announce_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool announce_pending = true;
  while (!stop.stop_requested()) {
    Duration wait = Duration::Seconds(5);
    if (announce_pending) {
      // Clamped at zero, since the due time may already have passed when the loop comes round.
      wait = Duration::From(std::max(announce_at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    }
    auto got = sock_.Receive(buffer, wait);
    switch (got.status) {
      case RecvStatus::kInterrupted:
        return;
      case RecvStatus::kError:
        rlog::Trace(3, "mdns.Register", "receive failed: {}", got.error);
        // The pause keeps a lasting socket error from turning the loop into a busy one, and a stop
        // request ends it early.
        if (!clock_.SleepFor(Duration::Seconds(1), stop)) return;
        break;
      case RecvStatus::kData:
        Handle(std::span<const uint8_t>(buffer.data(), got.size), got);
        break;
      case RecvStatus::kTimeout:
        break;
    }
    // Tested after each receive and not just on a timeout, so steady traffic cannot hold back the
    // second announcement.
    if (announce_pending && std::chrono::steady_clock::now() >= announce_at) {
      announce_pending = false;
      for (const auto& link : links_) Multicast(records_.Announcement(link.addresses, false), link.index);
    }
  }
}

void Registration::Handle(std::span<const uint8_t> packet, const platform::net::Received& from) {
  // Only what was sent to the group: that cannot come from beyond the local link, so no distant sender
  // can use the answers to learn about the machine or to flood a third party.
  if (from.to != kGroup) return;
  auto query = Unpack(packet);
  if (!query) {
    rlog::Trace(2, "mdns.Register", "Failed to unpack DNS message from {}: {}", from.from.String(), query.error().Text());
    return;
  }
  // Ignoring responses keeps responders from answering one another. Opcode 0 is the standard
  // query.
  if (query->header.response || query->header.opcode != 0) return;
  // A query from another source port comes from an ordinary resolver, which expects the reply at
  // that port.
  const bool legacy = from.from.port != kPort;
  bool unicast = legacy;
  // One question with the top bit set is enough to send the whole answer by unicast.
  for (const auto& q : query->questions) unicast = unicast || (q.qclass & kClassTopBit) != 0;
  Message answer = records_.Answer(*query, legacy, AddressesOf(from.ifindex));
  if (answer.answers.empty()) return;
  if (!unicast) {
    Multicast(answer, from.ifindex);
    return;
  }
  auto wire = Pack(answer);
  if (!wire) {
    rlog::Trace(3, "mdns.Register", "Failed to pack DNS response: {}", wire.error().Text());
    return;
  }
  (void)sock_.SendTo(*wire, from.from);
}

// An index that matches no link yields the addresses of all links together.
std::vector<IPv4> Registration::AddressesOf(int index) const {
  std::vector<IPv4> all;
  for (const auto& link : links_) {
    if (link.index == index) return link.addresses;
    all.insert(all.end(), link.addresses.begin(), link.addresses.end());
  }
  return all;
}

void Registration::Multicast(const Message& msg, int index) {
  auto wire = Pack(msg);
  if (!wire) {
    rlog::Trace(3, "mdns.Register", "Failed to pack DNS response: {}", wire.error().Text());
    return;
  }
  // With an unknown index the message goes out on each link instead of none.
  bool known = std::any_of(links_.begin(), links_.end(), [&](const Link& l) { return l.index == index; });
  for (const auto& link : links_) {
    if (known && link.index != index) continue;
    // One socket serves all links, so the interface is chosen before each send. If that fails the
    // link is skipped, as the packet could otherwise leave through the one chosen before.
    if (auto st = sock_.SetMulticastInterface(link.index); !st) continue;
    if (auto st = sock_.SendTo(*wire, {kGroup, kPort}); !st) {
      rlog::Trace(3, "mdns.Register", "send on {} failed: {}", link.name, st.error().Text());
    }
  }
}

}  // namespace vaxo::mdns::lib::mdns
