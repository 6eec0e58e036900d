/*
 * Takes report actions from their option text through conversion to a finished delivery. The first
 * half checks what ConfigConverter accepts and produces, along with the duration parser, the
 * schema and the summary table. The second half runs converted configurations against a fake
 * database and a one-slot queue, then reads back the queued mail or the saved file. Accounts, the
 * environment variable and the working directory belong to the whole process, so the tests set
 * them and put them back.
 */
#include "rulesengine/reportgen/reportgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonschema/jsonschema.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::rulesengine::reportgen {
namespace {

namespace timefmt = platform::timefmt;
using ::testing::HasSubstr;
using base::Duration;
using base::Time;
using base::Value;

// ---- Fixtures -----------------------------------------------------------------------------------------

std::shared_ptr<std::vector<users::User>> accounts;

// Swaps the whole list rather than editing it. The source reads the global at each lookup, so a
// later call also takes effect for a config that already exists, and a list handed out earlier
// stays alive through its shared pointer.
void SetAccounts(std::vector<users::User> list) {
  accounts = std::make_shared<std::vector<users::User>>(std::move(list));
  SetUserListSource([] { return std::shared_ptr<const std::vector<users::User>>(accounts); });
}

users::User Account(std::string id, bool enabled, std::string email) {
  users::User u;
  u.ID = std::move(id);
  u.Status = enabled;
  u.Email = std::move(email);
  return u;
}

// Gives a test known accounts and no inherited environment setting, and undoes both afterwards, so
// that one test cannot change the recipients or the delivery of the next.
class ReportgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two accounts are usable, one is disabled, and one is enabled but has no address. Conversion
    // treats the last two differently: "off" is dropped, "noaddr" is an error.
    SetAccounts({Account("admin", true, "admin@example.com"), Account("bob", true, "bob@example.com"),
                 Account("off", false, "off@example.com"), Account("noaddr", true, "")});
    // A value of "true" from the calling shell would send reports to disk, and the mail tests
    // would find an empty queue.
    unsetenv("TR_SAVE_REPORT_TO_DISK");
  }
  void TearDown() override {
    SetUserListSource(nullptr);
    unsetenv("TR_SAVE_REPORT_TO_DISK");
  }
};

// The range is 06:00 to 07:00 in UTC, which is why the run tests place their samples there. Text
// passed as extra lands inside the report object after its metrics, so it has to begin with a
// comma; recipients is a complete JSON array.
std::string CSVOptions(std::string extra = "", std::string recipients = R"(["admin"])") {
  return R"({"name":"Boiler daily","description":"Temps","format":"csv","emailRecipients":)" + recipients +
         R"(,"csvReports":[{"csvFileName":"boiler","timeRangeType":"range",)"
         R"("timeRange":["2024-05-01T08:00:00+02:00","2024-05-01T09:00:00+02:00"],"aggregateData":false,)"
         R"("aggregationWindow":"15m","metrics":[{"nodeId":"boiler","metricName":"temp"}])" +
         extra + "}]}";
}

// ---- Conversion ---------------------------------------------------------------------------------------

TEST_F(ReportgenTest, ConversionErrors) {
  struct Case {
    const char* name;
    std::string options;
    const char* error;
  };
  // Two unfinished pieces of JSON: base stops inside the csvReports list and rel stops before the
  // duration value, so a row adds the value and the closing brackets. The name base hides the
  // namespace alias inside this test.
  const std::string base = R"({"name":"R","format":"csv","emailRecipients":[],"csvReports":[)";
  const std::string rel = R"({"csvFileName":"a","timeRangeType":"duration","timeRangeDuration":)";
  // The index in an error counts from zero: the second report's start fails as "CSV report 1",
  // after a first report that converts without a window because it does not aggregate. That start
  // is refused for ending in Z where an offset is required.
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid configuration provided"},
      {"wrong kind", R"({"name":5})", "invalid configuration provided"},
      {"no address", R"({"name":"R","format":"csv","emailRecipients":["noaddr"]})",
       "email config: email not configured for user noaddr"},
      {"empty window", base + rel + R"("1h","aggregateData":true}]})",
       "converting config: creating time range for CSV report 0: invalid window: "},
      {"1d12h", base + rel + R"("1d12h","aggregationWindow":"0s"}]})",
       "converting config: creating time range for CSV report 0: invalid duration: "},
      {"bad start in second report",
       base + rel + R"("1h"},{"csvFileName":"b","timeRangeType":"range","timeRangeStart":"2024-05-01T08:00:00Z",)"
                    R"("timeRangeEnd":"2024-05-01T09:00:00+00:00"}]})",
       "converting config: creating time range for CSV report 1: invalid start time: "},
      {"bad end",
       base + R"({"csvFileName":"b","timeRangeStart":"2024-05-01T08:00:00+00:00","timeRangeEnd":"x"}]})",
       "converting config: creating time range for CSV report 0: invalid end time: "},
      {"table", R"({"name":"R","format":"html","emailRecipients":[],"sections":[{"sectionType":"text"},)"
                R"({"sectionType":"table","tableTimeRangeType":"duration","tableTimeRangeDuration":"x"}]})",
       "converting config: converting section 1: creating table time range: invalid duration: "},
      {"chart", R"({"name":"R","format":"html","emailRecipients":[],"sections":[)"
                R"({"sectionType":"chart","chartTimeRangeType":"duration","chartTimeRangeDuration":"1h",)"
                R"("chartAggregateData":true,"chartAggregationWindow":"5"}]})",
       "converting config: converting section 0: creating chart time range: invalid window: "},
  };
  for (const auto& c : cases) {
    auto r = ConfigConverter().ToReportConfig(c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
  }
}

TEST_F(ReportgenTest, ConversionCSV) {
  auto r = ConfigConverter().ToReportConfig(
      R"({"name":"R","format":"csv","emailRecipients":["ghost","off","admin","bob"],"csvReports":[)"
      R"({"csvFileName":"data.csv","timeRangeType":"duration","timeRangeDuration":"7d","aggregateData":true,)"
      R"("aggregationWindow":"90m","metrics":[{"nodeId":"boiler","metricName":"temp"},)"
      R"({"nodeID":"boiler","metricName":"p","aggregationType":"stddev"}]},)"
      R"({"csvFileName":"a","timeRange":["2024-05-01T00:00:00+02:00","2024-05-02T00:00:00+02:00"],)"
      R"("timeRangeStart":"junk","aggregationWindow":"15m","metrics":[{"nodeId":"n","metricName":"m","aggregationType":"max"}]}]})");
  ASSERT_TRUE(r) << r.error().Text();
  const ReportConfig& cfg = **r;
  EXPECT_EQ(cfg.Format, "csv");
  // Missing and disabled accounts are dropped silently; the entered list is kept whole.
  EXPECT_EQ(cfg.SendEmailTo, (std::vector<std::string>{"admin@example.com", "bob@example.com"}));
  EXPECT_EQ(cfg.UsersList, (std::vector<std::string>{"ghost", "off", "admin", "bob"}));
  ASSERT_EQ(cfg.CSVReportsConfig.size(), 2u);
  EXPECT_EQ(cfg.CSVReportsConfig[0].Attachmentname, "data.csv");
  EXPECT_EQ(cfg.CSVReportsConfig[1].Attachmentname, "a.csv");
  const auto& t0 = std::get<rtypes::TableSection>(cfg.CSVReportsConfig[0].Section.Content);
  EXPECT_EQ(*t0.TimeRange.Duration, Duration::Hours(168));
  EXPECT_EQ(*t0.TimeRange.Window, Duration::Minutes(90));
  EXPECT_EQ(t0.Metrics[0].AggregationType, "avg");     // empty becomes avg
  EXPECT_EQ(t0.Metrics[1].AggregationType, "stddev");  // passed on unchanged
  const auto& t1 = std::get<rtypes::TableSection>(cfg.CSVReportsConfig[1].Section.Content);
  // Not aggregating: window 0s and type none; the two-entry list wins over the start key.
  EXPECT_EQ(*t1.TimeRange.Window, Duration{});
  EXPECT_EQ(t1.Metrics[0].AggregationType, "none");
  EXPECT_EQ(t1.TimeRange.Start, "2024-05-01T00:00:00+02:00");
  // Conversion keeps the offset that was entered, here 7200 seconds, where Validate resolves texts
  // into UTC. The mail text in CSVMailWithSummary shows the range at +0200 accordingly.
  EXPECT_EQ(t1.TimeRange.StartTime->Offset(), 2 * 3600);
  EXPECT_EQ(t1.TimeRange.Type, "");
}

TEST_F(ReportgenTest, ConversionHTML) {
  auto r = ConfigConverter().ToReportConfig(
      R"({"name":"R","format":"html","emailRecipients":[],"htmlFileName":"report.HTML","reportTitle":"T",)"
      R"("logoUrl":"/l.png","sections":[{"sectionType":"text","sectionTitle":"S","textContent":"x","marginTop":"2",)"
      R"("backgroundColor":"#ffeecc"},{"sectionType":"chart","chartType":"bar","chartTimeRangeType":"duration",)"
      R"("chartTimeRangeDuration":"1h","chartAggregateData":false,"chartAggregationWindow":"5m",)"
      R"("chartMetrics":[{"nodeId":"n","metricName":"m"}],"chartHeight":300}]})");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& def = *(*r)->HTMLReportConfig;
  // The check for the ending is case sensitive, so .HTML does not count and .html is added.
  EXPECT_EQ(def.AttachmentName, "report.HTML.html");
  EXPECT_FALSE(def.Logo);
  ASSERT_EQ(def.Sections.size(), 2u);
  EXPECT_EQ(def.Sections[0].StyleProps->size(), 2u);
  // An absent width is stored as 0 rather than left out, so at() finds it. The stored type matters
  // too, since std::get throws for anything but int64_t.
  EXPECT_EQ(std::get<int64_t>(def.Sections[1].Content.at("width")), 0);
  EXPECT_EQ(std::get<int64_t>(def.Sections[1].Content.at("height")), 300);
  EXPECT_EQ(std::get<std::vector<rtypes::MetricAggregateConfig>>(def.Sections[1].Content.at("metrics"))[0].AggregationType,
            "none");

  // "a" is shorter than the ending itself, so the suffix test must cope with short names.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"report.html", "report.html"}, {"report", "report.html"}, {"a", "a.html"}}) {
    auto c = ConfigConverter().ToReportConfig(R"({"name":"R","format":"html","htmlFileName":")" + in + "\"}");
    EXPECT_EQ((*c)->HTMLReportConfig->AttachmentName, want);
  }
}

TEST(ParseReportDurationTest, Texts) {
  EXPECT_EQ(*ParseReportDuration("7d"), Duration::Hours(168));
  EXPECT_EQ(*ParseReportDuration("-1d"), Duration::Hours(-24));
  EXPECT_EQ(*ParseReportDuration("90m"), Duration::Minutes(90));
  EXPECT_EQ(*ParseReportDuration("0"), Duration{});
  // "0" passes above without a unit but "10" does not. The last text overflows: it is about ten
  // trillion days, while a signed 64-bit nanosecond count ends near 106751 days.
  for (const char* bad : {"", "1d12h", "d", "10", "9999999999999d"}) EXPECT_FALSE(ParseReportDuration(bad)) << bad;
}

TEST(SchemaTest, EmbeddedAndChecked) {
  EXPECT_THAT(std::string(Schema()), HasSubstr("\"Report Configuration Schema\""));
  // A well-formed csv document without csvReports is refused, and the message says "CSV Reports"
  // rather than the JSON key.
  auto st = jsonschema::Validate(Schema(), R"({"name":"Daily","format":"csv","emailRecipients":[]})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "CSV Reports is required");
}

TEST(FormatAggregationSummaryTest, Rows) {
  rtypes::Summary s;
  auto v = [](Value x, int64_t n) { return std::optional<rtypes::AggregatedValue>(rtypes::AggregatedValue{{}, "", x, n}); };
  s[{"boiler", "temp"}] = {{"min", v(Value(12.0), 42)}, {"max", v(Value(30.0), 42)}, {"avg", v(Value(20.5), 42)},
                           {"count", v(Value(int64_t{42}), 42)}};
  s[{"boiler", "state"}] = {{"count", v(Value(int64_t{5}), 5)}};
  // A missing entry and one present without a value both have to print N/A: the state row lacks
  // min, max and avg, while this one holds empty values for min and count.
  s[{"a", "b"}] = {{"min", std::nullopt}, {"count", std::nullopt}};
  // The rows went in as temp, state and a.b and come out sorted. Floating values get two decimals,
  // so 12.0 prints as 12.00, and integer counts stay plain.
  EXPECT_EQ(FormatAggregationSummary(s),
            "**Aggregation Summary for Time Range**\n\n| Metric | Min | Max | Avg | Count|\n"
            "| :----------------: | :------------: | :--------: | :----------: | :-----------------:|\n"
            "|**a.b**|N/A|N/A|N/A|N/A|\n"
            "|**boiler.state**|N/A|N/A|N/A|5|\n"
            "|**boiler.temp**|12.00|30.00|20.50|42|");
}

// ---- Runs ---------------------------------------------------------------------------------------------

// A history of one series; counts the queries.
class FakeDB final : public pkg::datasource::TimeSeriesDB {
 public:
  rtypes::TimeSeriesData data;
  bool fail = false;
  int queries = 0;
  // Ignores the time range and window and returns the stored data whole, so a test has to choose
  // samples that fit its range. The count goes up before the failure check, so failed queries
  // count too.
  base::Result<rtypes::TimeSeriesData> Query(const Context&, const rtypes::QueryConfig& cfg) override {
    ++queries;
    if (fail) return base::Fail("disk on fire");
    rtypes::TimeSeriesData out = data;
    // Indexing adds an empty series for a metric that has no data and leaves an existing one
    // alone. An empty range therefore still yields a "boiler.temp" column.
    for (const auto& m : cfg.Metrics) out.Metrics[m.String()];
    return out;
  }
};

struct Mail {
  std::map<std::string, Value> ctx;
  // Gives a marker text for a missing key or a value that is not a string, so a test can assert
  // that a key is missing without at() throwing.
  std::string text(const std::string& key) const {
    auto it = ctx.find(key);
    return it == ctx.end() || !it->second.IsString() ? "<absent>" : it->second.AsString();
  }
};

class RunTest : public ReportgenTest {
 protected:
  std::shared_ptr<FakeDB> db = std::make_shared<FakeDB>();
  // One slot is enough for Run to leave a mail with no receiver running. Tests take the mail
  // before they run again, since the slot stays occupied until then.
  MsgChan queue{1};

  std::unique_ptr<ReportConfig> Make(const std::string& options) {
    auto r = ConfigConverter().ToReportConfig(options);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(r) << r.error().Text();
    (*r)->SetMetricsDB(db);
    (*r)->SetEmailChannel(&queue);
    return std::move(*r);
  }
  // Does not wait: an empty queue gives nullopt, which is how tests show that nothing was mailed.
  std::optional<Mail> Take() {
    auto m = queue.TryReceive();
    if (!m) return std::nullopt;
    Mail mail;
    for (const auto& [k, v] : (*m)->CtxMap) mail.ctx[k] = v;
    EXPECT_EQ((*m)->Opcode, 1);
    EXPECT_EQ((*m)->SrcID, 10);
    EXPECT_EQ((*m)->DstID, 6);
    // Hands the message over, so what the tests need is copied out before this line.
    msg::PutMsg(std::move(*m));
    return mail;
  }
};

TEST_F(RunTest, CSVMailWithSummary) {
  const Time t = timefmt::DateUTC(2024, 5, 1, 6, 0, 0, 0);
  db->data.Timestamps = {t, t.Add(Duration::Seconds(1))};
  db->data.Metrics["boiler.temp"] = {20.0, 21.0};
  auto cfg = Make(CSVOptions());
  ASSERT_TRUE(cfg->Run(Context(), "trig1", "action1"));
  auto mail = Take();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->text("CMD"), "Send");
  EXPECT_EQ(mail->text("TriggerID"), "trig1");
  EXPECT_EQ(mail->text("TriggerName"), "Boiler daily");
  // The window shows 0s although the options say 15m, because aggregateData is false and
  // conversion drops the window.
  EXPECT_EQ(mail->text("Content"),
            "Temps<br><b>Time Range</b>: 2024-05-01T08:00:00+0200 to 2024-05-01T09:00:00+0200<br>"
            "<b>Aggregation Window Duration</b>: 0s");
  // The summary is computed even without aggregation: 20.0 and 21.0 give minimum 20.00, maximum
  // 21.00, average 20.50 and count 2.
  EXPECT_THAT(mail->text("ReportData"), HasSubstr("|**boiler.temp**|20.00|21.00|20.50|2|"));
  const auto& emails = *mail->ctx.at("EmailList").IfList();
  ASSERT_EQ(emails.size(), 1u);
  EXPECT_EQ(emails[0].AsString(), "admin@example.com");
  const auto& att = *mail->ctx.at("Attachments").IfList();
  ASSERT_EQ(att.size(), 1u);
  const auto& a = *att[0].IfMap();
  EXPECT_EQ(a.at("Filename").AsString(), "boiler.csv");
  EXPECT_EQ(a.at("ContentType").AsString(), "text/csv");
  EXPECT_THAT(a.at("Content").AsString(), HasSubstr("Timestamp,boiler.temp\n"));
}

TEST_F(RunTest, EmptyRangeStillMailed) {
  auto cfg = Make(CSVOptions());
  // A range without rows is not a failed run: the mail goes out with a notice in place of the
  // summary and a file holding just the header line.
  ASSERT_TRUE(cfg->Run(Context(), "t", "a"));
  auto mail = Take();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->text("ReportData"), "**Data not available for the given time range**");
  EXPECT_EQ((*mail->ctx.at("Attachments").IfList())[0].IfMap()->at("Content").AsString(), "Timestamp,boiler.temp\n");
}

TEST_F(RunTest, RecipientsResolvedAtEveryRun) {
  auto cfg = Make(CSVOptions("", R"(["admin","bob"])"));
  // bob is disabled, admin deleted, after the action was configured.
  SetAccounts({Account("bob", false, "bob@example.com")});
  // Both addresses were resolved when the config was made, and neither may be used now. With
  // nobody left the run still succeeds and queues a mail with an empty recipient list.
  ASSERT_TRUE(cfg->Run(Context(), "t", "a"));
  auto mail = Take();
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->ctx.at("EmailList").IfList()->empty());
  SetAccounts({Account("bob", true, "bob2@example.com")});
  // The same config again, not converted anew: it picks up bob's changed address, while admin is
  // still missing from the list.
  ASSERT_TRUE(cfg->Run(Context(), "t", "a"));
  mail = Take();
  ASSERT_EQ(mail->ctx.at("EmailList").IfList()->size(), 1u);
  EXPECT_EQ((*mail->ctx.at("EmailList").IfList())[0].AsString(), "bob2@example.com");
}

TEST_F(RunTest, SizeLimit) {
  // One raw row whose text makes the file exactly `size` bytes long.
  const Time t = timefmt::DateUTC(2024, 5, 1, 6, 30, 0, 0);
  // The bytes before the padded value: 22 for the header line, 24 for the time and 1 for the
  // comma, 47 together.
  const std::string head = "Timestamp,boiler.temp\n" + timefmt::Format(t, timefmt::kOffsetTime) + ",";
  for (size_t size : {kMaxAttachmentSize, kMaxAttachmentSize + 1}) {
    db->data.Timestamps = {t};
    // The extra 1 is the row's line feed. For the first size that leaves 10485760 - 47 - 1 =
    // 10485712 characters.
    db->data.Metrics["boiler.temp"] = {std::string(size - head.size() - 1, 'x')};
    auto cfg = Make(CSVOptions());
    ASSERT_TRUE(cfg->Run(Context(), "t", "a"));
    auto mail = Take();
    ASSERT_TRUE(mail);
    // The limit itself is allowed. One byte more drops the attachment, but the mail still goes out
    // with a notice that names both sizes.
    if (size == kMaxAttachmentSize) {
      ASSERT_TRUE(mail->ctx.contains("Attachments"));
      EXPECT_EQ((*mail->ctx.at("Attachments").IfList())[0].IfMap()->at("Content").AsString().size(), size);
      EXPECT_THAT(mail->text("Content"), ::testing::Not(HasSubstr("exceeds")));
    } else {
      EXPECT_FALSE(mail->ctx.contains("Attachments"));
      EXPECT_THAT(mail->text("Content"),
                  HasSubstr("<br><br><b>Attachment size (10485761 bytes) exceeds maximum allowed size (10485760 bytes)</b><br>"));
    }
  }
}

TEST_F(RunTest, SaveToDiskOnlyForExactlyTrue) {
  platform::testing::TempDir tmp("reportgen_test");
  const std::filesystem::path dir = tmp.Path();
  const auto old = std::filesystem::current_path();
  // Reports are saved relative to the working directory, so the test moves into a temporary one
  // and returns at the end.
  std::filesystem::current_path(dir);
  db->data.Timestamps = {timefmt::DateUTC(2024, 5, 1, 6, 30, 0, 0)};
  db->data.Metrics["boiler.temp"] = {20.0};
  // "true" comes last so that no file from an earlier round upsets the check for "TRUE" or "1".
  // The variable then stays "true" for the file name check below.
  for (const char* value : {"TRUE", "1", "true"}) {
    setenv("TR_SAVE_REPORT_TO_DISK", value, 1);
    auto cfg = Make(CSVOptions());
    ASSERT_TRUE(cfg->Run(Context(), "t", "a"));
    const bool saved = std::string_view(value) == "true";
    EXPECT_EQ(std::filesystem::exists(dir / "boiler.csv"), saved) << value;
    // Saving replaces mailing. Taking the mail also empties the queue for the next round.
    EXPECT_EQ(Take().has_value(), !saved) << value;
  }
  struct stat st{};
  ASSERT_EQ(stat((dir / "boiler.csv").c_str(), &st), 0);
  // The group and other write bits, 0022, are masked off on both sides, so the comparison covers
  // the remaining permission bits of 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022u);
  std::ifstream in(dir / "boiler.csv");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("Timestamp,boiler.temp\n2024-05-01T06:30:00+0000,20\n"));

  // A name that is not a plain file name is refused (the options come from outside).
  auto cfg = Make(CSVOptions());
  // Set after conversion, so Run itself has to refuse the name.
  cfg->CSVReportsConfig[0].Attachmentname = "../escape.csv";
  auto r = cfg->Run(Context(), "t", "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to save report: failed to write report: "));
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "escape.csv"));
  std::filesystem::current_path(old);
}

TEST_F(RunTest, Failures) {
  db->fail = true;
  auto cfg = Make(CSVOptions());
  auto r = cfg->Run(Context(), "t", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to generate report: failed to fetch data: failed to fetch data: disk on fire");
  // A failed query sends nothing, unlike a range without rows, which is mailed.
  EXPECT_FALSE(Take());

  auto html = Make(R"({"name":"R","format":"html","emailRecipients":[],"htmlFileName":"r","sections":[]})");
  // Conversion fills HTMLReportConfig for this format, so the test empties and then replaces it by
  // hand to reach these errors.
  html->HTMLReportConfig.reset();
  EXPECT_EQ(html->Run(Context(), "t", "a").error().Text(), "template or templateConfig must be provided");
  html->HTMLReportConfig = rtypes::TemplateDefinition{};
  html->HTMLReportConfig->Sections.push_back({"Text", "", {}, nullptr});
  EXPECT_EQ(html->Run(Context(), "t", "a").error().Text(),
            "failed to parse template: failed to parse section: unsupported section type: Text");
}

TEST_F(RunTest, HTMLMailAndOnlyTheFirstCSVReport) {
  db->data.Timestamps = {timefmt::DateUTC(2024, 5, 1, 6, 30, 0, 0)};
  db->data.Metrics["boiler.temp"] = {20.0};
  auto html = Make(R"({"name":"R","description":"Weekly","format":"html","emailRecipients":["admin"],)"
                   R"("htmlFileName":"r","reportTitle":"T","sections":[{"sectionType":"table","tableTimeRangeType":"range",)"
                   R"("tableTimeRange":["2024-05-01T00:00:00+00:00","2024-05-02T00:00:00+00:00"],)"
                   R"("tableAggregationWindow":"1h","tableMetrics":[{"nodeId":"boiler","metricName":"temp"}]}]})");
  ASSERT_TRUE(html->Run(Context(), "t", "a"));
  auto mail = Take();
  ASSERT_TRUE(mail);
  // An html mail carries the description as it stands, without the range and window lines or the
  // ReportData summary that a csv mail has.
  EXPECT_EQ(mail->text("Content"), "Weekly");
  EXPECT_EQ(mail->text("ReportData"), "<absent>");
  const auto& a = *(*mail->ctx.at("Attachments").IfList())[0].IfMap();
  EXPECT_EQ(a.at("Filename").AsString(), "r.html");
  EXPECT_EQ(a.at("ContentType").AsString(), "text/html");
  EXPECT_THAT(a.at("Content").AsString(), HasSubstr(">20.00</td>"));

  // The html run has already queried the database, so the count starts again from zero.
  db->queries = 0;
  auto two = Make(R"({"name":"R","format":"csv","emailRecipients":[],"csvReports":[)"
                  R"({"csvFileName":"one","timeRangeType":"duration","timeRangeDuration":"1h","metrics":[{"nodeId":"n","metricName":"m"}]},)"
                  R"({"csvFileName":"two","timeRangeType":"duration","timeRangeDuration":"1h","metrics":[{"nodeId":"n","metricName":"m"}]}]})");
  ASSERT_TRUE(two->Run(Context(), "t", "a"));
  // One query shows that the second report is not even generated, and the attachment name shows
  // which of the two was used.
  EXPECT_EQ(db->queries, 1);
  EXPECT_EQ((*Take()->ctx.at("Attachments").IfList())[0].IfMap()->at("Filename").AsString(), "one.csv");
}

}  // namespace
}  // namespace vaxo::rulesengine::reportgen
