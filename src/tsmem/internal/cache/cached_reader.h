// CachedReader: the cache and the file reader behind one reading interface. Latest values come from the
// cache's L1, window reads from L2 and hour aggregates from L3; range queries always read the hour files
// and type each row's value by its stored type name (parseValue).
//
// Holds borrowed pointers: the file reader (and the cache, when given) must outlive it. Safe to share
// between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/context.h"
#include "tsmem/internal/cache/cache.h"
#include "tsmem/internal/disk/reader.h"

namespace vaxo::tsmem::internal::cache {

extern const base::Error ErrCacheDisabled;  // "cache: cache disabled"
extern const base::Error ErrNotFound;       // "cache: not found"

// One row, typed.
struct QueryResult {
  int64_t Timestamp = 0;
  std::string Source;
  std::string Attribute;
  base::Value Value;
  uint8_t DataType = 0;
  std::string SemanticType;
  std::string Units;
  std::string Metadata;
};

// The filters of a query; a bound of 0 or less is no bound, an empty list matches everything.
struct queryConfig {
  std::vector<std::string> sources;
  std::vector<std::string> attributes;
  int64_t startTime = 0;
  int64_t endTime = 0;
};
using QueryOption = std::function<void(queryConfig&)>;
QueryOption WithSources(std::vector<std::string> sources);
QueryOption WithAttributes(std::vector<std::string> attributes);
QueryOption WithTimeRange(int64_t start_ms, int64_t end_ms);

struct windowQueryConfig {
  std::string attribute;  // empty for all
};
using WindowQueryOption = std::function<void(windowQueryConfig&)>;
WindowQueryOption WithAttribute(std::string attribute);

// The file reader's options for the filters: sources and attributes when not empty, the range when
// either bound is above 0.
std::vector<disk::QueryOption> diskOptions(const queryConfig& cfg);

class CachedReader {
 public:
  CachedReader(const disk::Reader* disk, CacheManager* cache) : disk_(disk), cache_(cache) {}

  // L1's answers; nothing without cache.
  LatestPtr Latest(std::string_view source, std::string_view attribute) const;
  std::optional<std::map<std::string, LatestValue>> LatestAll(std::string_view source) const;

  // The source's L2 records of the last `window` (from now minus the window to now), ascending; empty
  // without cache. Error: the context's, when it is done.
  base::Result<std::vector<QueryResult>> Window(const platform::chan::Context& ctx, std::string_view source,
                                                base::Duration window,
                                                std::span<const WindowQueryOption> options = {}) const;

  // The merged aggregates of the current UTC hour and the hours - 1 before it (hours <= 0 counts as 1).
  // Errors: ErrCacheDisabled without cache, ErrNotFound when no hour of the span has one.
  base::Result<NumericAggregate> Aggregate(std::string_view source, std::string_view attribute, int hours) const;

  // The file reader's rows (ascending timestamp), typed. Errors: the context's when it is done, the file
  // reader's unchanged.
  base::Result<std::vector<QueryResult>> Query(const platform::chan::Context& ctx,
                                               std::span<const QueryOption> options) const;
  base::Result<std::vector<QueryResult>> Query(const platform::chan::Context& ctx,
                                               std::initializer_list<QueryOption> options) const {
    return Query(ctx, std::span<const QueryOption>(options.begin(), options.size()));
  }

 private:
  const disk::Reader* disk_;
  CacheManager* cache_;
};

}  // namespace vaxo::tsmem::internal::cache
