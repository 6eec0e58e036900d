// A load generator for an MQTT broker on this machine (127.0.0.1): P publishers and S subscribers, each
// on its own connection and thread, written on the project's MQTT codec so that the clients are not what
// bounds the run (one stock client process tops out at about a core).
//
// Every publisher publishes numbered messages on "bench/load/<p>" as fast as the broker takes them for
// T seconds: at QoS 0 back to back, at QoS 1 with up to WINDOW unacknowledged. Every subscriber
// subscribes to "bench/load/#" and acknowledges what it gets at QoS 1 at once; it keeps reading to the
// end. Then the run waits for the stragglers (until every subscriber holds every acknowledged message,
// nothing has come for 3 s, or SETTLE seconds have passed) and prints one line:
//
//   sent=N acked=A expected=E delivered=D unique=U rate=R dropped=X acked_missing=M disconnected=K secs=S
//
//   sent          publications written by the publishers
//   acked         of them acknowledged by the broker (QoS 1; at QoS 0 every sent one counts)
//   expected      acked x subscribers
//   delivered     publications received by the subscribers, duplicates included
//   unique        distinct (publisher, number) pairs received, summed over the subscribers
//   rate          delivered per second, from the first publication to the last receipt
//   dropped       expected - unique: not received (dropped, or still on the way after SETTLE s)
//   acked_missing acknowledged publications some subscriber still connected at the end never received
//   disconnected  subscribers whose connection the broker closed during the run
//
// Usage: mqtt_load PORT [--pubs P] [--subs S] [--seconds T] [--qos 0|1] [--sub-qos 0|1]
//                       [--payload plain|json] [--window W] [--settle SETTLE (default 30)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mqtt/mqtt.h"

namespace mqtt = vaxo::platform::mqtt;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int port = 0;
  int pubs = 4;
  int subs = 1;
  double seconds = 5;
  int qos = 0;
  int sub_qos = 0;
  bool json = false;
  int window = 256;
  double settle = 30;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mqtt_load: %s\n", what.c_str());
  std::exit(2);
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until one whole packet is decoded; nullopt when the connection ends.
std::optional<mqtt::Packet> ReadPacket(int fd, mqtt::Decoder& dec) {
  char buf[4096];
  for (;;) {
    auto r = dec.Next();
    if (!r) return std::nullopt;
    if (*r) return std::move(**r);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

int Connect(int port, const std::string& id, mqtt::Decoder& dec) {
  int fd = Dial(port);
  mqtt::Packet c{.type = mqtt::Type::Connect};
  c.protocol_name = "MQTT";
  c.protocol_level = 4;
  c.connect_flags = mqtt::kFlagCleanSession;
  c.keepalive = 0;
  c.client_id = id;
  if (!WriteAll(fd, mqtt::Encode(c))) Die("CONNECT of " + id);
  auto ack = ReadPacket(fd, dec);
  if (!ack || ack->type != mqtt::Type::Connack || ack->return_code != 0) Die("CONNACK of " + id);
  return fd;
}

// What one publisher has sent and had acknowledged, by number.
struct Pub {
  int fd = -1;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> acked{0};
  std::vector<uint8_t> ack_of;  // by number: 1 once acknowledged (QoS 1)
  std::mutex mu;
  std::condition_variable room;
  uint64_t inflight = 0;        // guarded by mu
  std::vector<uint64_t> seq_of;  // packet id -> number (QoS 1), guarded by mu
};

struct Sub {
  int fd = -1;
  std::vector<std::vector<uint8_t>> got;  // [publisher][number]: received
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> unique{0};
  std::atomic<bool> closed{false};    // the broker closed the connection
  std::atomic<bool> stopping{false};  // we close it
  std::atomic<int64_t> last_ns{0};
};

std::string Payload(bool json, int p, uint64_t seq) {
  if (!json) return std::to_string(seq);
  return "{\"deviceID\":\"load" + std::to_string(p) + "\",\"seq\":" + std::to_string(seq) + ",\"temp\":" +
         std::to_string(20 + static_cast<int>(seq % 100) / 10.0).substr(0, 4) + "}";
}

// The number a payload carries; -1 when it holds none.
int64_t SeqOf(std::string_view payload, bool json) {
  if (json) {
    size_t k = payload.find("\"seq\":");
    if (k == std::string_view::npos) return -1;
    payload.remove_prefix(k + 6);
  }
  int64_t v = 0;
  size_t i = 0;
  for (; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) v = v * 10 + (payload[i] - '0');
  return i == 0 ? -1 : v;
}

void RunSubscriber(Sub& s, const Options& o, Clock::time_point t0) {
  mqtt::Decoder dec;
  std::string acks;
  std::vector<char> buf(64 * 1024);
  constexpr std::string_view kPrefix = "bench/load/";
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    dec.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    acks.clear();
    uint64_t got = 0;
    for (;;) {
      auto r = dec.Next();
      if (!r) {
        n = 0;
        break;
      }
      if (!*r) break;
      const mqtt::Packet& p = **r;
      if (p.type != mqtt::Type::Publish) continue;
      if (p.qos == 1) mqtt::EncodeTo(mqtt::Packet{.type = mqtt::Type::Puback, .id = p.id}, acks);
      if (!p.topic.starts_with(kPrefix)) continue;
      int pub = std::atoi(p.topic.c_str() + kPrefix.size());
      int64_t seq = SeqOf(p.payload, o.json);
      ++got;
      if (pub < 0 || pub >= o.pubs || seq < 0) continue;
      auto& g = s.got[static_cast<size_t>(pub)];
      if (static_cast<size_t>(seq) >= g.size()) g.resize(static_cast<size_t>(seq) * 2 + 1024);
      if (!g[static_cast<size_t>(seq)]) {
        g[static_cast<size_t>(seq)] = 1;
        s.unique.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (got) {
      s.delivered.fetch_add(got, std::memory_order_relaxed);
      s.last_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    if (!acks.empty() && !WriteAll(s.fd, acks)) break;
    if (n == 0) break;
  }
  if (!s.stopping.load()) s.closed.store(true);
}

void RunPublisherAcks(Pub& p) {
  mqtt::Decoder dec;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    dec.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    uint64_t freed = 0;
    std::lock_guard l(p.mu);
    for (;;) {
      auto r = dec.Next();
      if (!r || !*r) break;
      if ((*r)->type != mqtt::Type::Puback) continue;
      uint64_t seq = p.seq_of[(*r)->id];
      if (seq < p.ack_of.size() && !p.ack_of[seq]) {
        p.ack_of[seq] = 1;
        ++freed;
      }
    }
    if (freed) {
      p.inflight -= freed;
      p.acked.fetch_add(freed);
      p.room.notify_one();
    }
  }
  std::lock_guard l(p.mu);
  p.inflight = 0;  // the connection is gone: nothing more will be acknowledged
  p.room.notify_one();
}

void RunPublisher(Pub& p, int index, const Options& o, Clock::time_point end, const std::atomic<bool>& abort) {
  const std::string topic = "bench/load/" + std::to_string(index);
  std::string out;
  uint64_t seq = 0;
  uint16_t id = 0;
  while (Clock::now() < end && !abort.load()) {
    out.clear();
    if (o.qos == 0) {
      for (int i = 0; i < 64; ++i, ++seq) mqtt::EncodePublishTo(topic, Payload(o.json, index, seq), 0, false, false, 0, out);
      if (!WriteAll(p.fd, out)) return;
      p.sent.fetch_add(64, std::memory_order_relaxed);
      continue;
    }
    uint64_t room = 0;
    {
      std::unique_lock l(p.mu);
      p.room.wait(l, [&] { return p.inflight < static_cast<uint64_t>(o.window); });
      room = static_cast<uint64_t>(o.window) - p.inflight;
      if (p.ack_of.size() < seq + room) p.ack_of.resize((seq + room) * 2);
      for (uint64_t i = 0; i < room; ++i) {
        if (++id == 0) id = 1;
        p.seq_of[id] = seq + i;
        mqtt::EncodePublishTo(topic, Payload(o.json, index, seq + i), 1, false, false, id, out);
      }
      p.inflight += room;
    }
    seq += room;
    if (!WriteAll(p.fd, out)) return;
    p.sent.fetch_add(room, std::memory_order_relaxed);
  }
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Die("usage: mqtt_load PORT [--pubs P] [--subs S] [--seconds T] [--qos 0|1] [--sub-qos 0|1] "
                    "[--payload plain|json] [--window W] [--settle S]");
  o.port = std::atoi(argv[1]);
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--pubs") o.pubs = std::atoi(v.c_str());
    else if (k == "--subs") o.subs = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--qos") o.qos = std::atoi(v.c_str());
    else if (k == "--sub-qos") o.sub_qos = std::atoi(v.c_str());
    else if (k == "--payload") o.json = v == "json";
    else if (k == "--window") o.window = std::atoi(v.c_str());
    else if (k == "--settle") o.settle = std::atof(v.c_str());
    else Die("unknown option " + k);
  }
  if (o.port <= 0 || o.pubs < 1 || o.subs < 1 || o.qos < 0 || o.qos > 1 || o.sub_qos < 0 || o.sub_qos > 1 ||
      o.window < 1 || o.window > 65535) {
    Die("bad options");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::vector<std::unique_ptr<Sub>> subs;
  for (int i = 0; i < o.subs; ++i) {
    auto s = std::make_unique<Sub>();
    mqtt::Decoder dec;
    s->fd = Connect(o.port, "load-sub-" + std::to_string(i), dec);
    mqtt::Packet sp{.type = mqtt::Type::Subscribe, .id = 1};
    sp.filters.emplace_back("bench/load/#", static_cast<uint8_t>(o.sub_qos));
    if (!WriteAll(s->fd, mqtt::Encode(sp))) Die("SUBSCRIBE");
    for (;;) {
      auto p = ReadPacket(s->fd, dec);
      if (!p) Die("SUBACK");
      if (p->type == mqtt::Type::Suback) break;  // presence notices may come first
    }
    s->got.resize(static_cast<size_t>(o.pubs));
    subs.push_back(std::move(s));
  }
  std::vector<std::unique_ptr<Pub>> pubs;
  for (int i = 0; i < o.pubs; ++i) {
    auto p = std::make_unique<Pub>();
    mqtt::Decoder dec;
    p->fd = Connect(o.port, "load-pub-" + std::to_string(i), dec);
    p->seq_of.resize(65536);
    pubs.push_back(std::move(p));
  }

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<bool> abort{false};
  std::vector<std::thread> threads;
  for (auto& s : subs) threads.emplace_back([&, sp = s.get()] { RunSubscriber(*sp, o, t0); });
  std::vector<std::thread> ackers, writers;
  for (auto& p : pubs) ackers.emplace_back([pp = p.get()] { RunPublisherAcks(*pp); });
  for (int i = 0; i < o.pubs; ++i) writers.emplace_back([&, i] { RunPublisher(*pubs[static_cast<size_t>(i)], i, o, end, abort); });
  for (auto& t : writers) t.join();

  // The last acknowledgements (QoS 1), then the stragglers.
  const auto settle = Clock::now() + std::chrono::seconds(10);
  for (auto& p : pubs) {
    std::unique_lock l(p->mu);
    p->room.wait_until(l, settle, [&] { return p->inflight == 0; });
  }
  uint64_t sent = 0, acked = 0;
  for (auto& p : pubs) {
    sent += p->sent.load();
    acked += o.qos == 1 ? p->acked.load() : p->sent.load();
  }
  auto quiet = Clock::now();
  const auto give_up = quiet + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.settle));
  uint64_t seen = 0;
  for (;;) {
    uint64_t now_seen = 0;
    bool all = true;
    for (auto& s : subs) {
      now_seen += s->unique.load();
      if (!s->closed.load() && s->unique.load() < acked) all = false;
    }
    if (all || Clock::now() > give_up) break;
    if (now_seen != seen) {
      seen = now_seen;
      quiet = Clock::now();
    } else if (Clock::now() - quiet > std::chrono::seconds(3)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& s : subs) {
    s->stopping.store(true);
    ::shutdown(s->fd, SHUT_RDWR);
  }
  for (auto& p : pubs) ::shutdown(p->fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& t : ackers) t.join();

  uint64_t delivered = 0, unique = 0, missing = 0, disconnected = 0;
  int64_t last_ns = 0;
  for (auto& s : subs) {
    delivered += s->delivered.load();
    unique += s->unique.load();
    last_ns = std::max(last_ns, s->last_ns.load());
    if (s->closed.load()) {
      ++disconnected;
      continue;
    }
    if (o.qos != 1) continue;
    for (size_t i = 0; i < pubs.size(); ++i) {
      const auto& acks = pubs[i]->ack_of;
      const auto& got = s->got[i];
      for (size_t q = 0; q < acks.size(); ++q) {
        if (acks[q] && (q >= got.size() || !got[q])) ++missing;
      }
    }
  }
  const uint64_t expected = acked * static_cast<uint64_t>(o.subs);
  const double secs = static_cast<double>(last_ns) / 1e9;
  std::printf("sent=%llu acked=%llu expected=%llu delivered=%llu unique=%llu rate=%.0f dropped=%llu acked_missing=%llu "
              "disconnected=%llu secs=%.2f\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(acked),
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(unique), secs > 0 ? static_cast<double>(delivered) / secs : 0.0,
              static_cast<unsigned long long>(expected > unique ? expected - unique : 0),
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(disconnected), secs);
  for (auto& s : subs) ::close(s->fd);
  for (auto& p : pubs) ::close(p->fd);
  return 0;
}
