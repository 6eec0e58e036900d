// The worker's handling of a client's packets, and delivery to subscribers.
#include <algorithm>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {

// The SUBACK failure code. Granted values are 0 to 2, so AddSubscription can return either in the
// same byte.
constexpr uint8_t kRefused = 0x80;

bool IsGroupChar(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
}

// Writes a publication to one client at `qos`.
void SendPublish(Client& c, uint8_t qos, const Packet& p, bool retain, std::string& shared0) {
  // Only a connected client is written to; for any other state the message is dropped here.
  if (c.status.load() != Client::kConnected) return;
  if (qos > 0) {
    c.SendPublish(p, qos, retain);
    return;
  }
  // The retain flag is part of the encoded bytes, so this copy is built separately and must not
  // end up in shared0.
  if (retain) {
    std::string once;
    platform::mqtt::EncodePublishTo(p.topic, p.payload, 0, true, false, 0, once);
    c.Send(once, Client::Out::kQos0);
    return;
  }
  // The first QoS 0 receiver fills the buffer and later ones reuse it. The caller must therefore
  // use one shared0 per packet and start with it empty.
  if (shared0.empty()) platform::mqtt::EncodePublishTo(p.topic, p.payload, 0, false, false, 0, shared0);
  c.Send(shared0, Client::Out::kQos0);
}

// Subscribes one filter as sent ("$share/..." included) for the client: the tree, the client's map and
// the session. The granted QoS, or 0x80.
uint8_t AddSubscription(Broker::Impl& b, const ClientPtr& c, const std::string& filter, uint8_t qos,
                        std::string* proper_out) {
  auto sub = std::make_shared<Subscription>();
  sub->client = c;
  sub->qos = qos;
  sub->topic = filter;
  if (filter.starts_with("$share/")) {
    auto s = ParseShare(filter);
    if (!s) return kRefused;
    // "$share/g1/a/b" becomes group "g1" and topic "a/b". The tree sees only "a/b", while the
    // client's map and session keep the filter as sent.
    sub->share = true;
    sub->group = std::move(s->first);
    sub->topic = std::move(s->second);
  }
  SubPtr old;
  {
    // The lock covers the map only and is released before the topic tree is called.
    std::lock_guard l(c->mu);
    if (auto it = c->subMap.find(filter); it != c->subMap.end()) {
      old = it->second;
      c->subMap.erase(it);
    }
  }
  // The new Subscription is a different object, so the old one has to leave the tree first, or the
  // client would be listed twice for the same filter.
  if (old) (void)b.topicsMgr->Unsubscribe(old->topic, old);
  auto granted = b.topicsMgr->Subscribe(sub->topic, qos, sub);
  if (!granted) {
    rlog::Trace(7, "mqttbroker.subscribe", "subscribe error, {} {}", granted.error().Text(), c->info.clientID);
    return kRefused;
  }
  {
    std::lock_guard l(c->mu);
    c->subMap[filter] = sub;
  }
  if (c->status.load() == Client::kDisconnected) {
    // Closed meanwhile: its close may have missed this one.
    (void)b.topicsMgr->Unsubscribe(sub->topic, sub);
  }
  (void)c->session->AddTopic(filter, qos);
  if (proper_out) *proper_out = sub->topic;
  return *granted;
}

void ProcessSubscribe(Broker::Impl& b, const ClientPtr& c, const Packet& p) {
  if (c->status.load() != Client::kConnected) return;
  c->rmsgs.clear();
  // Runs parallel to c->rmsgs: entry i is the QoS granted to the filter that found message i.
  std::vector<uint8_t> rqos;  // the granted QoS of each gathered retained message
  Packet ack{.type = Type::Suback, .id = p.id};
  // Every filter adds exactly one code, refused ones included, because the client matches SUBACK
  // codes to its filters by position.
  for (const auto& [filter, qos] : p.filters) {
    if (!b.CheckTopicAuth("1", c->info.clientID, c->info.username, c->info.remoteIP, filter)) {
      ack.return_codes.push_back(kRefused);
      continue;
    }
    b.BridgeEvent(*c, "subscribe", filter);
    std::string proper;
    uint8_t code = AddSubscription(b, c, filter, qos, &proper);
    ack.return_codes.push_back(code);
    if (code == kRefused) continue;
    (void)b.topicsMgr->Retained(proper, c->rmsgs);
    // Only the new entries get this code. If a filter granted 1 finds two messages and the next,
    // granted 0, finds one, rqos ends as 1, 1, 0.
    rqos.resize(c->rmsgs.size(), code);
  }
  c->SendPacket(ack);
  // Stays empty: with retain set, SendPublish never uses the shared buffer.
  std::string none;
  for (size_t i = 0; i < c->rmsgs.size(); ++i) {
    const Packet& m = *c->rmsgs[i];
    SendPublish(*c, std::min(m.qos, rqos[i]), m, true, none);
  }
  // Drops the references to the stored packets, so the client does not keep them alive until its
  // next subscribe.
  c->rmsgs.clear();
}

void ProcessUnsubscribe(Broker::Impl& b, const ClientPtr& c, const Packet& p) {
  if (c->status.load() != Client::kConnected) return;
  for (const auto& f : p.filters) {
    b.BridgeEvent(*c, "unsubscribe", f.first);
    SubPtr sub;
    {
      std::lock_guard l(c->mu);
      if (auto it = c->subMap.find(f.first); it != c->subMap.end()) {
        sub = it->second;
        c->subMap.erase(it);
      }
    }
    // An unknown filter is skipped, yet the UNSUBACK below still goes out, as MQTT requires.
    if (!sub) continue;
    (void)b.topicsMgr->Unsubscribe(sub->topic, sub);
    (void)c->session->RemoveTopic(f.first);
  }
  c->SendPacket(Packet{.type = Type::Unsuback, .id = p.id});
}

// Retained store and delivery of a client's publication.
void ProcessPublishMessage(Broker::Impl& b, const ClientPtr& c, const Packet* p) {
  if (p->retain) {
    // The store needs a packet that outlives this message, hence the copy. A failure is only
    // logged, and delivery goes on.
    if (auto st = b.topicsMgr->Retain(std::make_shared<const Packet>(*p)); !st) {
      rlog::Trace(7, "mqttbroker.publish", "Error retaining message: {} {}", st.error().Text(), c->info.clientID);
    }
  }
  // The client's own vectors are reused as buffers from one publication to the next.
  if (!b.topicsMgr->Subscribers(p->topic, c->subs, c->qoss)) return;
  b.Deliver(*p, c->subs, c->qoss);
}

void ProcessPublish(Broker::Impl& b, const ClientPtr& c, const Packet* p) {
  if (!b.CheckTopicAuth("2", c->info.clientID, c->info.username, c->info.remoteIP, p->topic)) return;
  switch (p->qos) {
    case 0:
      b.BridgeEvent(*c, "publish", p->topic, p->payload);
      ProcessPublishMessage(b, c, p);
      return;
    case 1: {
      // PUBACK once the reading is written: a publisher whose broker dies before that sends it again.
      base::Ack ack = c->AckWhenWritten(Packet{.type = Type::Puback, .id = p->id});
      b.BridgeEvent(*c, "publish", p->topic, p->payload, &ack);
      // Called only after BridgeEvent has been given the acknowledgement, so that the PUBACK
      // cannot go out before the reading is tied to it.
      ack.Done();
      ProcessPublishMessage(b, c, p);
      return;
    }
    case 2: {
      // Delivered once, and one reading: a resend before PUBREL only gets its PUBREC again, after the
      // first one (acknowledgements go out in order).
      if (!c->qos2_in.contains(p->id)) {
        // Bounds what a client can leave open by never sending PUBREL. Resends of a known id do
        // not come through here.
        if (c->qos2_in.size() >= b.tun.inflight_qos2) {
          c->Close();
          return;
        }
        c->qos2_in.insert(p->id);
        base::Ack ack = c->AckWhenWritten(Packet{.type = Type::Pubrec, .id = p->id});
        b.BridgeEvent(*c, "publish", p->topic, p->payload, &ack);
        ack.Done();
        ProcessPublishMessage(b, c, p);
        return;
      }
      c->AckWhenWritten(Packet{.type = Type::Pubrec, .id = p->id}).Done();
      return;
    }
    default:
      return;  // QoS 3 never decodes: the connection is closed as malformed
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseShare(std::string_view filter) {
  constexpr std::string_view kPrefix = "$share/";
  if (!filter.starts_with(kPrefix)) return std::nullopt;
  filter.remove_prefix(kPrefix.size());
  size_t slash = filter.find('/');
  // Refuses an empty group, as in "$share//x", and a filter with no topic part, as in "$share/g".
  // "$share/g/" passes with an empty topic, which is left to Subscribe to judge.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view group = filter.substr(0, slash);
  if (!std::all_of(group.begin(), group.end(), IsGroupChar)) return std::nullopt;
  std::string_view rest = filter.substr(slash + 1);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(group), std::string(rest));
}

// The lower of the two levels applies: a QoS 2 publication to a subscription granted 1 is sent at
// 1. A client that no longer exists is skipped.
void PublishTo(const Subscription& sub, uint8_t granted, const Packet& p, bool retain, std::string& shared0) {
  auto c = sub.client.lock();
  if (!c) return;
  SendPublish(*c, std::min(p.qos, granted), p, retain, shared0);
}

void Broker::Impl::Deliver(const Packet& p, const std::vector<topics::Subscriber>& subs,
                           const std::vector<uint8_t>& qoss) {
  // One buffer for the whole delivery, so a publication to a hundred QoS 0 subscribers is encoded
  // once.
  std::string shared0;
  std::vector<std::pair<const Subscription*, uint8_t>> shared;
  for (size_t i = 0; i < subs.size(); ++i) {
    // Relies on AddSubscription putting only Subscription objects into the tree. The raw pointer
    // stays valid because subs holds a reference during the call.
    const auto* s = static_cast<const Subscription*>(subs[i].get());
    if (s->share) {
      shared.emplace_back(s, qoss[i]);
    } else {
      PublishTo(*s, qoss[i], p, false, shared0);
    }
  }
  if (shared.empty()) return;
  // One member of each share group, picked at random.
  std::stable_sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) { return a.first->group < b.first->group; });
  // After the sort each group is one run from i up to j. With groups g1, g1, g2 the first pass
  // picks from entries 0 and 1, the second takes entry 2.
  for (size_t i = 0; i < shared.size();) {
    size_t j = i;
    while (j < shared.size() && shared[j].first->group == shared[i].first->group) ++j;
    const auto& pick = shared[i + RandomBelow(j - i)];
    PublishTo(*pick.first, pick.second, p, false, shared0);
    i = j;
  }
}

// Puts the filters stored in the session back into the tree for this client. No SUBACK or retained
// message is sent.
void Resubscribe(const ClientPtr& c) {
  auto topics = c->session->Topics();
  if (!topics) return;
  for (const auto& [filter, qos] : *topics) (void)AddSubscription(*c->broker, c, filter, qos, nullptr);
}

void Broker::Impl::ProcessMessage(Message& m) {
  const ClientPtr& c = m.client;
  if (!c) return;
  // Tested before the packet, because a lost connection is closed whether or not the message
  // carries one.
  if (m.lost) {
    c->Close();
    return;
  }
  if (!m.packet) return;
  const Packet& p = *m.packet;
  switch (p.type) {
    case Type::Publish:
      ProcessPublish(*this, c, &p);
      break;
    case Type::Subscribe:
      ProcessSubscribe(*this, c, p);
      break;
    case Type::Unsubscribe:
      ProcessUnsubscribe(*this, c, p);
      break;
    case Type::Pingreq:
      if (c->status.load() == Client::kConnected) c->SendPacket(Packet{.type = Type::Pingresp});
      break;
    case Type::Disconnect: {
      {
        std::lock_guard l(c->mu);
        // A DISCONNECT ends the session normally, so the will must be gone before Close runs, or
        // it would be published.
        c->info.will.reset();
      }
      c->Close();
      break;
    }
    case Type::Pubrel:
      // The PUBCOMP is sent even if the id is no longer known, so a client repeating its PUBREL
      // can still finish the exchange.
      c->qos2_in.erase(p.id);
      if (c->status.load() == Client::kConnected) c->SendPacket(Packet{.type = Type::Pubcomp, .id = p.id});
      break;
    case Type::Pubrec:
      // A subscriber's answer to a QoS 2 delivery.
      if (c->status.load() == Client::kConnected) c->SendPacket(Packet{.type = Type::Pubrel, .id = p.id});
      break;
    case Type::Connect:
      c->Close();  // a second CONNECT breaks the protocol: closed like a lost connection (its will goes out)
      break;
    default:
      break;  // acknowledgements of deliveries and the server's own packet types
  }
}

}  // namespace vaxo::datacollectors::mqttbroker
