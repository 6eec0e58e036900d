// Pieces of the storage adapter shared by its files and its tests; not for other packages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatable/datatable.h"
#include "metric/metric.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "streamcalc/streamcalc.h"
#include "tsmem/pkg/log/log.h"
#include "tsmem/types.h"

namespace vaxo::datastore {

namespace base = platform::base;

class Adapter;

// Replaces the package-wide adapter (tests only: null forgets it).
void setActiveAdapterForTest(std::shared_ptr<Adapter> a);

inline constexpr std::string_view kWriteTag = "datalogger.Write";

// ---- Values ----

// A value as the history stores it, into `out`, and its stored type: numbers as float64, Booleans as
// bool, texts as string, a position as the text "[lat,lon]" (six decimals each), any other kind as its
// default text.
tsmem::DataType storedValue(const metric::Any& v, base::Value* out);
// The store's point for a value of `node`/`metric_name` (its value as storedValue gives it).
tsmem::DataPoint metricToDataPoint(std::string_view node, std::string_view metric_name, const metric::Metric& m);
// The value of a stored point, at its time in the local zone. A value whose kind its type does not name
// gives a Metric without value; a text that reads as "[lat,lon]" gives a position.
metric::Metric dataPointToMetric(const tsmem::DataPoint& p);

// ---- Log handler ----

// Takes the store's reports to the logging facility: errors as errors and warnings as warnings under
// the tag "datalogger.Write", anything lower as trace lines of level 5 under "storage adapter". The text
// is the message followed by " key=value" per attribute. Safe from any thread; never fails.
class RlogHandler final : public tsmem::Log {
 public:
  void Write(tsmem::LogLevel level, std::string_view msg, std::span<const tsmem::LogAttr> attrs) override;
  // The text a report becomes.
  static std::string Text(std::string_view msg, std::span<const tsmem::LogAttr> attrs);
};

// ---- History reads ----

// "2024-05-01:13:45" pair to [start, end): the end is the to minute plus 59 s. The first parse error.
base::Result<std::pair<base::Time, base::Time>> parseTimeRange(std::string_view from, std::string_view to);

// Writes one series as JSON text: {"name": "<path>", "data": [["<time>", <value>], ...]}.
class JSONTsBuilder final : public streamcalc::Writer {
 public:
  explicit JSONTsBuilder(std::string name) : name_(std::move(name)) {}
  void StartSession() override;
  void NewData(const metric::Metric& m) override;
  void EndSession() override;
  void SetWriter(streamcalc::Writer*) override {}
  std::string Str() const override { return jsonStrB_; }

 private:
  std::string jsonStrB_;
  bool isFirstData_ = true;
  std::string name_;
};

// Fills one column of a table; values the table refuses are passed over.
class TableBuilder final : public streamcalc::Writer {
 public:
  // `drop_non_finite` leaves NaN and the infinities out, so that the table can be written as JSON.
  TableBuilder(datatable::DataTable* table, std::string name, bool drop_non_finite = false)
      : dtable_(table), name_(std::move(name)), dropNonFinite_(drop_non_finite) {}
  void StartSession() override {}
  void NewData(const metric::Metric& m) override;
  void EndSession() override {}
  void SetWriter(streamcalc::Writer*) override {}
  std::string Str() const override { return std::string(); }

 private:
  datatable::DataTable* dtable_;
  std::string name_;
  bool dropNonFinite_;
};

// The stage to feed: `w` itself for function 0 or a series that is not numeric (unless `always`), else
// a calculator in front of `w` kept in *holder.
streamcalc::Writer* createStreamCalcPipeline(streamcalc::Writer* w, int fn_type, int interval, bool numeric,
                                             std::unique_ptr<streamcalc::StreamCalc>* holder);
// StartSession, NewData per value in order, EndSession.
void feedDataPoints(streamcalc::Writer* w, const std::vector<metric::Metric>& values);

// ---- Data directory ----

// Bytes of the files below `path` whose name ends in one of `extensions` (".csv"); links are not
// followed. The walk stops at the first entry it cannot read.
int64_t getDirSize(const std::string& path, std::span<const std::string_view> extensions);

}  // namespace vaxo::datastore
