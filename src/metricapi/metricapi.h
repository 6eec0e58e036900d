// The metric API: one HTTP interface through which outside clients read and write metrics.
//
// A write (SetData) never touches the data cache itself: its data points become data messages that enter
// the data path exactly as a collector's readings do, through the normaliser onto the transform engine's
// input queue, so they are normalised, transformed, cached, stored and seen by the rules.
//
//   POST /v1/data   {"dataFormat":"datapoint",
//                    "data":[{"metric":"/boiler/temp","timestamp":1714557600000,"value":21.5}, ...]}
//
// The data points of one write that share a node and a timestamp travel in one message (source 4,
// collector "HTTP API", DeviceID the node, Timestamp the milliseconds as a time value). A timestamp of 0,
// or none, is the time of the request to the millisecond. JSON numbers arrive as 64-bit floats.
//
// Answers are JSON objects: 200 {"status":"success","message":"Data Sent Successfully"}, and for every
// failure {"status":"error","error":<message>}. A message that the normaliser refuses (a disabled device,
// for one) does not change the answer; it is traced at level 4 under "metricapi.SetData".
//
// Reads (GetData, ListMetrics, ListNodes) go through the metric read/write interface; the query itself
// (request, validation, filters, aggregation, paging) is in query.h and aggregation.h.
//
// A handler is handed what it uses when it is made (Deps): the data cache its reads go through and the
// transform engine's input queue its writes go to. RegisterRoutes mounts the web server's handler on its
// root router, without a token check, and every HTTP data listener mounts its own (RegisterHandlers).
//
// Thread safety: every function may be called from any thread; a MetricHandler is immutable and may be
// shared by any number of request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datacollectors/processor/processor.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"
#include "rulesengine/reportgen/pkg/types/types.h"
#include "types/metric_read_writer.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::metricapi {

namespace base = platform::base;

using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// Collector name of every message a write sends.
inline constexpr std::string_view kCollectorName = "HTTP API";

// One reading of a write, and one latest value of a query. JSON keys "metric", "timestamp", "value".
struct DataPoint {
  std::string Metric;     // "node/metric", optionally with one leading "/"
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch; 0 means "now" in a write
  base::Value Value;      // any JSON value; null when the key is absent or null
};

// The body of a write. JSON keys "dataFormat" and "data", matched without regard to letter case.
struct SetDataRequest {
  std::string DataFormat;
  std::vector<DataPoint> Data;
};

// Checks a decoded write, first failure wins:
//   "unsupported data format: <dataFormat>"   unless it is exactly "datapoint";
//   "no data points provided"                 for an empty data list;
//   "missing metric in data point <i>"        for the first point with an empty metric;
//   "missing value in data point <i>"         for the first point whose value is null or absent.
// (<i> counts from 0; a point is checked for its metric before its value.)
base::Status validateSetDataRequest(const SetDataRequest& req);

// What a MetricHandler uses, handed to it when it is made.
struct Deps {
  // The metric read/write interface (the data cache) through which the reads go. Not owned; it must
  // outlive the handler. Null for a handler that only writes (reads answer 500).
  types::MetricReadWriter* cache = nullptr;
  // What every write is normalised and sent through: the server's publisher over the transform engine's
  // input queue; the handler keeps it, and the queue's owner, alive. Null (or without a queue): nothing is
  // sent and writes answer 200.
  std::shared_ptr<datacollectors::processor::Publisher> publisher;
};

// The emptied point lists of earlier bulk writes, kept for the next ones: the list of a write of thousands
// of points is hundreds of kilobytes, which the allocator would hand back to the system between two posts
// and fault in again page by page. At most kMaxLists lists of at most kMaxPoints points are kept.
class PointLists {
 public:
  static constexpr size_t kMaxPoints = 16384;
  static constexpr size_t kMaxLists = 4;
  // A kept list (empty, with its room), or a new empty one.
  std::vector<DataPoint> Take();
  // Empties `points` and keeps its room when there is a place for it.
  void Keep(std::vector<DataPoint>&& points);

 private:
  std::mutex mu_;
  std::vector<std::vector<DataPoint>> lists_;
};

// The metric API's handler: reads go through the metric read/write interface, writes to the input queue.
class MetricHandler {
 public:
  explicit MetricHandler(Deps deps) : readWriter(deps.cache), publisher_(std::move(deps.publisher)) {}
  MetricHandler(const MetricHandler&) = delete;
  MetricHandler& operator=(const MetricHandler&) = delete;

  // POST: writes the body's data points into the data path (see the top of this file). Failures, each
  // answered 400 before any message is sent: "Invalid request format" (the body cannot be read as a
  // SetDataRequest: none, not JSON, not a JSON content type, a value of the wrong JSON type such as a
  // fractional or quoted timestamp), a validateSetDataRequest message, "Invalid metric path format:
  // <metric as sent>" (a path that is not exactly node and metric once one leading "/" is removed).
  // While the input queue is full it waits up to processor::kBusyWait for room, then answers 503 with a
  // Retry-After (the messages of the write sent before stay sent). Run on an I/O thread (Router::Inline)
  // it never waits: a small body is written there when the queue has room, and a large body, or the rest
  // of a write that found the queue full, is answered ToWorkers() and finished on a worker.
  // Without an input queue nothing is sent and the answer is 200.
  platform::http::Response SetData(platform::http::Request& req) const;

  // POST: the metric query (query.h). The body is a MetricQueryRequest with a Content-Type beginning
  // "application/json". Answers 200 with the record of the data format; failures {"status":"error",
  // "error":...}: 400 "Invalid request format" (no body, not JSON, another content type, a value of the
  // wrong type for a key), 400 with validateRequest's message, 500 "Failed to fetch metrics: <error>",
  // 400 "invalid aggregation interval: ..." for a grid over kMaxAggregationBuckets, 400 "Unsupported data
  // format" for "datapoint" with a history or memory query (after the read).
  platform::http::Response GetData(platform::http::Request& req) const;

  // GET: the metric records of enabled devices. Query parameters "pattern" (part of the path, any case),
  // "type" (number, bool, string or latlon, else 400 "Invalid type filter. Must be: number, bool,
  // string, or latlon"), "limit" (a signed 32-bit decimal, else 400 "Invalid limit parameter"; empty or 0
  // is 1000, negative is no limit), "devices" (comma-separated node names; applied after the limit).
  // Answers {"metrics":[...],"total":n}; 500 "Failed to list metrics: <error>".
  platform::http::Response ListMetrics(platform::http::Request& req) const;

  // GET: without the query parameter "nodes", {"nodes":[names],"metadata":{details},"total":n} of the
  // enabled devices; with it (comma-separated names), an object mapping each named node that has metric
  // records (disabled devices included) to its records, {} when none has any. 500 "Failed to list nodes:
  // <error>" or "Failed to list metrics: <error>".
  platform::http::Response ListNodes(platform::http::Request& req) const;

 private:
  types::MetricReadWriter* readWriter;
  std::shared_ptr<datacollectors::processor::Publisher> publisher_;
  mutable PointLists pointLists_;  // room for the next bulk writes' points
};

// The answers of a history or memory query, 200 with the record of the format (keys in this order):
//   rows:    {"metrics":[paths],"data":[[time, value per path], ...]}
//   columns: {"metrics":[paths],"timestamps":[times],"data":[[values of a path], ...]}
// the paginated forms adding "cursor" (only when a further page exists) and "count" (rows). Times are
// milliseconds since the Unix epoch; a path without exactly a node and a metric, or one the result
// lacks, gives nulls.
platform::http::Response formatRowsResponse(const std::vector<std::string>& paths,
                                            const rulesengine::reportgen::pkg::types::TimeSeriesData& result);
platform::http::Response formatColumnsResponse(const std::vector<std::string>& paths,
                                               const rulesengine::reportgen::pkg::types::TimeSeriesData& result);
platform::http::Response formatPaginatedRowsResponse(
    const std::vector<std::string>& paths, const rulesengine::reportgen::pkg::types::TimeSeriesData& result);
platform::http::Response formatPaginatedColumnsResponse(
    const std::vector<std::string>& paths, const rulesengine::reportgen::pkg::types::TimeSeriesData& result);

// 200 {"data":[{"metric":path,"timestamp":ms,"value":v}, ...]}: the newest value of each "/node/metric"
// path (timestamp 0 and null when it has none); other paths are left out.
platform::http::Response formatDataPointResponse(types::MetricReadWriter& rw, const std::vector<std::string>& paths);

// 200 {"header":["Device", names...],"data":[[node, values...], ...],"metadata":[{"timestamps":[["",
// times...], ...]}],"total":nodes,"limit":limit,"offset":offset} for the page of nodes (query.h).
platform::http::Response formatTableResponse(types::MetricReadWriter& rw, const std::vector<std::string>& nodes,
                                             const std::vector<std::string>& metric_names, int32_t limit,
                                             int32_t offset);

// Mounts a handler with `deps` on the root of a data listener's router: POST /api/v2/get/data (GetData),
// POST /api/v2/set/data (SetData), POST /api/v2/query (GetData), POST /api/v2/data (SetData), GET
// /api/v2/metrics (ListMetrics), GET /api/v2/nodes (ListNodes).
void RegisterHandlers(platform::http::Router& router, Deps deps);

// Mounts the web server's metric routes, a handler with `deps`, on its open root router `root`, although
// their paths begin with /v1/: POST /v1/query (GetData), POST /v1/data (SetData, an Inline route), GET
// /v1/metrics (ListMetrics), GET /v1/nodes (ListNodes).
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1, Deps deps);

}  // namespace vaxo::metricapi
