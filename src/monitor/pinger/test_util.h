// The pinger tests' set-up: a fresh database and device registry, a queue standing in for the data
// path's input, a scripted echo in place of raw ICMP, no start delay, and names resolved without any
// lookup beyond loopback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datacollectors/processor/test_datapath.h"
#include "db/db.h"
#include "flags/flags.h"
#include "monitor/pinger/pinger.h"
#include "platform/net/icmp.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"

namespace vaxo::monitor::pinger::testing {

using platform::base::Duration;

using platform::testing::Eventually;

// Echo replies by address: each run takes the next entry of the address's script (a round-trip time,
// or none for no reply); past the end of the script nothing replies. `fail` makes every run fail, as
// without raw-socket rights.
class FakeNet {
 public:
  struct Host {
    std::vector<std::optional<int>> replies_ms;
    size_t runs = 0;
  };

  void Script(const std::string& addr, std::vector<std::optional<int>> replies_ms) {
    std::lock_guard lock(mu_);
    hosts_[addr] = Host{std::move(replies_ms), 0};
  }
  size_t Runs(const std::string& addr) {
    std::lock_guard lock(mu_);
    return hosts_[addr].runs;
  }
  size_t TotalRuns() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& [a, h] : hosts_) n += h.runs;
    return n;
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

  EchoFactory Factory() {
    return [this](platform::net::IPv4 ip) -> std::shared_ptr<Echoer> { return std::make_shared<Echo>(this, ip.String()); };
  }

 private:
  class Echo final : public Echoer {
   public:
    Echo(FakeNet* net, std::string addr) : net_(net), addr_(std::move(addr)) {}
    platform::base::Status Run(const std::function<void(Duration)>& on_reply) override {
      std::optional<int> reply;
      {
        std::lock_guard lock(net_->mu_);
        if (net_->fail_) return platform::base::Fail("socket: Operation not permitted");
        Host& h = net_->hosts_[addr_];
        if (h.runs < h.replies_ms.size()) reply = h.replies_ms[h.runs];
        ++h.runs;
      }
      if (reply) on_reply(Duration::Milliseconds(*reply));
      return platform::base::Ok();
    }

   private:
    FakeNet* net_;
    std::string addr_;
  };

  std::mutex mu_;
  std::map<std::string, Host> hosts_;
  bool fail_ = false;
};

// Names of the tests' hosts: "localhost" and "host-N" are 127.0.0.1 and 127.0.0.N; others fail.
inline platform::base::Result<platform::net::IPv4> TestResolver(std::string_view host) {
  if (auto ip = platform::net::IPv4::Parse(host)) return *ip;
  if (host == "localhost") return platform::net::IPv4::Of(127, 0, 0, 1);
  if (host.starts_with("host-")) {
    int n = std::atoi(std::string(host.substr(5)).c_str());
    if (n > 0 && n < 255) return platform::net::IPv4::Of(127, 0, 0, static_cast<uint8_t>(n));
  }
  return platform::base::Fail("lookup " + std::string(host) + ": no such host");
}

class PingerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    flags::Get().AppDir = dir_;
    input_ = std::make_shared<MsgChan>(64);
    publisher_ = path_.PublisherOn(input_);
    Open({.publisher = publisher_});
    platform::net::SetResolver(TestResolver);
    SetEchoFactory(net_.Factory());
    SetStartDelay([] { return Duration{}; });
  }
  void TearDown() override {
    ASSERT_TRUE(Eventually([] { return PendingPings() == 0; }));
    Open({});
    SetEchoFactory(nullptr);
    SetStartDelay(nullptr);
    platform::net::SetResolver(nullptr);
    while (input_->TryReceive()) {
    }
    db::Close();
  }

  // A configured monitor (the default options unless `options` is given).
  std::shared_ptr<PINGER> NewPinger(const std::string& options = R"({"type":3,"duration":3,"unit":2,)"
                                                                  R"("readTimeout":10,"numPackets":5,)"
                                                                  R"("maxPercentageLoss":50,"maxRTT":20})") {
    auto p = std::make_shared<PINGER>();
    p->Init(kMonitorType);
    auto st = p->UpdateConfig("", R"({"name":"P","controller":{"status":true,"options":)" + options + "}}");
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return p;
  }

  // The next message published by a ping (waits up to 10 s).
  msg::MsgPtr NextPublished() { return input_->ReceiveFor(Duration::Seconds(10)).value_or(nullptr); }

  platform::testing::TempDir tmp_{"pinger_test"};
  std::string dir_ = tmp_.Path();
  FakeNet net_;
  std::shared_ptr<MsgChan> input_;
  // The device registry and the normaliser the pings' readings go through, onto input_.
  datacollectors::processor::testing::TestDataPath path_;
  std::shared_ptr<datacollectors::processor::Publisher> publisher_;
};

}  // namespace vaxo::monitor::pinger::testing
