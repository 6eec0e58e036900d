#include "platform/mqttclient/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/chan/task.h"
#include "platform/net/tcp.h"

namespace vaxo::platform::mqttclient::internal {

namespace net = platform::net;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Finds the packets in the library's byte stream (fixed header, remaining length, body) and tells when
// one of them is a PINGREQ (0xC0 with no body).
class PacketScanner {
 public:
  // Returns true when `bytes` completed at least one PINGREQ.
  bool Feed(std::string_view bytes) {
    bool ping = false;
    for (size_t i = 0; i < bytes.size();) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      switch (state_) {
        case State::kHeader:
          header_ = b;
          length_ = 0;
          shift_ = 0;
          state_ = State::kLength;
          ++i;
          break;
        case State::kLength:
          length_ |= static_cast<uint32_t>(b & 0x7F) << shift_;
          shift_ += 7;
          ++i;
          if ((b & 0x80) != 0 && shift_ < 28) break;
          if (length_ == 0) {
            ping = ping || header_ == 0xC0;
            state_ = State::kHeader;
          } else {
            state_ = State::kBody;
          }
          break;
        case State::kBody: {
          const size_t take = std::min<size_t>(length_, bytes.size() - i);
          length_ -= static_cast<uint32_t>(take);
          i += take;
          if (length_ == 0) state_ = State::kHeader;
          break;
        }
      }
    }
    return ping;
  }

 private:
  enum class State { kHeader, kLength, kBody };
  State state_ = State::kHeader;
  uint8_t header_ = 0;
  uint32_t length_ = 0;
  int shift_ = 0;
};

// One connection of the library and its connection to the broker.
struct Pair {
  std::shared_ptr<net::Conn> library;
  std::shared_ptr<net::Conn> broker;
  PacketScanner scanner;           // the library's stream; read on the library connection's I/O thread
  std::atomic<int64_t> ping_at{0};  // when the PINGREQ that waits for an answer passed; 0: none

  void Close() {
    library->Close();
    broker->Close();
  }
};

constexpr size_t kBuffer = 16 * 1024;

}  // namespace

struct Relay::State {
  RelayOptions options;
  std::shared_ptr<net::IoPool> pool = net::SharedPool();
  std::unique_ptr<net::Listener> listener;
  chan::Chan<std::shared_ptr<net::Conn>> accepted{4};
  chan::Task dialer;
  std::mutex mu;
  std::vector<std::shared_ptr<Pair>> pairs;  // open ones; closed ones go at the next connection

  void Join(const std::shared_ptr<net::Conn>& library) {
    auto broker = net::Dial(pool, options.host, options.port, options.dial_timeout);
    if (!broker) {
      library->Close();  // the library sees the attempt fail
      return;
    }
    auto p = std::make_shared<Pair>();
    p->library = library;
    p->broker = *broker;
    {
      std::lock_guard l(mu);
      std::erase_if(pairs, [](const std::shared_ptr<Pair>& q) { return q->library->Closed() && q->broker->Closed(); });
      pairs.push_back(p);
    }
    const base::Duration write_timeout = options.write_timeout;
    const base::Duration ping_timeout = options.ping_timeout;
    std::weak_ptr<Pair> weak = p;

    net::Conn::Reader from_broker;
    // The callbacks hold the pair weakly: the relay's list keeps it.
    from_broker.data = [weak](std::string_view bytes) {
      auto q = weak.lock();
      if (!q) return false;
      q->ping_at = 0;  // the broker is there
      // One piece in flight each way: reading waits until it is written, so nothing piles up here.
      q->library->Write(std::string(bytes), base::Duration{}, [weak](base::Status st) {
        auto r = weak.lock();
        if (!r) return;
        if (st) {
          r->broker->Resume();
        } else {
          r->Close();
        }
      });
      return false;
    };
    from_broker.deadline = [weak, ping_timeout] {
      auto q = weak.lock();
      if (!q) return;
      const int64_t at = q->ping_at.load();
      if (ping_timeout.ns > 0 && at != 0 && nowNs() - at >= ping_timeout.ns) q->Close();
    };
    from_broker.closed = [weak](const std::string&) {
      if (auto q = weak.lock()) q->library->Close();
    };

    net::Conn::Reader from_library;
    from_library.data = [weak, write_timeout](std::string_view bytes) {
      auto q = weak.lock();
      if (!q) return false;
      if (q->scanner.Feed(bytes)) {
        int64_t none = 0;
        q->ping_at.compare_exchange_strong(none, nowNs());
      }
      q->broker->Write(std::string(bytes), write_timeout, [weak](base::Status st) {
        auto r = weak.lock();
        if (!r) return;
        if (st) {
          r->library->Resume();
        } else {
          r->Close();
        }
      });
      return false;
    };
    from_library.closed = [weak](const std::string&) {
      if (auto q = weak.lock()) q->broker->Close();
    };

    // The broker's silence is looked at every second (or every ping time-out, when shorter).
    base::Duration tick = base::Duration::Seconds(1);
    if (ping_timeout.ns > 0 && ping_timeout.ns < tick.ns) tick = ping_timeout;
    p->broker->StartReading(std::move(from_broker), kBuffer, ping_timeout.ns > 0 ? tick : base::Duration{});
    p->library->StartReading(std::move(from_library), kBuffer, base::Duration{});
  }

  void CloseAll() {
    std::vector<std::shared_ptr<Pair>> open;
    {
      std::lock_guard l(mu);
      open.swap(pairs);
    }
    for (auto& p : open) p->Close();
  }
};

base::Result<std::unique_ptr<Relay>> Relay::Start(const RelayOptions& options) {
  auto st = std::make_shared<State>();
  st->options = options;
  std::weak_ptr<State> weak = st;
  auto ln = net::Listener::Listen(st->pool, {.host = "127.0.0.1", .port = "0"}, [weak](std::shared_ptr<net::Conn> c) {
    auto s = weak.lock();
    if (!s || !s->accepted.TrySend(c)) c->Close();
  });
  if (!ln) return std::unexpected(ln.error());
  st->listener = std::move(*ln);
  State* raw = st.get();
  st->dialer = chan::Task::Start("mqtt-relay", [raw](std::stop_token stop) {
    while (auto c = raw->accepted.Receive(stop)) raw->Join(*c);
  });
  return std::unique_ptr<Relay>(new Relay(std::move(st)));
}

Relay::~Relay() {
  state_->listener->Close();
  state_->dialer.StopAndJoin(base::Duration::Seconds(30));
  while (auto c = state_->accepted.TryReceive()) (*c)->Close();
  state_->CloseAll();
}

uint16_t Relay::Port() const { return state_->listener->Port(); }

}  // namespace vaxo::platform::mqttclient::internal
