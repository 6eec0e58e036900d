// A MetricReadWriter for tests: an in-memory data cache that keeps every value written per "/node/metric",
// oldest first, with its time, and lets a test set what the registry lists.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/metric_read_writer.h"

namespace vaxo::types::testing {

class FakeMetricReadWriter : public MetricReadWriter {
 public:
  using Result = platform::base::Result<std::vector<platform::base::ValueMap>>;
  using History = platform::base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData>;

  // Answers `rows` (or fails with `list_error`), and keeps the search and exclusions asked for.
  Result ListMetrics(std::string_view search, std::string_view, int64_t,
                     const std::vector<std::string>& exclude) override {
    std::lock_guard lock(mu_);
    last_search = std::string(search);
    last_exclude = exclude;
    if (list_error) return platform::base::Fail(*list_error);
    return rows;
  }
  platform::base::Result<NodeList> ListNodes(bool) override { return NodeList{}; }
  platform::base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(Path(node, name));
    if (it == values_.end()) return platform::base::Fail("metric not found");
    metric::Metric m;
    m.SetVal(it->second.back().first).SetTime(it->second.back().second);
    return m;
  }
  // History is not kept.
  History ReadMetricsHistory(std::string_view, const std::vector<std::string>&, int64_t, int64_t, bool) override {
    return platform::base::Fail("not kept");
  }
  History ReadMetricsHistoryPaginated(std::string_view, const std::vector<std::string>&, int64_t, int64_t, int64_t,
                                      std::optional<int64_t>, bool) override {
    return platform::base::Fail("not kept");
  }
  platform::base::Result<metric::Any> ReadPreviousMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(Path(node, name));
    if (it == values_.end()) return platform::base::Fail("metric not found");
    if (it->second.size() < 2) return metric::Any{};
    return it->second[it->second.size() - 2].first;
  }
  // The value before the newest kept sample of that time and value.
  platform::base::Result<metric::Any> ReadPreviousMetricBefore(std::string_view node, std::string_view name,
                                                               platform::base::Time t,
                                                               const platform::base::Value& value) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(Path(node, name));
    if (it == values_.end()) return platform::base::Fail("metric not found");
    const metric::Any want = metric::Normalize(metric::Any(value));
    const auto& samples = it->second;
    for (size_t i = samples.size(); i-- > 0;) {
      if (samples[i].second.Equal(t) && samples[i].first == want) return i == 0 ? metric::Any{} : samples[i - 1].first;
    }
    return platform::base::Fail("sample not found");
  }
  // Keeps every data entry, normalised, under the message's DeviceID ("unknown" without one).
  void WriteData(const msg::Msg& m) override {
    std::lock_guard lock(mu_);
    const std::string node = m.GetCtxString(msg::kCtxDeviceID, "unknown");
    for (const auto& [name, v] : m.DataMap) {
      values_[Path(node, name)].emplace_back(metric::Normalize(metric::Any(v)), platform::base::Time::Now());
    }
    ++messages_;
  }
  // Keeps `v` as it is given.
  platform::base::Status WriteMetric(std::string_view node, std::string_view name, metric::Any v) override {
    return WriteMetricWithTimestamp(node, name, std::move(v), platform::base::Time::Now());
  }
  platform::base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any v,
                                                  platform::base::Time t) override {
    std::lock_guard lock(mu_);
    values_[Path(node, name)].emplace_back(std::move(v), t);
    return platform::base::Ok();
  }

  // Adds a sample of /node/metric, normalised as the data cache keeps it.
  void Put(std::string_view node, std::string_view name, metric::Any v,
           platform::base::Time t = platform::base::Time::Unix(1000, 0)) {
    std::lock_guard lock(mu_);
    values_[Path(node, name)].emplace_back(metric::Normalize(std::move(v)), t);
  }
  // Every value kept under /node/metric, oldest first.
  std::vector<metric::Any> Values(std::string_view node, std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<metric::Any> out;
    auto it = values_.find(Path(node, name));
    if (it != values_.end()) {
      for (const auto& sample : it->second) out.push_back(sample.first);
    }
    return out;
  }
  // How many messages WriteData was given.
  int Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  std::vector<platform::base::ValueMap> rows;  // what ListMetrics answers
  std::optional<std::string> list_error;       // when set, ListMetrics fails with it
  std::string last_search;
  std::vector<std::string> last_exclude;

 private:
  static std::string Path(std::string_view node, std::string_view name) {
    return "/" + std::string(node) + "/" + std::string(name);
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<metric::Any, platform::base::Time>>> values_;
  int messages_ = 0;
};

}  // namespace vaxo::types::testing
