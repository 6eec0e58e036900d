// Test helpers of the polling collectors' tests: a named, configured collector and its counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datacollectors/collector.h"
#include "datacollectors/typelist.h"
#include "memlogger/memlogger.h"

namespace vaxo::datacollectors::modbusclient::poller::testing {

// A collector of class C and `type` that publishes through `out`, named `name` and configured with the enabled
// controller and `options`; the configuration's outcome goes to `st` when given.
template <class C>
std::shared_ptr<C> Configured(std::shared_ptr<processor::Publisher> out, int type, const std::string& name,
                              const std::string& options, base::Status* st = nullptr) {
  auto c = std::make_shared<C>(CollectorDeps{.publisher = std::move(out)});
  c->Init(type);
  c->SetName(name);
  auto r = c->UpdateConfig("id1", R"({"controller":{"status":true,"options":)" + options + "}}");
  if (st != nullptr) *st = r;
  return c;
}

// The value of one error counter of the collector named `name`; -1 when it has none.
inline int64_t Counter(std::string_view name, std::string_view counter) {
  auto c = memlogger::Default()->GetCounters("Data Collectors/" + std::string(name));
  if (!c) return -1;
  return nlohmann::json::parse(*c)[counter]["value"].get<int64_t>();
}

// The text of the first record in the memory log of the collector named `name`.
inline std::string FirstLogLine(std::string_view name) {
  auto buf = memlogger::Default()->GetBuffer("Data Collectors/" + std::string(name));
  if (!buf) return {};
  auto records = nlohmann::json::parse(*buf);
  return records.empty() ? std::string() : records[0]["msg"].get<std::string>();
}

}  // namespace vaxo::datacollectors::modbusclient::poller::testing
