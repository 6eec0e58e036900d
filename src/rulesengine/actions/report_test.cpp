// The report action: options refused by the schema and by the conversion, a run that mails through
// action-output entry 3 (taken at run time), a failed run, and Stop waiting for a run in progress.
#include "rulesengine/actions/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testing/eventually.h"
#include "rulesengine/reportgen/pkg/datasource/datasource.h"

namespace vaxo::rulesengine::actions {
namespace {

namespace rds = reportgen::pkg::datasource;
namespace rtypes = reportgen::pkg::types;
using platform::testing::Eventually;

// Passes both the schema and the conversion: one CSV report over the last hour in 15-minute
// windows.
constexpr std::string_view kOptions =
    R"({"name":"Boiler daily","format":"csv","emailRecipients":[],"csvReports":[{"csvFileName":"boiler",)"
    R"("timeRangeType":"duration","timeRangeDuration":"1h","aggregationWindow":"15m",)"
    R"("metrics":[{"nodeId":"boiler","metricName":"temp"}]}]})";

// Replaces the user list and the history database with local functions. The atomics steer the
// history query from the test thread: hold keeps it waiting, fail makes it return an error, and
// entered tells that a run has reached it.
class ReportAction : public ::testing::Test {
 protected:
  void SetUp() override {
    reportgen::SetUserListSource([] { return std::make_shared<const std::vector<users::User>>(); });
    rds::SetDefaultTimeSeriesDB(std::make_shared<rds::FuncTimeSeriesDB>(
        [this](const platform::chan::Context&, const rtypes::QueryConfig&) -> base::Result<rtypes::TimeSeriesData> {
          // Set before the wait, so the test knows that the run is inside the query and holds the
          // action's mutex.
          entered.store(true);
          (void)Eventually([this] { return !hold.load(); });
          if (fail.load()) return base::Fail("disk on fire");
          return rtypes::TimeSeriesData{};
        }));
  }
  void TearDown() override {
    WithdrawUses(this);
    // The installed function captures this fixture, so it has to go before the fixture does.
    rds::SetDefaultTimeSeriesDB(nullptr);
    reportgen::SetUserListSource(nullptr);
  }
  std::atomic<bool> fail{false}, hold{false}, entered{false};
  ActionCacheEntry entry;
  dcParameters params;
};

// One refusal for each stage of Init. The name "bad!" is stopped by the schema, while the duration
// "1d12h" gets past the schema and fails in the conversion.
TEST_F(ReportAction, InitRefusals) {
  Report a;
  auto st = a.Init(R"({"name":"bad!","format":"csv","emailRecipients":[],"csvReports":[]})", entry);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Report Name has invalid format")) << st.error().Text();
  st = a.Init(R"({"name":"r","format":"csv","emailRecipients":[],"csvReports":[{"csvFileName":"x",)"
              R"("timeRangeType":"duration","timeRangeDuration":"1d12h","metrics":[{"nodeId":"n","metricName":"m"}]}]})",
              entry);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "error while parsing configuration: converting config: creating time range for CSV report 0: invalid duration: "))
      << st.error().Text();
}

TEST_F(ReportAction, RunMailsThroughEntryThreeAndStopWaits) {
  Report a;
  entry.Name = "csvReport";
  ASSERT_TRUE(a.Init(kOptions, entry));
  // The queue is set after Init, as start-up does for actions loaded from the store.
  MsgChan queue(1);
  // The first run can deliver here only if Run looks the queue up again, since Init ran before it
  // was published.
  PublishUses({.reports = &queue}, this);
  ASSERT_TRUE(a.Run("trig", entry, params));
  auto m = queue.TryReceive();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->GetCtxString("TriggerName", ""), "Boiler daily");
  msg::PutMsg(std::move(*m));

  // Stop returns only after the run in progress has ended.
  hold.store(true);
  // The first run left this true. Without the reset, the wait below would end before the second
  // run had reached the query.
  entered.store(false);
  std::thread run([&] { (void)a.Run("trig", entry, params); });
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    (void)a.Stop();
    stopped.store(true);
  });
  // Gives the stop thread time to reach the mutex. A Stop that did not wait would set stopped in
  // this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  // Lets the query return. The run then ends and frees the mutex, and Stop can go on.
  hold.store(false);
  run.join();
  stop.join();
  EXPECT_TRUE(stopped.load());
  // The second run has mailed its report too, so its message is taken off the queue and handed
  // back.
  if (auto left = queue.TryReceive()) msg::PutMsg(std::move(*left));

  // The caller gets the fixed sentence; the cause, "disk on fire", is not part of the returned
  // text.
  fail.store(true);
  auto st = a.Run("trig", entry, params);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "error generating report");
}

}  // namespace
}  // namespace vaxo::rulesengine::actions
