// Test support of the Modbus packages: a fixture with a fresh database, device
// registry, data cache (no history), memory logger and output queue, and a fake Modbus TCP device; and
// what the engines' tests ask of them alike (one poll's message, a collector's counters and memory log).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacache/datacache.h"
#include "datacollectors/modbusclient/internal/poll.h"
#include "datacollectors/processor/test_datapath.h"
#include "flags/flags.h"
#include "memlogger/memlogger.h"
#include "platform/modbus/fake_device.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::modbusclient::testing {

using platform::testing::Eventually;

class ModbusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    cache_ = std::make_shared<datacache::DataCache>(nullptr);
    memlogger::Reset(dir_);
    queue_ = std::make_shared<internal::MsgChan>(16);
    publisher_ = path_.PublisherOn(queue_);
  }
  void TearDown() override {
    while (queue_->TryReceive()) {
    }
  }

  // Runs one poll of `engine` (a Modbus or LabJack engine) and returns the data of the message it
  // published, or nothing; `seen`, when given, looks at the message first.
  template <class Engine>
  std::optional<std::map<std::string, double>> PollOnce(Engine& engine,
                                                        const std::function<void(const msg::Msg&)>& seen = {}) {
    uint64_t before = engine.Polls();
    engine.Execute();
    EXPECT_TRUE(Eventually([&] { return engine.Polls() > before; }));
    auto m = queue_->TryReceive();
    if (!m) return std::nullopt;
    if (seen) seen(**m);
    std::map<std::string, double> out;
    for (const auto& [k, v] : (*m)->DataMap) out[k] = v.AsFloat();
    msg::PutMsg(std::move(*m));
    return out;
  }
  // The counter `name` of the collector named `collector`: 0 when the collector has no counters (the
  // engines make none of their own), -1 when it has others only.
  static int64_t CounterOf(std::string_view collector, std::string_view name) {
    auto c = memlogger::Default()->GetCounters(memlogger::CollectorSignature(collector));
    if (!c) return 0;
    auto j = nlohmann::json::parse(*c);
    return j.contains(name) ? j[name]["value"].get<int64_t>() : -1;
  }
  // The lines of the collector's memory log, oldest first.
  static std::vector<std::string> MemLogOf(std::string_view collector) {
    std::vector<std::string> out;
    auto b = memlogger::Default()->GetBuffer(memlogger::CollectorSignature(collector));
    if (!b) return out;
    for (const auto& r : nlohmann::json::parse(*b)) out.push_back(r["msg"]);
    return out;
  }

  platform::testing::TempDir tmp_{"modbus"};
  std::string dir_ = tmp_.Path();
  platform::modbus::testing::FakeDevice dev_;
  std::shared_ptr<internal::MsgChan> queue_;
  // The device registry and the normaliser the polls' readings go through, onto queue_.
  datacollectors::processor::testing::TestDataPath path_;
  std::shared_ptr<processor::Publisher> publisher_;
  // The data cache (no history) the engines' write operations read.
  std::shared_ptr<datacache::DataCache> cache_;
};

}  // namespace vaxo::datacollectors::modbusclient::testing
