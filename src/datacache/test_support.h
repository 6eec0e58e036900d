// Helpers of this package's tests: a history store that keeps what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datastore/adapter.h"
#include "datatable/datatable.h"

namespace vaxo::datacache::testing {

namespace base = platform::base;

// 2024-05-01 10:00:00 UTC in Unix milliseconds: the hour the tests file their readings in.
inline constexpr int64_t kT10 = 1714557600000;

// Single writes go into one list under mu, whatever their logger type, and the table reads build
// their answer from that list. Read and ReadStacked never look at it: they return a text made from
// their arguments.
class FakeHistory : public datastore::HistoryStore {
 public:
  struct Write {
    std::string node, metric;
    metric::Metric m;
  };
  base::Status Write(std::string_view, std::string_view node, std::string_view metric_name,
                     const metric::Metric& m) override {
    std::lock_guard lock(mu);
    writes.push_back({std::string(node), std::string(metric_name), m});
    return {};
  }
  // Only the first node shows in the text: nodes {"n1", "n2"}, metric "temp", range "a" to "b",
  // interval 10 and fn 1 give "read n1 temp a b 10 1".
  std::string Read(std::string_view, const std::vector<std::string>& nodes, std::string_view metric_name,
                   std::string_view from, std::string_view to, int interval, int fn) override {
    return fmt::format("read {} {} {} {} {} {}", nodes.empty() ? "" : nodes[0], metric_name, from, to, interval, fn);
  }
  std::string ReadStacked(std::string_view, const std::vector<std::string>& streams, std::string_view,
                          std::string_view, int, int) override {
    return fmt::format("stacked {}", streams.size());
  }
  // Every kept write of the streams, whatever the range; the texts asked for are remembered.
  std::unique_ptr<datatable::DataTable> ReadTable(std::string_view, const std::vector<std::string>& streams,
                                                  std::string_view from, std::string_view to, int,
                                                  int) override {
    std::lock_guard lock(mu);
    // Overwritten by each call, so they hold the range of the last table read, paginated ones
    // included.
    asked_from = std::string(from);
    asked_to = std::string(to);
    auto t = std::make_unique<datatable::DataTable>(streams);
    for (const auto& w : writes) {
      // A stream matches only when spelled exactly this way: node "n1" with metric "temp" needs
      // "/n1/temp".
      std::string path = "/" + w.node + "/" + w.metric;
      for (const auto& s : streams) {
        if (s == path) (void)t->AddValue(w.m.Time().UnixMilliseconds(), s, w.m.Data());
      }
    }
    return t;
  }
  Page ReadTablePaginated(std::string_view lt, const std::vector<std::string>& streams, std::string_view from,
                          std::string_view to, int i, int f, int64_t, int64_t, bool) override {
    // Takes no lock here because ReadTable locks mu, which is not recursive. Limit, cursor and
    // direction are ignored: one page holds everything.
    return Page{ReadTable(lt, streams, from, to, i, f), 0, false};
  }
  void Stop() override { stopped = true; }

  std::mutex mu;
  // The word struct is needed: inside the class the method Write hides the type of the same name.
  std::vector<struct Write> writes;
  std::string asked_from, asked_to;
  bool stopped = false;
};

}  // namespace vaxo::datacache::testing
