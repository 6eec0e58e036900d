#include "tsmem/internal/disk/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/record.h"
#include "tsmem/internal/disk/tree_testutil.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using platform::testing::Eventually;
using platform::testing::TempDir;
using testing::WriteFile;
using testing::WriteGzip;

constexpr std::string_view kHead = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n";
constexpr int64_t kMar5 = 1709596800000;  // 2024-03-05T00:00:00Z
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

std::string Line(int64_t ts, std::string_view src, std::string_view attr, std::string_view value) {
  return fmt::format("{},{},{},{},float64,,,\n", ts, src, attr, value);
}

// "ts source attr value" of each row, in the order given.
std::vector<std::string> Brief(const std::vector<QueryResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(fmt::format("{} {} {} {}", r.Timestamp, r.Source, r.Attribute, r.Value));
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  std::string At(std::string_view rel) const { return dir_.Path() + "/" + std::string(rel); }
  TempDir dir_;
};

TEST_F(ReaderTest, LinesAreParsedAsCSVAndMalformedOnesSkipped) {
  const int64_t t = kMar5 + 10 * kHour;
  std::string body = std::string(kHead) +
                     Line(t + 1, "s", "a", "1") +
                     "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n" +
                     fmt::format("{},s,a,2,float64,,\n", t + 2) +            // 7 fields
                     fmt::format("{},s,a,3,float64,,,,\n", t + 3) +          // 9 fields
                     fmt::format("{},s,a,4\"x,float64,,,\n", t + 4) +        // quote in unquoted field
                     "abc,s,a,5,float64,,,\n" +                             // timestamp not a number
                     "\n" +
                     fmt::format("{},s,a,\"x,\"\"y\"\"\nz\",string,,,\r\n", t + 6) +
                     fmt::format("{}, s ,a,7,float64,,,\n", t + 7);
  WriteFile(At("2024/03/05/s/10.csv"), body);
  Reader r(dir_.Path());
  auto rows = r.Query({});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Brief(*rows), (std::vector<std::string>{
                              fmt::format("{} s a 1", t + 1),
                              fmt::format("{} s a x,\"y\"\nz", t + 6),
                              fmt::format("{}  s  a 7", t + 7),
                          }));
  EXPECT_EQ((*rows)[1].DataType, "string");
}

TEST_F(ReaderTest, HeaderIsSkippedOnlyAsFirstRecordAndFilesMayLackIt) {
  const int64_t t = kMar5 + 10 * kHour;
  WriteFile(At("2024/03/05/s/10.csv"), Line(t, "s", "a", "1") + Line(t + 1, "s", "a", "2"));
  auto rows = Reader(dir_.Path()).Query({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(ReaderTest, TimeRangeIsHalfOpenAndPrunesDays) {
  // Rows on three days; the folder of a day outside the range is not read at all (a broken file there
  // would not matter), and an end at midnight reads that day but returns none of its rows.
  for (int d = 0; d < 3; ++d) {
    const int64_t day = kMar5 + d * kDay;
    WriteFile(At(fmt::format("2024/03/0{}/s/00.csv", 5 + d)),
              std::string(kHead) + Line(day, "s", "a", std::to_string(d)) +
                  Line(day + kHour / 2, "s", "a", std::to_string(d) + ".5"));
  }
  Reader r(dir_.Path());
  struct Case {
    int64_t start, end;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {0, 0, {"0", "0.5", "1", "1.5", "2", "2.5"}},
      {-5, -1, {"0", "0.5", "1", "1.5", "2", "2.5"}},
      {kMar5 + kDay, 0, {"1", "1.5", "2", "2.5"}},                  // start row included
      {0, kMar5 + kDay + kHour / 2, {"0", "0.5", "1"}},             // end row excluded
      {kMar5, kMar5 + kDay, {"0", "0.5"}},                           // end at midnight
      {kMar5 + kDay + 1, kMar5 + 2 * kDay + 1, {"1.5", "2"}},
  };
  for (const auto& c : cases) {
    auto rows = r.Query({TimeRange(c.start, c.end)});
    ASSERT_TRUE(rows);
    std::vector<std::string> got;
    for (const auto& row : *rows) got.push_back(row.Value);
    EXPECT_EQ(got, c.values) << c.start << ".." << c.end;
  }
}

TEST_F(ReaderTest, FolderNamesAndFileNames) {
  const int64_t t = kMar5 + 5 * kHour;
  WriteFile(At("2024/3/05/s/05.csv"), Line(t, "s", "a", "month-3"));
  WriteFile(At("2024/03/05/s/5.csv"), Line(t + 1, "s", "a", "hour-5"));
  WriteFile(At("2024/13/05/s/05.csv"), Line(t + 2, "s", "a", "month-13"));
  WriteFile(At("2024/abc/05/s/05.csv"), Line(t + 3, "s", "a", "month-abc"));
  WriteFile(At("2024/03/32/s/05.csv"), Line(t + 4, "s", "a", "day-32"));
  WriteFile(At("2024/03/05/s/artifacts/05.csv"), Line(t + 5, "s", "a", "artifact"));
  WriteFile(At("2024/03/05/s/05.csv.gz.tmp"), Line(t + 6, "s", "a", "temp"));
  WriteFile(At("2024/03/05/s/notes.txt"), Line(t + 7, "s", "a", "text"));
  Reader r(dir_.Path());
  auto rows = r.Query({});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& row : *rows) got.push_back(row.Value);
  EXPECT_EQ(got, (std::vector<std::string>{"month-3", "hour-5"}));

  auto hours = r.ListHours("s", base::Time::UnixMilli(kMar5));
  ASSERT_TRUE(hours);
  EXPECT_EQ(*hours, std::vector<int>{5});
}

TEST_F(ReaderTest, PlainAndCompressedFilesReadAlikeAndDamagedOnesAreDropped) {
  const int64_t t = kMar5 + 10 * kHour;
  WriteFile(At("2024/03/05/s/10.csv"), std::string(kHead) + Line(t + 3, "s", "a", "plain"));
  // Two members, as left by a late value joined to an hour already compressed.
  WriteGzip(At("2024/03/05/s/09.csv.gz"),
            {std::string(kHead) + Line(t - 2, "s", "a", "gz1"), std::string(kHead) + Line(t - 1, "s", "a", "gz2")});
  // A cut-off copy: its rows are dropped whole; one with a bad header is skipped.
  std::string whole;
  {
    WriteGzip(At("tmp.gz"), {std::string(kHead) + Line(t + 5, "t", "a", "cut") + std::string(20000, '\n')});
    whole = testing::ReadFile(At("tmp.gz"));
  }
  WriteFile(At("2024/03/05/t/10.csv.gz"), whole.substr(0, whole.size() - 12));
  WriteFile(At("2024/03/05/u/10.csv.gz"), Line(t + 6, "u", "a", "not-gzip"));
  Reader r(dir_.Path());
  auto rows = r.Query({});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& row : *rows) got.push_back(row.Value);
  EXPECT_EQ(got, (std::vector<std::string>{"gz1", "gz2", "plain"}));

  auto hours = r.ListHours("s", base::Time::UnixMilli(kMar5));
  ASSERT_TRUE(hours);
  EXPECT_EQ(*hours, (std::vector<int>{9, 10}));
}

TEST_F(ReaderTest, SourceAndAttributeFilters) {
  const int64_t t = kMar5 + 10 * kHour;
  for (std::string_view s : {"boiler", "pump", "Boiler"}) {
    WriteFile(At(fmt::format("2024/03/05/{}/10.csv", s)),
              std::string(kHead) + Line(t, s, "temp", "1") + Line(t + 1, s, "flow", "2"));
  }
  Reader r(dir_.Path());
  auto rows = r.Query({Sources({"boiler", "pump"}), Attributes({"temp"})});
  ASSERT_TRUE(rows);
  std::vector<std::string> got = Brief(*rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{fmt::format("{} boiler temp 1", t), fmt::format("{} pump temp 1", t)}));
  // A later option of a kind replaces the earlier one.
  rows = r.Query({Sources({"pump"}), Sources({"Boiler"})});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Source, "Boiler");
}

TEST_F(ReaderTest, MissingTreeGivesEmptyAnswers) {
  Reader r(dir_.Path() + "/nothing");
  auto rows = r.Query({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto sources = r.ListSources();
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->empty());
  auto hours = r.ListHours("s", base::Time::UnixMilli(kMar5));
  ASSERT_TRUE(hours);
  EXPECT_TRUE(hours->empty());
  // A base that is a file cannot be listed: that is an error.
  WriteFile(At("file"), "x");
  EXPECT_FALSE(Reader(At("file")).Query({}));
}

TEST_F(ReaderTest, Listings) {
  WriteFile(At("2024/03/05/b/10.csv"), kHead);
  WriteFile(At("2024/03/07/a/00.csv.gz"), "");
  WriteFile(At("2024/03/07/a/00.csv"), "");
  WriteFile(At("2024/3/6/a"), "");  // an entry of any kind counts for the date
  WriteFile(At("byUTC/x/y/legacy/1.csv"), "");
  Reader r(dir_.Path());
  auto sources = r.ListSources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::vector<std::string>{"a", "b", "legacy"}));
  auto dates = r.ListDates("a");
  ASSERT_TRUE(dates);
  ASSERT_EQ(dates->size(), 2u);
  EXPECT_EQ((*dates)[0].UnixMilliseconds(), kMar5 + kDay);  // by date, not by folder name
  EXPECT_EQ((*dates)[1].UnixMilliseconds(), kMar5 + 2 * kDay);
  auto hours = r.ListHours("a", base::Time::UnixMilli(kMar5 + 2 * kDay));
  ASSERT_TRUE(hours);
  EXPECT_EQ(*hours, (std::vector<int>{0, 0}));
}

TEST_F(ReaderTest, ListHoursRefusesSourcesThatLeaveTheTree) {
  Reader r(dir_.Path());
  for (std::string_view s : {"..", "../../etc", "a/b", "a\\b", ""}) {
    auto h = r.ListHours(s, base::Time::UnixMilli(kMar5));
    ASSERT_FALSE(h) << s;
    EXPECT_TRUE(h.error().Is(ErrInvalidSource)) << s;
  }
}

TEST_F(ReaderTest, QueryRefusesMoreRowsThanItsLimit) {
  const int64_t t = kMar5 + 10 * kHour;
  std::string body(kHead);
  for (int i = 0; i < 10; ++i) body += Line(t + i, "s", "a", "1");
  WriteFile(At("2024/03/05/s/10.csv"), body);
  EXPECT_TRUE(Reader(dir_.Path(), 10).Query({}));
  auto rows = Reader(dir_.Path(), 9).Query({});
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(ErrTooManyRows));
  EXPECT_EQ(Reader(dir_.Path(), 9).Query({TimeRange(t, t + 9)})->size(), 9u);
}

// Scan hands rows on in time order over files of several sources, hours and days, plain and compressed,
// with lines out of order within a file and a file of another name that may hold any hour of its day; a
// scan stopped after a few rows has read only the files of the hours up to its stop.
TEST_F(ReaderTest, ScanGivesRowsInTimeOrderAndReadsOnlyUpToItsStop) {
  const int64_t t = kMar5 + 10 * kHour;
  WriteFile(At("2024/03/05/a/10.csv"), std::string(kHead) + Line(t + 7, "a", "x", "7") + Line(t + 2, "a", "x", "2"));
  WriteFile(At("2024/03/05/b/10.csv"), std::string(kHead) + Line(t + 4, "b", "x", "4") + Line(t + 1, "b", "x", "1"));
  WriteGzip(At("2024/03/05/a/11.csv.gz"), {std::string(kHead) + Line(t + kHour + 5, "a", "x", "h5") +
                                           Line(t + kHour, "a", "x", "h0")});
  WriteFile(At("2024/03/05/a/old.csv"), std::string(kHead) + Line(t + 3, "a", "x", "old3") +
                                            Line(t + 2 * kHour, "a", "x", "old-h2"));
  WriteFile(At("2024/03/06/a/00.csv"), std::string(kHead) + Line(kMar5 + kDay, "a", "x", "d2"));
  std::string many(kHead);
  for (int i = 0; i < 50; ++i) many += Line(kMar5 + kDay + kHour + i, "a", "x", "many");
  WriteFile(At("2024/03/06/a/01.csv"), many);

  auto scan = [&](std::vector<QueryOption> opts, bool descending, size_t stop_after, size_t* read) {
    std::vector<std::string> got;
    auto st = Reader(dir_.Path()).Scan(
        opts, descending,
        [&](QueryResult&& r) {
          got.push_back(r.Value);
          return got.size() < stop_after;
        },
        read);
    EXPECT_TRUE(st);
    return got;
  };
  const std::vector<std::string> all_asc = {"1", "2", "old3", "4", "7", "h0", "h5", "old-h2", "d2"};
  size_t read = 0;
  auto got = scan({}, false, SIZE_MAX, &read);
  ASSERT_EQ(got.size(), all_asc.size() + 50);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 9), all_asc);
  EXPECT_EQ(read, got.size());

  struct Case {
    std::vector<QueryOption> opts;
    bool descending;
    size_t stop_after;
    std::vector<std::string> want;
    size_t most_read;  // rows read from the files at most
  };
  const Case cases[] = {
      // Ascending, stopped in the first hour: the hour's two files and the day-wide one are read.
      {{}, false, 3, {"1", "2", "old3"}, 6},
      // Only source a; the range cuts the first rows off.
      {{Sources({"a"}), TimeRange(t + 3, kMar5 + 2 * kDay)}, false, 4, {"old3", "7", "h0", "h5"}, 6},
      // Descending from the newest: the 50 rows of the last hour are read, nothing older.
      {{}, true, 2, {"many", "many"}, 50},
      // Descending within day one: the day-wide file is held back until its hours are passed.
      {{TimeRange(kMar5, kMar5 + kDay)}, true, 4, {"old-h2", "h5", "h0", "7"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("descending {} stop {}", c.descending, c.stop_after));
    size_t n = 0;
    EXPECT_EQ(scan(c.opts, c.descending, c.stop_after, &n), c.want);
    EXPECT_LE(n, c.most_read);
  }
}

TEST_F(ReaderTest, StreamSendsRowsInFileOrder) {
  const int64_t t = kMar5 + 10 * kHour;
  WriteFile(At("2024/03/05/b/10.csv"), std::string(kHead) + Line(t + 2, "b", "a", "b10-1") + Line(t, "b", "a", "b10-2"));
  WriteFile(At("2024/03/05/a/11.csv"), std::string(kHead) + Line(t + kHour, "a", "a", "a11"));
  WriteGzip(At("2024/03/05/a/10.csv.gz"), {std::string(kHead) + Line(t + 5, "a", "a", "a10")});
  WriteFile(At("2024/03/06/a/00.csv"), std::string(kHead) + Line(kMar5 + kDay, "a", "a", "next-day"));
  // Ordered as whole paths are: ".../a-b/10.csv" before ".../a/10.csv.gz".
  WriteFile(At("2024/03/05/a-b/10.csv"), std::string(kHead) + Line(t + 9, "a-b", "a", "a-b10"));
  Reader r(dir_.Path());
  auto s = r.Stream(chan::Context::Background(), {});
  ASSERT_TRUE(s);
  std::vector<std::string> got;
  while (auto row = (*s)->Rows().Receive()) got.push_back(row->Value);
  EXPECT_EQ(got, (std::vector<std::string>{"a-b10", "a10", "a11", "b10-1", "b10-2", "next-day"}));
}

TEST_F(ReaderTest, StreamEndsWhenItsContextIsDoneOrItIsDropped) {
  const int64_t t = kMar5 + 10 * kHour;
  std::string body(kHead);
  for (int i = 0; i < 500; ++i) body += Line(t + i, "s", "a", std::to_string(i));
  WriteFile(At("2024/03/05/s/10.csv"), body);
  Reader r(dir_.Path());

  // Cancelled while the queue is full: the queue closes without the pending row.
  chan::Context ctx = chan::Context::WithCancel(chan::Context::Background());
  auto s = r.Stream(ctx, {});
  ASSERT_TRUE(s);
  auto& rows = (*s)->Rows();
  ASSERT_TRUE(Eventually([&] { return rows.Len() == rows.Cap(); }));
  ctx.Cancel();
  ASSERT_TRUE(Eventually([&] { return rows.Closed(); }));
  size_t n = 0;
  while (rows.Receive()) ++n;
  EXPECT_EQ(n, 100u);

  // Dropped before it is drained: the producer stops instead of waiting for ever.
  auto dropped = r.Stream(chan::Context::Background(), {});
  ASSERT_TRUE(dropped);
  dropped->reset();
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk
