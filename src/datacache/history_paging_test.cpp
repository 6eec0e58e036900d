// Paged history reads through the real store: three hours of three series of two nodes, some hour files
// compressed, read page by page in both orders and compared with the unpaged read of the same range.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "datacache/datacache.h"
#include "datacache/test_support.h"
#include "datastore/adapter.h"
#include "db/db.h"
#include "platform/chan/clock.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacache {
namespace {

namespace fs = std::filesystem;
using base::Time;

using testing::kT10;  // 2024-05-01T10:00:00Z
constexpr int64_t kSec = 1000;
constexpr int64_t kHour = 3600 * kSec;

// Replaces `path` by its gzip copy `path`.gz, as the store's compression leaves a closed hour.
void Gzip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string data = text.str();
  gzFile gz = gzopen((path + ".gz").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  fs::remove(path);
}

class PagingThroughTheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_.Path() + "/trvaxo.dat"));
    flags::StorageSection cfg;
    cfg.compression_enabled = false;  // the files compressed below are the only ones
    Open(cfg);
    // Every 5 minutes of 10:00, 11:00 and 12:00 UTC: boiler.a (numbers) each time, boiler.b (Booleans)
    // every other time, pump.a (texts) every third time at the same millisecond and every fifth time half
    // a second later (a row of its own); and boiler.a in the last second of each hour.
    for (int h = 0; h < 3; ++h) {
      const int64_t hour = kT10 + h * kHour;
      if (h > 0) clock_.Advance(base::Duration::Hours(1));
      for (int k = 0; k < 12; ++k) {
        const int64_t t = hour + k * 300 * kSec;
        Put("boiler", "a", t, double(h * 100 + k));
        if (k % 2 == 0) Put("boiler", "b", t, k % 4 == 0);
        if (k % 3 == 0) Put("pump", "a", t, "s" + std::to_string(h * 100 + k));
        if (k % 5 == 0) Put("pump", "a", t + 500, "x" + std::to_string(k));
      }
      Put("boiler", "a", hour + kHour - 100, 0.5);
      ASSERT_TRUE(adapter_->store().Flush());
    }
    adapter_->Stop();
    const std::string day = dir_.Path() + "/metrics/2024/05/01/";
    for (const char* file : {"boiler/10.csv", "boiler/11.csv", "pump/11.csv"}) Gzip(day + file);
    ASSERT_TRUE(fs::exists(day + "pump/10.csv"));
    ASSERT_TRUE(fs::exists(day + "boiler/12.csv"));
    Open(cfg);
    cache_ = std::make_unique<DataCache>(adapter_);
  }
  void TearDown() override {
    cache_.reset();
    if (adapter_) adapter_->Stop();
    db::Close();
  }

  void Open(const flags::StorageSection& cfg) {
    auto a = datastore::NewAdapter(dir_.Path() + "/metrics", cfg, {.clock = &clock_});
    ASSERT_TRUE(a) << a.error().Text();
    adapter_ = *a;
  }
  void Put(const std::string& node, const std::string& name, int64_t ms, metric::Any v) {
    metric::Metric m;
    m.SetTime(Time::UnixMilli(ms)).SetVal(std::move(v));
    ASSERT_TRUE(adapter_->Write("byUTC", node, name, m)) << node << "/" << name << " " << ms;
  }

  platform::testing::TempDir dir_{"datacache"};
  platform::chan::FakeClock clock_{Time::UnixMilli(kT10 + kHour / 2)};
  std::shared_ptr<datastore::Adapter> adapter_;
  std::unique_ptr<DataCache> cache_;
};

TEST_F(PagingThroughTheStoreTest, PagesJoinToTheUnpagedRead) {
  const std::vector<std::string> paths = {"/boiler/a", "/pump/a", "/boiler/b"};
  struct Range {
    int64_t from, to;
  };
  const Range ranges[] = {
      {kT10 - kHour, kT10 + 4 * kHour},                 // everything
      {kT10 + 300 * kSec + 1, kT10 + 2 * kHour + 3000 * kSec},  // ends inside minutes that hold more rows
  };
  for (const auto& range : ranges) {
    for (bool desc : {false, true}) {
      auto all = cache_->ReadMetricsHistory("history", paths, range.from, range.to, desc);
      ASSERT_TRUE(all) << all.error().Text();
      ASSERT_GT(all->Timestamps.size(), 40u);
      for (int64_t limit : {1, 2, 7, 1000}) {
        SCOPED_TRACE(::testing::Message() << "from " << range.from << " desc " << desc << " limit " << limit);
        rtypes::TimeSeriesData joined;
        std::optional<int64_t> cursor;
        size_t pages = 0;
        do {
          ASSERT_LE(++pages, all->Timestamps.size() + 1) << "the cursor does not move on";
          auto page = cache_->ReadMetricsHistoryPaginated("history", paths, range.from, range.to, limit, cursor, desc);
          ASSERT_TRUE(page) << page.error().Text();
          ASSERT_LE(page->Timestamps.size(), static_cast<size_t>(limit));
          ASSERT_FALSE(page->Timestamps.empty());
          ASSERT_EQ(page->Metrics.size(), 3u);
          for (const auto& [key, series] : page->Metrics) ASSERT_EQ(series.size(), page->Timestamps.size()) << key;
          if (page->NextCursor) {
            EXPECT_EQ(*page->NextCursor, page->Timestamps.back().UnixMilliseconds());
          }
          joined.Timestamps.insert(joined.Timestamps.end(), page->Timestamps.begin(), page->Timestamps.end());
          for (const auto& [key, series] : page->Metrics) {
            auto& to = joined.Metrics[key];
            to.insert(to.end(), series.begin(), series.end());
          }
          cursor = page->NextCursor;
        } while (cursor);
        ASSERT_EQ(joined.Timestamps.size(), all->Timestamps.size());
        for (size_t i = 0; i < joined.Timestamps.size(); ++i) {
          ASSERT_EQ(joined.Timestamps[i].UnixMilliseconds(), all->Timestamps[i].UnixMilliseconds()) << i;
        }
        EXPECT_EQ(joined.Metrics, all->Metrics);
        if (limit == 1000) {
          EXPECT_EQ(pages, 1u);
        }
      }
    }
  }
  // The unpaged read holds what was written: each hour's last second, the rows pump.a has alone, texts
  // and Booleans.
  auto all = cache_->ReadMetricsHistory("history", paths, kT10 - kHour, kT10 + 4 * kHour, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Timestamps.size(), 3u * (12 + 3 + 1));
  EXPECT_EQ(all->Timestamps.back().UnixMilliseconds(), kT10 + 3 * kHour - 100);
  EXPECT_EQ(all->Metrics["pump.a"][0], rtypes::SeriesValue(std::string("s0")));
  EXPECT_EQ(all->Metrics["pump.a"][1], rtypes::SeriesValue(std::string("x0")));
  EXPECT_EQ(all->Metrics["boiler.b"][0], rtypes::SeriesValue(true));
}

}  // namespace
}  // namespace vaxo::datacache
