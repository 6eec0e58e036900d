// Reader: range queries over the tree of hour files (plain or gzip-compressed) that the writer keeps.
//
// There is no index. A query walks <base>/YYYY/MM/DD/<source>/, keeps the day folders from the start's
// UTC day to the end's UTC day (every day when neither bound is given), reads every "*.csv" and
// "*.csv.gz" file of the selected sources whole, and keeps the rows inside [start, end) that match the
// sources and attributes asked for. Every field comes back as the text stored; typing the values is the
// caller's business. Malformed lines, files that cannot be opened or decompressed, and folders that
// vanish or cannot be listed while a query runs are skipped silently.
//
//   disk::Reader r("/data/metrics");
//   auto rows = r.Query({disk::Sources({"boiler"}), disk::TimeRange(from_ms, to_ms)});
//
// The reader holds no mutable state and shares no lock with the writer, the compression or the
// retention: any number of queries, streams and listings may run at once from any threads. Rows still in
// the writer's buffer are not seen; while an hour file is being compressed a query may see its rows twice
// or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/chan.h"
#include "platform/chan/context.h"
#include "platform/chan/task.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;
namespace chan = vaxo::platform::chan;

// Query refuses to collect more rows than this (a board has little memory); Stream has no such limit.
inline constexpr size_t kDefaultMaxQueryRows = 500000;

// Query matched more rows than the reader's limit: "disk: query matches too many rows (narrow the range
// or stream it)".
extern const base::Error ErrTooManyRows;

// One stored line: the timestamp parsed, the other seven fields as text after CSV unquoting.
struct QueryResult {
  int64_t Timestamp = 0;  // ms since the Unix epoch, UTC
  std::string Source;
  std::string Attribute;
  std::string Value;
  std::string DataType;  // the type name as written ("float64")
  std::string SemanticType;
  std::string Units;
  std::string Metadata;
};

// The filters of one query. A bound of 0 or less is no bound; an empty list matches everything.
struct queryConfig {
  int64_t startTime = 0;  // inclusive, ms
  int64_t endTime = 0;    // exclusive, ms
  std::vector<std::string> sources;
  std::vector<std::string> attributes;
};

// Changes the filters; options apply in order, a later one replacing what an earlier one of its kind set.
using QueryOption = std::function<void(queryConfig&)>;
QueryOption TimeRange(int64_t start_ms, int64_t end_ms);
QueryOption Sources(std::vector<std::string> sources);
QueryOption Attributes(std::vector<std::string> attributes);

// The running producer of a Stream and the queue it fills (room for 100 rows). Rows arrive in file order:
// day by day, source by source, hour file by hour file, line by line; the queue is closed when the files
// are read or the context is done. Destroying the stream stops the producer (it sends no further row)
// and waits for it. Owned by one consumer; Rows() may be received from any thread.
class RowStream {
 public:
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;
  ~RowStream();

  chan::Chan<QueryResult>& Rows() { return *rows_; }

 private:
  friend class Reader;
  RowStream() = default;

  std::shared_ptr<chan::Chan<QueryResult>> rows_;
  chan::Task producer_;
};

class Reader {
 public:
  // `base_dir` is the root of the tree; `max_query_rows` bounds what Query collects.
  explicit Reader(std::string base_dir, size_t max_query_rows = kDefaultMaxQueryRows);

  // Every matching row, sorted by timestamp (rows with equal timestamps in no fixed order); an empty
  // list when nothing matched or the tree does not exist. Errors: a failure to list the base directory
  // other than its absence (no rows then), ErrTooManyRows.
  base::Result<std::vector<QueryResult>> Query(std::span<const QueryOption> options) const;
  base::Result<std::vector<QueryResult>> Query(std::initializer_list<QueryOption> options) const {
    return Query(std::span<const QueryOption>(options.begin(), options.size()));
  }

  // The matching rows in time order, ascending (descending with `descending`; equal timestamps in no
  // fixed order), handed to `emit` one at a time until it returns false. The hour files are read one
  // span after another in that order, so a caller that stops early has read only the hours up to its
  // stop, and no more than the rows of the files overlapping one hour are held at a time. `rows_read`,
  // when given, is increased by the rows read from the files. A file that cannot be read whole gives
  // none of its rows. Errors: as Query's, without a bound on the rows.
  base::Status Scan(std::span<const QueryOption> options, bool descending,
                    const std::function<bool(QueryResult&&)>& emit, size_t* rows_read = nullptr) const;

  // Starts a producer task that sends the matching rows, in file order, and returns at once. Before each
  // record the producer checks `ctx`; each send waits for room or for `ctx` to be done, and once it is
  // done the producer ends. Errors (no stream then): a failure to list the base directory other than its
  // absence. The caller owns the stream.
  base::Result<std::unique_ptr<RowStream>> Stream(const chan::Context& ctx,
                                                  std::span<const QueryOption> options) const;
  base::Result<std::unique_ptr<RowStream>> Stream(const chan::Context& ctx,
                                                  std::initializer_list<QueryOption> options) const {
    return Stream(ctx, std::span<const QueryOption>(options.begin(), options.size()));
  }

  // The distinct names of the folders three levels below the base directory, any names, ascending.
  base::Result<std::vector<std::string>> ListSources() const;
  // Midnight UTC of each day (year, month and day folders with valid numbers) that holds an entry named
  // like the source, ascending.
  base::Result<std::vector<base::Time>> ListDates(std::string_view source) const;
  // The hours of the source's "*.csv" and "*.csv.gz" files of the day that `date` names in its own zone,
  // ascending; an hour with a plain and a compressed file is listed twice. A missing folder gives an
  // empty list; any other failure to list it is the error.
  base::Result<std::vector<int>> ListHours(std::string_view source, base::Time date) const;

  const std::string& BaseDir() const { return baseDir_; }

 private:
  std::string baseDir_;
  size_t maxQueryRows_;
};

// Calls `fn` with each hour file below `base_dir` that the filters select, in ascending byte order of the
// full paths, walking one folder at a time (no list of every file is built); `fn` returns false to stop.
// Errors: a failure to list `base_dir` other than its absence.
base::Status findHourFiles(const std::string& base_dir, const queryConfig& cfg,
                           const std::function<bool(const std::string&)>& fn);

// How one file is read, shared by Query and Stream (and the tests): calls `emit` for each matching row
// in line order; `emit` returns false to stop. Returns the error that cut the reading short (damaged
// compressed data, an input/output error), or none. A file that cannot be opened or whose gzip header
// is bad gives its error before any row.
base::Status readHourFile(const std::string& path, const queryConfig& cfg,
                          const std::function<bool(QueryResult&&)>& emit, const std::stop_token& stop = {});

}  // namespace vaxo::tsmem::internal::disk
