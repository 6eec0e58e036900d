/*
 * Checks the line grammar on its own, then the path from a line through processData to the queue
 * or the statistics. The grammar test needs only the parser, whose result Parse flattens to text.
 * The others build a Command on the PluginTest fixture, feed it lines directly without starting a
 * process, and read what arrives on the fixture's queue. Messages left in that queue would be
 * taken for the next line's result, so each reading is received before another line is sent.
 */
#include "datacollectors/custom/lineformat.h"

#include "datacollectors/custom/test_support.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::custom {
namespace {

using platform::base::Duration;
namespace fs = std::filesystem;

using testing::PluginTest;

// "kind k=v k=v" of a parsed line, or the error's text.
std::string Parse(std::string_view line) {
  auto p = sanitizeAndParseData(line);
  if (!p) return p.error().Text();
  std::string out = p->kind == LineKind::kMetric ? "metric" : "error";
  // The map iterates in key order, so the expected texts list keys alphabetically, not as the line
  // has them.
  for (const auto& [k, v] : p->keys) out += " " + k + "=" + v;
  return out;
}

TEST(LineFormat, Grammar) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"metric:n=temperature,vd=21.5,id=room1,u=C", "metric id=room1 n=temperature u=C vd=21.5"},
      {"metric:n=t,vd=1,id=d", "invalid number of elements present in the data"},
      {"metric:n=t,vd=1,id=d,u=C,ts=x,a=b", "invalid number of elements present in the data"},
      {"metric:n=t,vd=1,id=d,x=1", "metric id=d n=t vd=1 x=1"},
      {"metric: n = t , vd = 1 , id = d , u = x", "metric id=d n=t u=x vd=1"},
      {"metric:n=t,vs=a=b,id=d,u=x", "metric id=d n=t u=x vs=a"},
      {"metric:n=t,vd=1,id=d,u=x,", "invalid element format detected in the data"},
      {"metric:n=t,vd,id=d,u=x", "invalid element format detected in the data"},
      {"metric:n=a,n=b,id=d,vd=1", "metric id=d n=b vd=1"},
      // "error" anywhere makes an error report, and only "error:" is cut out.
      {"metric:n=error_count,vd=5,id=d1,u=x", "error id=d1 metric:n=error_count u=x vd=5"},
      {"error:n=probeFault,vs=probe disconnected", "error n=probeFault vs=probe disconnected"},
      {"error:n=a", "error n=a"},
      {"error:", "invalid element format detected in the data"},
      {"hello", "Error in data format from the command"},
      {"", "Error in data format from the command"},
  };
  // The count is checked before the elements and before duplicates merge. The trailing comma makes
  // five elements, which passes the count, and the empty fifth is then refused;
  // `n=a,n=b,id=d,vd=1` counts as four though only three keys remain.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.line), c.want) << c.line;
}

class ProcessData : public PluginTest {};

TEST_F(ProcessData, ReadingsAndRefusals) {
  struct Case {
    const char* line;
    const char* published;  // "none" when nothing is
    const char* error;      // "" when accepted
  } cases[] = {
      {"metric:n=temperature,vd=21.5,id=room1,u=C", "room1/temperature=21.5", ""},
      {"metric:n=on,vb=yes,id=d1,u=x", "d1/on=false", ""},
      {"metric:n=on,vb=True,id=d1,u=x", "d1/on=true", ""},
      {"metric:n=v,vd=abc,id=d1,u=x", "d1/v=0", ""},
      {"metric:n=v,vd=1e999,id=d1,u=x", "d1/v=+Inf", ""},
      {"metric:n=s,vs=a=b,id=d1,u=x", "d1/s=a", ""},
      {"metric:n=t,vd=1,u=C,ts=2024-05-01T13:45:07+05:30", "none", "Error in data format from the command"},
      {"metric:n=t,vd=1,id=d1,u=C", "d1/t=1", ""},
      {"metric:n=t,id=d1,u=C,x=1", "none", "Error in data format from the command"},
      {"metric:n=error_count,vd=5,id=d1,u=x", "none", ""},
      {"metric:n=t,vd=1,id=d", "none", "invalid number of elements present in the data"},
  };
  // One command serves all the rows, so they also show that a refused line doesn't disturb the
  // ones after it.
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  for (const auto& tc : cases) {
    auto st = c->processData(tc.line);
    // Two refusals share a text but not a cause with the parser's: the row without `id` and the
    // one without a value both have four or more elements and parse well, and processData turns
    // them down.
    EXPECT_EQ(st ? "" : st.error().Text(), tc.error) << tc.line;
    // Expecting nothing means waiting out the whole limit, hence the short 50 ms; a reading ends
    // the 5 s wait as soon as it arrives.
    EXPECT_EQ(Next(std::string(tc.published) == "none" ? Duration::Milliseconds(50) : Duration::Seconds(5)),
              tc.published)
        << tc.line;
  }
}

TEST_F(ProcessData, MessageFields) {
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  ASSERT_TRUE(c->processData("metric:n=t,vd=2,id=room2,u=C,ts=2024-05-01T13:45:07.5+05:30"));
  auto m = queue_->ReceiveFor(Duration::Seconds(5));
  ASSERT_TRUE(m);
  // The plain numbers pin the values of the routing constants, so renumbering one of them fails
  // here.
  EXPECT_EQ((*m)->SrcID, 17);
  EXPECT_EQ((*m)->DstID, 10);
  EXPECT_EQ((*m)->Opcode, 3);
  EXPECT_EQ((*m)->GetCtxString("DeviceIP", ""), "room2");
  EXPECT_EQ((*m)->GetCtxString("Unit", ""), "C");
  EXPECT_FALSE((*m)->CtxMap.contains("DataCollectorName"));
  auto ts = (*m)->GetCtxTimestamp(msg::kCtxTimestamp, {});
  // 13:45:07.5 less 5 h 30 min is 08:15:07.5 UTC; UnixSec leaves out the half second.
  EXPECT_EQ(ts.UnixSec(), 1714551307);  // 08:15:07 UTC
  msg::PutMsg(std::move(*m));

  // A trailing Z is not one of the two offset forms: the reading is stamped now.
  ASSERT_TRUE(c->processData("metric:n=t,vd=2,id=room2,u=C,ts=2024-05-01T13:45:07Z"));
  m = queue_->ReceiveFor(Duration::Seconds(5));
  ASSERT_TRUE(m);
  auto now = platform::base::Time::NowUTC().UnixSec();
  // The 5 s tolerance covers the time between stamping and this check, while the 2024 time in the
  // line would fall far outside it.
  EXPECT_NEAR(static_cast<double>((*m)->GetCtxTimestamp(msg::kCtxTimestamp, {}).UnixSec()),
              static_cast<double>(now), 5);
  msg::PutMsg(std::move(*m));
}

TEST_F(ProcessData, ErrorReportsAreCountedUnderTheirName) {
  stats::registerStaticStats();
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  // Repeating a report under one name must add to a single counter, so three lines give 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->processData("error:n=sensorFault,vs=probe disconnected"));
  EXPECT_EQ(stats::CurrentStats()->Get("sensorFault"), 3u);
  bool described = false;
  for (const auto& s : stats::CurrentStats()->GetStatsAsArray()) {
    // The `n` text serves as both name and display name, and `vs` becomes the description. The
    // flag stays false if no entry has the name, so a missing statistic fails too.
    if (s.Name == "sensorFault") described = s.Desc == "probe disconnected" && s.DispName == "sensorFault";
  }
  EXPECT_TRUE(described);
}

}  // namespace
}  // namespace vaxo::datacollectors::custom
