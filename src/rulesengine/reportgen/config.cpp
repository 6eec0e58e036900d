// The report action's flat options and their conversion into a ReportConfig.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "platform/json/bind.h"
#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"
#include "rulesengine/reportgen/reportgen.h"
#include "users/users.h"

namespace vaxo::rulesengine::reportgen {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// One CSV attachment as the options spell it. Times and durations stay text here; convertCSV
// chooses which of them count and makeTimeRange parses them.
struct FlatCSVReport {
  std::string description;
  std::string csvFileName;
  std::string timeRangeType;
  // Counts only with exactly two entries, and then overrides timeRangeStart and timeRangeEnd; a
  // list of one or three is ignored.
  std::vector<std::string> timeRange;
  std::string timeRangeDuration;
  std::string timeRangeStart, timeRangeEnd;
  // When false, aggregationWindow is ignored and each metric's own aggregation type is replaced by
  // kAggNone.
  bool aggregateData = false;
  std::string aggregationWindow;
  std::vector<rtypes::MetricAggregateConfig> metrics;
};

// One HTML section with the keys of the text, table and chart kinds side by side. convertSection
// reads only the group that sectionType selects, so a malformed chart range left in a table
// section does not fail the options.
struct FlatSection {
  std::string id, sectionType, sectionTitle;
  std::string marginTop, marginBottom, backgroundColor;
  std::string textContent;
  std::string tableTimeRangeType, tableTimeRangeDuration, tableTimeRangeStart, tableTimeRangeEnd;
  std::vector<std::string> tableTimeRange;
  bool tableAggregateData = false;
  std::string tableAggregationWindow;
  std::vector<rtypes::MetricAggregateConfig> tableMetrics;
  bool tableSummary = false;
  std::string chartType;
  std::string chartTimeRangeType, chartTimeRangeDuration, chartTimeRangeStart, chartTimeRangeEnd;
  std::vector<std::string> chartTimeRange;
  bool chartAggregateData = false;
  std::string chartAggregationWindow;
  std::vector<rtypes::MetricAggregateConfig> chartMetrics;
  int64_t chartWidth = 0, chartHeight = 0;
  std::string chartTitle, chartYAxisLabel;
  bool chartSummary = false;
};

// The options before any checking. `format` decides which part is converted: csvReports for CSV,
// or htmlFileName, reportTitle and sections for HTML.
struct FlatConfig {
  std::string name, description, format;
  std::vector<std::string> emailRecipients;
  std::vector<FlatCSVReport> csvReports;
  std::string htmlFileName, reportTitle, logoUrl;
  int64_t logoWidth = 0, logoHeight = 0;
  std::vector<FlatSection> sections;
  bool saveReportToDisk = false;
};

// Shared by the CSV, table and chart metric lists, whose items have the same three keys and differ
// only in the key of the list itself.
void bindMetrics(json::Binder& b, std::string_view key, std::vector<rtypes::MetricAggregateConfig>* out) {
  b.Records<rtypes::MetricAggregateConfig>(key, out, [](json::Binder& m, rtypes::MetricAggregateConfig& r) {
    m.Field("nodeID", &r.NodeID).Field("metricName", &r.MetricName).Field("aggregationType", &r.AggregationType);
  });
}

// Fills `cfg` in place, so after a failure it may be partly filled and must be discarded, as
// ToReportConfig does.
base::Status decode(std::string_view options, FlatConfig* cfg) {
  auto st = json::Bind(options, [cfg](json::Binder& b) {
    b.Field("name", &cfg->name).Field("description", &cfg->description).Field("format", &cfg->format);
    b.Field("emailRecipients", &cfg->emailRecipients);
    // The inner binder covers one list item, so "description" here is the report's own and does
    // not clash with the configuration's key of the same name.
    b.Records<FlatCSVReport>("csvReports", &cfg->csvReports, [](json::Binder& c, FlatCSVReport& r) {
      c.Field("description", &r.description).Field("csvFileName", &r.csvFileName);
      c.Field("timeRangeType", &r.timeRangeType).Field("timeRange", &r.timeRange);
      c.Field("timeRangeDuration", &r.timeRangeDuration);
      c.Field("timeRangeStart", &r.timeRangeStart).Field("timeRangeEnd", &r.timeRangeEnd);
      c.Field("aggregateData", &r.aggregateData).Field("aggregationWindow", &r.aggregationWindow);
      bindMetrics(c, "metrics", &r.metrics);
    });
    b.Field("htmlFileName", &cfg->htmlFileName).Field("reportTitle", &cfg->reportTitle);
    b.Field("logoUrl", &cfg->logoUrl).Field("logoWidth", &cfg->logoWidth).Field("logoHeight", &cfg->logoHeight);
    b.Records<FlatSection>("sections", &cfg->sections, [](json::Binder& s, FlatSection& r) {
      s.Field("id", &r.id).Field("sectionType", &r.sectionType).Field("sectionTitle", &r.sectionTitle);
      s.Field("marginTop", &r.marginTop).Field("marginBottom", &r.marginBottom);
      s.Field("backgroundColor", &r.backgroundColor).Field("textContent", &r.textContent);
      s.Field("tableTimeRangeType", &r.tableTimeRangeType).Field("tableTimeRangeDuration", &r.tableTimeRangeDuration);
      s.Field("tableTimeRangeStart", &r.tableTimeRangeStart).Field("tableTimeRangeEnd", &r.tableTimeRangeEnd);
      s.Field("tableTimeRange", &r.tableTimeRange).Field("tableAggregateData", &r.tableAggregateData);
      s.Field("tableAggregationWindow", &r.tableAggregationWindow);
      bindMetrics(s, "tableMetrics", &r.tableMetrics);
      s.Field("tableSummary", &r.tableSummary).Field("chartType", &r.chartType);
      s.Field("chartTimeRangeType", &r.chartTimeRangeType).Field("chartTimeRangeDuration", &r.chartTimeRangeDuration);
      s.Field("chartTimeRangeStart", &r.chartTimeRangeStart).Field("chartTimeRangeEnd", &r.chartTimeRangeEnd);
      s.Field("chartTimeRange", &r.chartTimeRange).Field("chartAggregateData", &r.chartAggregateData);
      s.Field("chartAggregationWindow", &r.chartAggregationWindow);
      bindMetrics(s, "chartMetrics", &r.chartMetrics);
      s.Field("chartWidth", &r.chartWidth).Field("chartHeight", &r.chartHeight);
      s.Field("chartTitle", &r.chartTitle).Field("chartYAxisLabel", &r.chartYAxisLabel);
      s.Field("chartSummary", &r.chartSummary);
    });
    b.Field("saveReportToDisk", &cfg->saveReportToDisk);
  });
  // Every binding failure is reduced to this one text; the underlying reason is not passed on.
  if (!st) return base::Fail("invalid configuration provided");
  return base::Ok();
}

// The range from the flat keys: "duration" reads the duration, anything else the two ends; the window
// is always read.
base::Result<rtypes::TimeRange> makeTimeRange(const std::string& type, const std::string& duration,
                                              const std::string& start, const std::string& end,
                                              const std::string& window) {
  rtypes::TimeRange r;
  r.Type = type;
  // Ends sent along with a "duration" type are not parsed, so leftovers there cannot fail the
  // range. Any other type, an unknown one included, needs both ends to be valid ISO 8601 times.
  if (type == "duration") {
    auto d = ParseReportDuration(duration);
    if (!d) return base::Fail(base::Error::Wrap("invalid duration", d.error()));
    r.Duration = *d;
  } else {
    auto s = platform::timefmt::ParseISO8601(start);
    if (!s) return base::Fail(base::Error::Wrap("invalid start time", s.error()));
    auto e = platform::timefmt::ParseISO8601(end);
    if (!e) return base::Fail(base::Error::Wrap("invalid end time", e.error()));
    // The original texts are kept next to the parsed times, so a change to one pair has to be made
    // to the other.
    r.Start = start;
    r.End = end;
    r.StartTime = *s;
    r.EndTime = *e;
  }
  auto w = ParseReportDuration(window);
  if (!w) return base::Fail(base::Error::Wrap("invalid window", w.error()));
  r.Window = *w;
  return r;
}

// With `aggregate` set, "max" stays "max" and an empty type becomes "avg"; without it both become
// kAggNone. Order and duplicates are kept.
std::vector<rtypes::MetricAggregateConfig> convertMetrics(const std::vector<rtypes::MetricAggregateConfig>& in,
                                                          bool aggregate) {
  std::vector<rtypes::MetricAggregateConfig> out;
  out.reserve(in.size());
  for (const auto& m : in) {
    std::string type = std::string(rtypes::kAggNone);
    if (aggregate) type = m.AggregationType.empty() ? std::string("avg") : m.AggregationType;
    // The values are matched by position, so this depends on the order of the members in
    // MetricAggregateConfig.
    out.push_back({m.NodeID, m.MetricName, type});
  }
  return out;
}

// The comparison is case-sensitive: with ".csv", "a" becomes "a.csv", "a.csv" stays, and "a.CSV"
// becomes "a.CSV.csv".
std::string withSuffix(const std::string& name, std::string_view suffix) {
  if (name.size() >= suffix.size() && name.ends_with(suffix)) return name;
  return name + std::string(suffix);
}

// Appends to `cfg` as it goes, so a failure at a later report leaves the earlier ones in place;
// the caller then drops the whole configuration.
base::Status convertCSV(const FlatConfig& flat, ReportConfig& cfg) {
  cfg.Format = std::string(rtypes::kFormatCSV);
  for (size_t i = 0; i < flat.csvReports.size(); ++i) {
    const FlatCSVReport& r = flat.csvReports[i];
    std::string start = r.timeRangeStart, end = r.timeRangeEnd;
    // The comma puts both assignments under the one condition, so the ends are replaced together
    // or not at all.
    if (r.timeRange.size() == 2) start = r.timeRange[0], end = r.timeRange[1];
    // makeTimeRange parses the window in every case, so "0s" stands in when aggregation is off and
    // a leftover aggregationWindow is never read.
    const std::string window = r.aggregateData ? r.aggregationWindow : "0s";
    auto range = makeTimeRange(r.timeRangeType, r.timeRangeDuration, start, end, window);
    // The index counts from 0: a bad range in the second report is named as report 1.
    if (!range) return base::Fail(base::Error::Wrap(fmt::format("creating time range for CSV report {}", i), range.error()));
    rtypes::TableSection table;
    table.TimeRange = std::move(*range);
    table.Metrics = convertMetrics(r.metrics, r.aggregateData);
    rtypes::CSVReportConfig entry;
    entry.Attachmentname = withSuffix(r.csvFileName, ".csv");
    entry.Section.Content = std::move(table);
    cfg.CSVReportsConfig.push_back(std::move(entry));
  }
  return base::Ok();
}

// Type, title and style are taken over for every section; the content depends on the type. A type
// that matches none of the three branches yields a section with empty Content rather than an
// error.
base::Result<rtypes::SectionDefinition> convertSection(const FlatSection& s) {
  rtypes::SectionDefinition def;
  def.Type = s.sectionType;
  def.Title = s.sectionTitle;
  // Only properties with a value are entered, so an absent key means that nothing was set. The map
  // itself is always created, possibly empty, so StyleProps is never null here.
  auto style = std::make_shared<std::map<std::string, std::string>>();
  if (!s.marginTop.empty()) (*style)["marginTop"] = s.marginTop;
  if (!s.marginBottom.empty()) (*style)["marginBottom"] = s.marginBottom;
  if (!s.backgroundColor.empty()) (*style)["backgroundColor"] = s.backgroundColor;
  def.StyleProps = std::move(style);
  if (s.sectionType == rtypes::kSectionText) {
    def.Content["text"] = s.textContent;
  } else if (s.sectionType == rtypes::kSectionTable) {
    std::string start = s.tableTimeRangeStart, end = s.tableTimeRangeEnd;
    if (s.tableTimeRange.size() == 2) start = s.tableTimeRange[0], end = s.tableTimeRange[1];
    const std::string window = s.tableAggregateData ? s.tableAggregationWindow : "0s";
    auto range = makeTimeRange(s.tableTimeRangeType, s.tableTimeRangeDuration, start, end, window);
    if (!range) return base::Fail(base::Error::Wrap("creating table time range", range.error()));
    // Readers of Content must use the same keys and value types as stored here. Table and chart
    // share "timeRange", "metrics" and "summary", so renaming one of those affects both kinds.
    def.Content["timeRange"] = std::move(*range);
    def.Content["metrics"] = convertMetrics(s.tableMetrics, s.tableAggregateData);
    def.Content["summary"] = s.tableSummary;
  } else if (s.sectionType == rtypes::kSectionChart) {
    std::string start = s.chartTimeRangeStart, end = s.chartTimeRangeEnd;
    // Same precedence as for a table: a pair in chartTimeRange wins over the separate start and
    // end.
    if (s.chartTimeRange.size() == 2) start = s.chartTimeRange[0], end = s.chartTimeRange[1];
    const std::string window = s.chartAggregateData ? s.chartAggregationWindow : "0s";
    auto range = makeTimeRange(s.chartTimeRangeType, s.chartTimeRangeDuration, start, end, window);
    if (!range) return base::Fail(base::Error::Wrap("creating chart time range", range.error()));
    def.Content["chartType"] = s.chartType;
    def.Content["timeRange"] = std::move(*range);
    def.Content["metrics"] = convertMetrics(s.chartMetrics, s.chartAggregateData);
    def.Content["width"] = s.chartWidth;
    def.Content["height"] = s.chartHeight;
    def.Content["title"] = s.chartTitle;
    def.Content["yAxisLabel"] = s.chartYAxisLabel;
    def.Content["summary"] = s.chartSummary;
  }
  return def;
}

// Sections are converted in their given order into a local definition, which is moved into `cfg`
// only when all have succeeded. A failed section therefore leaves HTMLReportConfig untouched,
// although Format is already set.
base::Status convertHTML(const FlatConfig& flat, ReportConfig& cfg) {
  cfg.Format = std::string(rtypes::kFormatHTML);
  rtypes::TemplateDefinition def;
  def.AttachmentName = withSuffix(flat.htmlFileName, ".html");
  def.Title = flat.reportTitle;
  for (size_t i = 0; i < flat.sections.size(); ++i) {
    auto s = convertSection(flat.sections[i]);
    if (!s) return base::Fail(base::Error::Wrap(fmt::format("converting section {}", i), s.error()));
    def.Sections.push_back(std::move(*s));
  }
  cfg.HTMLReportConfig = std::move(def);
  return base::Ok();
}

// Guards userSource, which may be replaced while another thread is resolving recipients.
std::mutex userSourceMu;
UserListFn userSource;

}  // namespace

// Replaces the source of accounts for later lookups; an empty function brings back
// users::UserList. A lookup that has already copied the old source finishes with it.
void SetUserListSource(UserListFn fn) {
  std::lock_guard lock(userSourceMu);
  userSource = std::move(fn);
}

// Finds the account by a linear search over a freshly fetched list, so each recipient costs one
// full listing.
base::Result<std::string> getUserEmail(std::string_view id) {
  UserListFn fn;
  {
    // The source is copied under the lock but called outside it, so a slow listing does not block
    // SetUserListSource, and a source that itself calls SetUserListSource does not deadlock.
    std::lock_guard lock(userSourceMu);
    fn = userSource;
  }
  auto list = fn ? fn() : users::UserList();
  if (list) {
    for (const auto& u : *list) {
      if (u.ID != id) continue;
      // Tested before the address: a disabled account without an address is reported as not
      // enabled, so ToReportConfig drops it instead of failing.
      if (!u.Status) return base::Fail(fmt::format("user {} is not enabled", id));
      // ToReportConfig recognises this case by the opening words of the text. Rewording it here
      // alone would make such recipients disappear silently instead of failing the options.
      if (u.Email.empty()) return base::Fail(fmt::format("email not configured for user {}", id));
      return u.Email;
    }
  }
  return base::Fail(fmt::format("user {} not found", id));
}

// Adds a whole-day form to what text::ParseDuration reads: "7d" is 168 hours. The part before the
// final "d" must be an integer, so "1.5d" fails, while text with another ending goes to
// ParseDuration unchanged.
base::Result<base::Duration> ParseReportDuration(std::string_view s) {
  if (!s.empty() && s.back() == 'd') {
    auto days = text::ParseInt(s.substr(0, s.size() - 1));
    if (!days) return base::Fail(days.error());
    constexpr int64_t kDayNs = base::Duration::Hours(24).ns;
    // Checked by division because the product itself could overflow. A day is 86400000000000 ns,
    // so 106751 days still fit in 64 bits and "106752d" is refused; the lower bound does the same
    // for negative counts.
    if (*days > std::numeric_limits<int64_t>::max() / kDayNs || *days < std::numeric_limits<int64_t>::min() / kDayNs) {
      return base::Fail(fmt::format("duration {} out of range", s));
    }
    return base::Duration{*days * kDayNs};
  }
  return text::ParseDuration(s);
}

// Decodes the options, resolves the recipients, then converts the part that `format` selects. The
// result is all or nothing: a partly built configuration is destroyed on failure and never
// returned.
base::Result<std::unique_ptr<ReportConfig>> ConfigConverter::ToReportConfig(std::string_view options) const {
  FlatConfig flat;
  if (auto st = decode(options, &flat); !st) return base::Fail(st.error());
  std::vector<std::string> addresses;
  for (const auto& id : flat.emailRecipients) {
    auto email = getUserEmail(id);
    if (email) {
      // Addresses keep the order of the recipients, and an account listed twice is added twice.
      addresses.push_back(*email);
      continue;
    }
    // A missing or disabled account is dropped; an account without an address fails the options.
    const std::string& why = email.error().Text();
    if (!why.starts_with("email not configured for user ")) continue;
    return base::Fail(base::Error("email config: " + why, email.error()));
  }
  auto cfg = std::make_unique<ReportConfig>();
  cfg->Name = flat.name;
  cfg->Description = flat.description;
  cfg->SendEmailTo = std::move(addresses);
  // Holds every listed ID, dropped accounts included, so it can be longer than SendEmailTo: with
  // two recipients, one of them disabled, it has two entries against one address. The two lists
  // must not be paired by index.
  cfg->UsersList = flat.emailRecipients;
  base::Status st;
  // The chosen converter sets cfg->Format itself, together with the matching content.
  if (flat.format == rtypes::kFormatCSV) {
    st = convertCSV(flat, *cfg);
  } else if (flat.format == rtypes::kFormatHTML) {
    st = convertHTML(flat, *cfg);
  }
  if (!st) return base::Fail(base::Error::Wrap("converting config", st.error()));
  return cfg;
}

}  // namespace vaxo::rulesengine::reportgen
