// Test fixture of the storage adapter: a database and an adapter in a temporary folder, a fake clock
// standing at 2024-05-01T10:30:00Z, a fixed local zone two hours east of UTC, the lines the logging
// facility writes, and requests served through the package's routes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datastore/adapter.h"
#include "datastore/handlers.h"
#include "datastore/internal.h"
#include "db/db.h"
#include "platform/chan/clock.h"
#include "platform/http/router.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"

namespace vaxo::datastore {

namespace testutil {

namespace fs = std::filesystem;
namespace chan = platform::chan;

inline constexpr int64_t kTen = 1714557600000;  // 2024-05-01T10:00:00Z
inline constexpr int64_t kMin = 60000;

// Every line the logging facility writes while the object lives (info, warnings, errors, trace).
class LogLines {
 public:
  LogLines() {
    rlog::Initialize({});
    rlog::SetDebug(true);
    rlog::SetDebugLevel(1);
    auto keep = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return platform::base::Ok();
    };
    rlog::SetEventStoreWriter(keep);
    rlog::SetTraceRecordWriter(keep);
  }
  ~LogLines() {
    rlog::SetEventStoreWriter(nullptr);
    rlog::SetTraceRecordWriter(nullptr);
    rlog::SetDebug(false);
    rlog::SetDebugLevel(7);
  }
  // Whether a line contains every one of `parts`.
  bool Has(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "<+02>-2", 1);
    tzset();
    base_ = dir_ + "/metrics";
    ASSERT_TRUE(db::Open(dir_ + "/trvaxo.dat"));
    OpenAdapter();
    auto v1 = router_.Group("/v1");
    RegisterRoutes(router_, v1, {.list_metric_paths = [this] {
                     return list_metric_paths ? list_metric_paths() : std::vector<std::string>{};
                   }});
  }

  void TearDown() override {
    if (adapter_) adapter_->Stop();
    adapter_.reset();
    setActiveAdapterForTest(nullptr);
    db::Close();
  }

  void OpenAdapter(const flags::StorageSection& cfg = {}) {
    if (adapter_) adapter_->Stop();
    auto a = NewAdapter(base_, cfg, {.clock = &clock_});
    ASSERT_TRUE(a) << a.error().Text();
    adapter_ = *a;
  }

  static metric::Metric At(int64_t ms, metric::Any v) {
    metric::Metric m;
    m.SetTime(platform::base::Time::UnixMilli(ms)).SetVal(std::move(v));
    return m;
  }

  platform::base::Status Put(std::string_view node, std::string_view name, int64_t ms, metric::Any v) {
    return adapter_->Write("byUTC", node, name, At(ms, std::move(v)));
  }

  // What the store holds of `node` in the current hour.
  std::vector<tsmem::DataPoint> Stored(const std::string& node) {
    EXPECT_TRUE(adapter_->store().Flush());
    auto rows = adapter_->store().Query(chan::Context::Background(), {tsmem::WithQuerySources({node})});
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<tsmem::DataPoint>{};
  }

  void Flush() { ASSERT_TRUE(adapter_->store().Flush()); }

  platform::http::Response Do(std::string method, std::string path, std::string body = "",
                              std::string content_type = "application/json") {
    platform::http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = std::move(path);
    if (!body.empty()) req.headers.Add("Content-Type", std::move(content_type));
    req.body = std::move(body);
    return router_.Serve(req);
  }

  // The metric paths the export route is handed (empty unless the test sets it).
  ListMetricPathsFunc list_metric_paths;
  platform::testing::TempDir tmp_{"datastore"};
  std::string dir_ = tmp_.Path();
  std::string base_;
  chan::FakeClock clock_{platform::base::Time::UnixMilli(kTen + 30 * kMin)};
  LogLines log_;
  std::shared_ptr<Adapter> adapter_;
  platform::http::Router router_;
};

}  // namespace testutil
}  // namespace vaxo::datastore
