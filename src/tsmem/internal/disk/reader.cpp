/*
 * Reads time-series rows back from CSV files, plain or gzipped, that lie in folders nested as
 * year, month, day and source under a base directory. The options of a query are folded into one
 * queryConfig, which the folder walk uses to skip days and sources and the row reader uses to
 * filter single rows. On these two steps rest three ways to read: one collects and sorts
 * everything up to a row limit, one merges file by file in time order, and one feeds a bounded
 * queue from a background task. A callback that returns false stops the walk or the file early,
 * and that counts as success, so callers keep their own note of why they stopped. The listings at
 * the end look at folder and file names only and open no data file.
 */
#include "tsmem/internal/disk/reader.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/csv/csv.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/gzip.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/internal/disk/record.h"
#include "tsmem/internal/disk/treewalk.h"

namespace vaxo::tsmem::internal::disk {

const base::Error ErrTooManyRows =
    base::Error::Sentinel("disk: query matches too many rows (narrow the range or stream it)");

namespace {

// Capacity of the queue between the background producer and the consumer of a RowStream, which
// bounds how many rows wait there unread.
constexpr size_t kStreamQueue = 100;
// Must cover the highest column that readHourFile indexes, f[7], since it reads f[0] to f[7]
// without checking the size.
constexpr size_t kFieldsPerLine = 8;
// The longest line a file may hold before the line is skipped as malformed.
constexpr size_t kMaxLineBytes = size_t{1} << 20;

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The range is half-open, [start_ms, end_ms), and a bound of zero or less means no bound on that
// side. With 1000 and 2000, a row at 1000 matches and one at 2000 does not.
QueryOption TimeRange(int64_t start_ms, int64_t end_ms) {
  return [start_ms, end_ms](queryConfig& c) {
    c.startTime = start_ms;
    c.endTime = end_ms;
  };
}
// Replaces any earlier list instead of adding to it; an empty list lets every source through.
QueryOption Sources(std::vector<std::string> sources) {
  return [sources = std::move(sources)](queryConfig& c) { c.sources = sources; };
}
QueryOption Attributes(std::vector<std::string> attributes) {
  return [attributes = std::move(attributes)](queryConfig& c) { c.attributes = attributes; };
}

namespace {

queryConfig Apply(std::span<const QueryOption> options) {
  queryConfig cfg;
  for (const auto& o : options) {
    // An empty option is skipped, as calling it would throw. Options run in order, so the later of
    // two that set the same field wins.
    if (o) o(cfg);
  }
  return cfg;
}

}  // namespace

// ---- Reading one file --------------------------------------------------------------------------------------

base::Status readHourFile(const std::string& path, const queryConfig& cfg,
                          const std::function<bool(QueryResult&&)>& emit, const std::stop_token& stop) {
  // Compression is told from the name alone, so a gzipped file must end in ".gz".
  auto file = hourFileReader::Open(path, path.ends_with(".gz"));
  if (!file) return base::Fail(file.error());
  platform::csv::ReaderOptions opts;
  opts.fields_per_record = kFieldsPerLine;
  opts.max_record_bytes = kMaxLineBytes;
  platform::csv::Reader csv((*file)->Stream(), opts);
  std::vector<std::string> f;
  bool first = true;
  for (;;) {
    // A requested stop ends the file with Ok, so the status does not tell a full read from an
    // interrupted one.
    if (stop.stop_requested()) return base::Ok();
    auto next = csv.Next(&f);
    // Only the first record may be a header, and the flag is cleared even if that record is
    // malformed. A later line starting with "timestamp" is dropped as well, but because it does
    // not parse as a number.
    const bool was_first = first;
    first = false;
    if (!next) {
      // A read error ends the loop, since trying again could repeat it forever; the check of Err()
      // after the loop turns it into a failed status. Other errors concern one record only.
      if (next.error().Is(platform::csv::ErrRead())) break;
      continue;  // a malformed record: the next one is read
    }
    if (!*next) break;
    if (was_first && f[0] == "timestamp") continue;
    auto ts = platform::text::ParseInt(f[0], 10, 64);
    if (!ts) continue;
    if (cfg.startTime > 0 && *ts < cfg.startTime) continue;
    if (cfg.endTime > 0 && *ts >= cfg.endTime) continue;
    if (!cfg.sources.empty() && !Contains(cfg.sources, f[1])) continue;
    if (!cfg.attributes.empty() && !Contains(cfg.attributes, f[2])) continue;
    QueryResult row;
    row.Timestamp = *ts;
    // The fields can be moved out because f is not used again before the next call to Next fills
    // it.
    row.Source = std::move(f[1]);
    row.Attribute = std::move(f[2]);
    row.Value = std::move(f[3]);
    row.DataType = std::move(f[4]);
    row.SemanticType = std::move(f[5]);
    row.Units = std::move(f[6]);
    row.Metadata = std::move(f[7]);
    if (!emit(std::move(row))) return base::Ok();
  }
  if ((*file)->Err()) return base::Fail(*(*file)->Err());
  return base::Ok();
}

// ---- Finding the files -------------------------------------------------------------------------------------

Reader::Reader(std::string base_dir, size_t max_query_rows)
    : baseDir_(trimDir(std::move(base_dir))), maxQueryRows_(max_query_rows) {}

namespace {

// Entries ordered as their full paths are: by name followed by a slash for folders, so that "a" comes
// after "a-b" as "a/..." does after "a-b/...".
std::vector<dirEntry> SortedAsPaths(std::vector<dirEntry> entries) {
  auto key = [](const dirEntry& e) { return e.isDir ? e.name + "/" : e.name; };
  std::sort(entries.begin(), entries.end(), [&](const dirEntry& a, const dirEntry& b) { return key(a) < key(b); });
  return entries;
}

}  // namespace

namespace {

// findHourFiles, telling `fn` the midnight (UTC, ms) of the file's day folder and the file's name too.
base::Status walkHourFiles(const std::string& base_dir, const queryConfig& cfg,
                           const std::function<bool(const std::string&, int64_t, std::string_view)>& fn) {
  // Holds views into cfg.sources, so cfg must outlive the walk and stay unchanged during it.
  std::set<std::string_view> wanted(cfg.sources.begin(), cfg.sources.end());
  // Day folders are compared by their midnight, so the bounds are floored to midnight too. A start
  // at 10:30 compared as it is would drop that day's own folder, whose midnight is earlier.
  const int64_t start_day = cfg.startTime > 0 ? FloorDay(cfg.startTime) : 0;
  const int64_t end_day = cfg.endTime > 0 ? FloorDay(cfg.endTime) : 0;
  // Only a failure to list the base directory fails the walk; the deeper folders are listed with
  // listDir, which hands back no status here.
  auto years = listDirChecked(base_dir);
  if (!years) return base::Fail(years.error());
  for (const dirEntry& y : SortedAsPaths(std::move(*years))) {
    if (!y.isDir || !parseDecimal(y.name)) continue;
    const std::string ypath = base_dir + "/" + y.name;
    for (const dirEntry& m : SortedAsPaths(listDir(ypath))) {
      auto month = m.isDir ? parseDecimal(m.name) : std::nullopt;
      if (!month || *month < 1 || *month > 12) continue;
      const std::string mpath = ypath + "/" + m.name;
      for (const dirEntry& d : SortedAsPaths(listDir(mpath))) {
        auto day = d.isDir ? parseDecimal(d.name) : std::nullopt;
        if (!day || *day < 1 || *day > 31) continue;
        const int64_t midnight = dayMidnight(*parseDecimal(y.name), *month, *day);
        if (cfg.startTime > 0 && midnight < start_day) continue;
        // The day the end falls on is kept, even when the end is exactly its midnight; the row
        // filter then drops its rows at or past the end.
        if (cfg.endTime > 0 && midnight > end_day) continue;
        const std::string dpath = mpath + "/" + d.name;
        for (const dirEntry& src : SortedAsPaths(listDir(dpath))) {
          if (!src.isDir) continue;
          if (!wanted.empty() && !wanted.contains(src.name)) continue;
          const std::string spath = dpath + "/" + src.name;
          for (const dirEntry& f : SortedAsPaths(listDir(spath))) {
            if (f.isDir) continue;
            if (!f.name.ends_with(".csv") && !f.name.ends_with(".csv.gz")) continue;
            if (!fn(spath + "/" + f.name, midnight, f.name)) return base::Ok();
          }
        }
      }
    }
  }
  return base::Ok();
}

// The span of times an hour file holds, [lo, hi) in ms: its hour for "HH.csv" and "HH.csv.gz" (the only
// names the writer gives), its whole day for any other name.
struct fileSpan {
  std::string path;
  int64_t lo = 0;
  int64_t hi = 0;
};

// For "07.csv.gz" the stem is "07", so the span runs from 7 to 8 hours past midnight, that is from
// 25,200,000 to 28,800,000 ms. "7.csv" and "24.csv" fail the length or range test and get the
// whole day, which is wider and so cannot cause a file to be left out wrongly.
fileSpan spanOf(std::string path, int64_t midnight, std::string_view name) {
  std::string_view stem = name;
  if (stem.ends_with(".gz")) stem.remove_suffix(3);
  if (stem.ends_with(".csv")) stem.remove_suffix(4);
  const auto hour = stem.size() == 2 ? parseDecimal(stem) : std::nullopt;
  if (hour && *hour >= 0 && *hour < 24) {
    const int64_t lo = midnight + *hour * kHourMillis;
    return {std::move(path), lo, lo + kHourMillis};
  }
  return {std::move(path), midnight, midnight + kDayMillis};
}

}  // namespace

// Visits files in path order, which for rows within a source's day is by file name and not by
// timestamp across sources.
base::Status findHourFiles(const std::string& base_dir, const queryConfig& cfg,
                           const std::function<bool(const std::string&)>& fn) {
  return walkHourFiles(base_dir, cfg, [&](const std::string& path, int64_t, std::string_view) { return fn(path); });
}

// Rows of one file are staged in fileRows and join the result only once that file has been read
// without error. Rows with equal timestamps come out in no fixed order, as the sort is not stable.
base::Result<std::vector<QueryResult>> Reader::Query(std::span<const QueryOption> options) const {
  const queryConfig cfg = Apply(options);
  std::vector<QueryResult> rows;
  std::vector<QueryResult> fileRows;
  bool tooMany = false;
  auto found = findHourFiles(baseDir_, cfg, [&](const std::string& path) {
    fileRows.clear();
    auto st = readHourFile(path, cfg, [&](QueryResult&& r) {
      // Staged rows count towards the limit before their file is known to be good. With a limit of
      // 2, the third matching row sets tooMany, and the query returns the error and no partial
      // result.
      if (rows.size() + fileRows.size() >= maxQueryRows_) {
        tooMany = true;
        return false;
      }
      fileRows.push_back(std::move(r));
      return true;
    });
    if (tooMany) return false;
    // A file that could not be read whole counts as unreadable: none of its rows.
    if (st) std::move(fileRows.begin(), fileRows.end(), std::back_inserter(rows));
    return true;
  });
  if (!found) return base::Fail(found.error());
  if (tooMany) return base::Fail(ErrTooManyRows);
  std::sort(rows.begin(), rows.end(),
            [](const QueryResult& a, const QueryResult& b) { return a.Timestamp < b.Timestamp; });
  return rows;
}

// Gives rows in time order without holding the whole range in memory. The order depends on each
// file's rows lying inside the span its name stands for.
base::Status Reader::Scan(std::span<const QueryOption> options, bool descending,
                          const std::function<bool(QueryResult&&)>& emit, size_t* rows_read) const {
  const queryConfig cfg = Apply(options);
  // Only the file names are gathered first; a file whose span lies outside the range is not read.
  std::vector<fileSpan> files;
  auto found = walkHourFiles(baseDir_, cfg, [&](const std::string& path, int64_t midnight, std::string_view name) {
    fileSpan f = spanOf(path, midnight, name);
    // Since hi is exclusive, a file with hi equal to the start has nothing to give, and neither
    // has one whose lo equals the exclusive end.
    if ((cfg.startTime > 0 && f.hi <= cfg.startTime) || (cfg.endTime > 0 && f.lo >= cfg.endTime)) return true;
    files.push_back(std::move(f));
    return true;
  });
  if (!found) return base::Fail(found.error());
  // Files are read in the order their spans begin (end, descending); after each, the rows that no file
  // still to be read can come before (after) are final and are handed on in order. What is held at a
  // time is thus the rows of the files that overlap one hour.
  std::stable_sort(files.begin(), files.end(), [&](const fileSpan& a, const fileSpan& b) {
    return descending ? a.hi > b.hi : a.lo < b.lo;
  });
  auto before = [&](const QueryResult& a, const QueryResult& b) {
    return descending ? a.Timestamp > b.Timestamp : a.Timestamp < b.Timestamp;
  };
  std::vector<QueryResult> held;
  std::vector<QueryResult> fileRows;
  for (size_t i = 0; i < files.size(); ++i) {
    fileRows.clear();
    auto st = readHourFile(files[i].path, cfg, [&](QueryResult&& r) {
      fileRows.push_back(std::move(r));
      return true;
    });
    // Adds to the caller's counter without resetting it, and includes rows read from a file that
    // then failed and is dropped.
    if (rows_read != nullptr) *rows_read += fileRows.size();
    // A file that could not be read whole counts as unreadable: none of its rows (as Query).
    if (st) std::move(fileRows.begin(), fileRows.end(), std::back_inserter(held));
    const bool last = i + 1 == files.size();
    // Ascending, with a whole-day file followed by 05.csv and 06.csv, the bound after the first is
    // 05:00: its earlier rows go out and the rest stay held. After 05.csv the bound is 06:00, and
    // after the last file everything goes out.
    const int64_t bound = last ? 0 : (descending ? files[i + 1].hi : files[i + 1].lo);
    auto settled = [&](const QueryResult& r) {
      return last || (descending ? r.Timestamp >= bound : r.Timestamp < bound);
    };
    // Partitioning first means only the settled rows are sorted; the others wait unsorted for a
    // later round.
    auto cut = std::partition(held.begin(), held.end(), settled);
    std::sort(held.begin(), cut, before);
    for (auto it = held.begin(); it != cut; ++it) {
      if (!emit(std::move(*it))) return base::Ok();
    }
    held.erase(held.begin(), cut);
  }
  return base::Ok();
}

RowStream::~RowStream() {
  // Must finish before the members are destroyed.
  producer_ = chan::Task();  // asks the producer to stop and waits for it
}

// Rows arrive in path order and, within a file, in file order, not sorted by time. Each is sent as
// soon as it is read, so a file that fails partway has already delivered its earlier rows, unlike
// in Query and Scan.
base::Result<std::unique_ptr<RowStream>> Reader::Stream(const chan::Context& ctx,
                                                        std::span<const QueryOption> options) const {
  queryConfig cfg = Apply(options);
  // The base directory is listed once here so that its failure is the caller's error; the walk itself
  // runs in the producer, folder by folder.
  if (auto top = listDirChecked(baseDir_); !top) return base::Fail(top.error());
  std::unique_ptr<RowStream> s(new RowStream());
  s->rows_ = std::make_shared<chan::Chan<QueryResult>>(kStreamQueue);
  // The task captures copies of the base path and the queue pointer, so it does not depend on the
  // Reader living on. The queue has to be created before this point, because the capture copies
  // rows_ now.
  s->producer_ = chan::Task::Start(
      "tsmem-stream", [base = baseDir_, rows = s->rows_, cfg = std::move(cfg), ctx](std::stop_token tok) {
        // Joins the caller's context with the task's own token, so that either cancelling the
        // context or destroying the RowStream stops the producer.
        const chan::Context done = chan::Context::WithStopToken(ctx, tok);
        const std::stop_token stop = done.StopToken();
        (void)findHourFiles(base, cfg, [&](const std::string& path) {
          // A stop seen inside readHourFile leaves sent_all true, so this check is what ends the
          // walk at the next file.
          if (done.Done()) return false;
          bool sent_all = true;
          (void)readHourFile(
              path, cfg,
              [&](QueryResult&& r) {
                sent_all = rows->Send(std::move(r), stop);
                return sent_all;
              },
              stop);
          return sent_all;
        });
        // Reached after a full walk and after a stop alike, so the consumer is told in both cases
        // that no more rows follow.
        rows->Close();
      });
  return s;
}

// ---- Listings ----------------------------------------------------------------------------------------------

base::Result<std::vector<std::string>> Reader::ListSources() const {
  // The set merges a source found under many days into one name and yields the names sorted.
  std::set<std::string> names;
  auto top = listDirChecked(baseDir_);
  if (!top) return base::Fail(top.error());
  for (const dirEntry& y : *top) {
    if (!y.isDir) continue;
    for (const dirEntry& m : listDir(baseDir_ + "/" + y.name)) {
      if (!m.isDir) continue;
      for (const dirEntry& d : listDir(baseDir_ + "/" + y.name + "/" + m.name)) {
        if (!d.isDir) continue;
        for (const dirEntry& s : listDir(baseDir_ + "/" + y.name + "/" + m.name + "/" + d.name)) {
          if (s.isDir) names.insert(s.name);
        }
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<std::vector<base::Time>> Reader::ListDates(std::string_view source) const {
  std::vector<int64_t> days;
  auto st = walkDays(baseDir_, [&](const dayFolder& day) {
    for (const dirEntry& e : listDir(day.path)) {
      // The source is only compared with names and never becomes part of a path, so it needs no
      // check like the one in ListHours. The return leaves the callback for this day alone, so a
      // day is added at most once.
      if (e.name == source) {
        days.push_back(day.midnight);
        return;
      }
    }
  });
  if (!st) return base::Fail(st.error());
  std::sort(days.begin(), days.end());
  std::vector<base::Time> out;
  out.reserve(days.size());
  for (int64_t ms : days) out.push_back(base::Time::UnixMilli(ms));
  return out;
}

base::Result<std::vector<int>> Reader::ListHours(std::string_view source, base::Time date) const {
  // The source names a folder: it must not lead anywhere else.
  if (source.empty() || source == "." || source == ".." ||
      source.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(ErrInvalidSource);
  }
  const auto f = platform::timefmt::FieldsOf(date);
  const std::string dir =
      fmt::format("{}/{:04}/{:02}/{:02}/{}", baseDir_, f.year, f.month, f.day, source);
  auto entries = listDirChecked(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<int> hours;
  for (const dirEntry& e : *entries) {
    if (e.isDir) continue;
    std::string_view name = e.name;
    if (name.ends_with(".csv.gz")) {
      name.remove_suffix(7);
    } else if (name.ends_with(".csv")) {
      name.remove_suffix(4);
    } else {
      continue;
    }
    auto h = platform::text::ParseInt(name, 10, 64);
    // Names that are not a number from 0 to 23 are left out. An hour present as both "07.csv" and
    // "07.csv.gz" appears twice in the list.
    if (h && *h >= 0 && *h <= 23) hours.push_back(static_cast<int>(*h));
  }
  std::sort(hours.begin(), hours.end());
  return hours;
}

}  // namespace vaxo::tsmem::internal::disk
