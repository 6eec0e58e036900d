// Writing readings: the body's data points, grouped by node and time, become data messages on the
// transform engine's input queue.

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datacollectors/processor/processor.h"
#include "metricapi/internal.h"
#include "metricapi/metricapi.h"
#include "platform/http/acked.h"
#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/records.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "rlog/rlog.h"

namespace vaxo::metricapi {

namespace http = platform::http;
namespace json = platform::json;
namespace text = platform::text;

namespace {

constexpr std::string_view kSetDataTag = "metricapi.SetData";

// One message to be: its node, its time as the message carries it, and where its readings are in the
// write's `order`.
struct group {
  std::string node;
  base::Time time;
  size_t first = 0;
  size_t count = 0;
};

// "node/metric" with one leading "/" optional, split into exactly its two parts.
bool splitPath(std::string_view path, std::string_view* node, std::string_view* metric) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return false;
  *node = path.substr(0, slash);
  *metric = path.substr(slash + 1);
  return true;
}

// A checked write: its data points grouped by (node, timestamp), the groups in order of first appearance,
// the points of each group in body order (a later point with the same node, time and metric replaces the
// earlier value when the message is made). Messages are made from it a run at a time, just before they
// are handed on.
struct groupedWrite {
  // A point of a group: where it is in points, and where its metric name starts in its path.
  struct reading {
    size_t point = 0;
    size_t name_at = 0;
  };
  std::vector<DataPoint> points;
  std::vector<reading> order;  // group after group
  std::vector<group> groups;
};

// What grouping a write needs only while it runs, kept by the thread from one write to the next so that
// a bulk write does not map it afresh: each point's group and where its metric name starts, and an open
// addressing index of the groups by (node, timestamp). Room for more than kKeptPoints points (about
// 150 KiB) is let go after the write.
struct groupScratch {
  static constexpr size_t kKeptPoints = 8192;
  // A group while it is made: the node is a view into its first point's metric path.
  struct pending {
    std::string_view node;
    int64_t timestamp = 0;
    size_t hash = 0;
    size_t count = 0;
  };
  std::vector<uint32_t> group_of;
  std::vector<uint32_t> name_at;
  std::vector<uint32_t> slots;  // a group's index + 1, 0 for a free slot
  std::vector<pending> groups;

  void trim() {
    if (group_of.capacity() <= kKeptPoints) return;
    *this = groupScratch{};
  }
};

// Groups the points of `w`; a timestamp of 0 is `now_ms`. On a bad metric path the path is returned in
// *bad and there are no groups.
void groupDataPoints(groupedWrite& w, int64_t now_ms, std::string* bad) {
  // The indexes are 32 bits: a body of 4 Gi points is far beyond what the server takes.
  thread_local groupScratch scratch;
  groupScratch& s = scratch;
  const size_t n = w.points.size();
  s.group_of.resize(n);
  s.name_at.resize(n);
  s.groups.clear();
  // At most half full, a power of two.
  size_t mask = 15;
  while (mask < 2 * n) mask = mask * 2 + 1;
  s.slots.assign(mask + 1, 0);
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    const DataPoint& p = w.points[i];
    std::string_view node;
    std::string_view name;
    if (!splitPath(p.Metric, &node, &name)) {
      *bad = p.Metric;
      ok = false;
      break;
    }
    const int64_t timestamp = p.Timestamp == 0 ? now_ms : p.Timestamp;
    const size_t hash =
        std::hash<std::string_view>{}(node) ^ (std::hash<int64_t>{}(timestamp) * 0x9e3779b97f4a7c15ULL);
    size_t at = hash & mask;
    for (;;) {
      const uint32_t slot = s.slots[at];
      if (slot == 0) {
        s.groups.push_back({node, timestamp, hash, 0});
        s.slots[at] = static_cast<uint32_t>(s.groups.size());
        s.group_of[i] = static_cast<uint32_t>(s.groups.size() - 1);
        break;
      }
      const groupScratch::pending& g = s.groups[slot - 1];
      if (g.hash == hash && g.timestamp == timestamp && g.node == node) {
        s.group_of[i] = slot - 1;
        break;
      }
      at = (at + 1) & mask;
    }
    s.name_at[i] = static_cast<uint32_t>(name.data() - p.Metric.data());
    ++s.groups[s.group_of[i]].count;
  }
  if (ok) {
    // The groups in order of first appearance, each with its local time: the groups of one instant usually
    // come together, and the zone lookup is not free.
    std::optional<std::pair<int64_t, base::Time>> last_time;
    w.groups.reserve(s.groups.size());
    size_t first = 0;
    for (groupScratch::pending& g : s.groups) {
      if (!last_time || last_time->first != g.timestamp) {
        last_time.emplace(g.timestamp, base::Time::UnixMilli(g.timestamp).Local());
      }
      w.groups.push_back(group{std::string(g.node), last_time->second, first, 0});
      first += g.count;
    }
    // Each group's points, in body order, one group after another.
    w.order.resize(n);
    for (size_t i = 0; i < n; ++i) {
      group& g = w.groups[s.group_of[i]];
      w.order[g.first + g.count++] = {i, s.name_at[i]};
    }
  }
  s.groups.clear();
  s.trim();
}

// Bodies up to this size are written on the I/O thread when the data path has room; a larger one is
// parsed on a worker, where it does not hold up the other connections of its thread.
constexpr size_t kInlineBodyBytes = 16 * 1024;

// A write that began on the I/O thread and found the data path full: its groups, the first one not
// sent yet and, when that one was normalised already, its message as the data path refused it, for the
// worker that finishes it (through the request's values).
struct pendingWrite {
  groupedWrite write;
  size_t next = 0;
  msg::MsgPtr held;
  // Answered once every reading that the history stores is in its hour file: each message carries a
  // part of it.
  http::AckedAnswer answer;
};
constexpr std::string_view kPendingKey = "metricapi.pendingWrite";
// Messages a worker normalises and hands to the data path together.
constexpr size_t kSendRun = 64;

// The message of the write's group `g`; the node and the values move into it. Made just before it is
// sent, it is filled while the message taken for it is in this thread's cache.
msg::MsgPtr buildMessage(pendingWrite& pw, group& g, msg::MsgPtr m = msg::GetMsg()) {
  groupedWrite& w = pw.write;
  m->ack = pw.answer.Ack().Share();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcHTTP;
  m->DstID = msg::kDstDataPath;
  m->SetCtx(msg::kCtxDeviceID, base::Value(std::move(g.node)));
  m->SetCtx(msg::kCtxTimestamp, base::Value(g.time));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(kCollectorName));
  for (size_t k = g.first; k < g.first + g.count; ++k) {
    const groupedWrite::reading& r = w.order[k];
    DataPoint& p = w.points[r.point];
    m->SetData(std::string_view(p.Metric).substr(r.name_at), std::move(p.Value));
  }
  return m;
}

// 503 with a Retry-After: the data path stayed full for the whole wait, or (`text` kStorageText) the
// storage cannot write.
http::Response busyAnswer(std::string_view text = datacollectors::processor::kBusyText) {
  namespace processor = datacollectors::processor;
  http::Response res = errorAnswer(503, text);
  res.headers.Set("Retry-After", std::to_string(processor::kRetryAfterSeconds));
  return res;
}

// The body read without a document, when it has the usual shape and spells its keys as below: the
// bulk writes' fast path. False leaves the body to the binder, which applies the whole rules: keys in
// another letter case or repeated, values of the wrong kind, and the error answers.
bool scanSetData(const http::Request& req, SetDataRequest* body, std::vector<DataPoint> room) {
  if (!http::HasJSONBody(req)) return false;
  using Kind = json::ScalarEvent::Kind;
  // A key that the binder would take in another spelling: only the binder decides which one wins.
  auto other_spelling = [](std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (text::EqualFold(key, name)) return true;
    }
    return false;
  };
  bool format_seen = false;
  DataPoint* point = nullptr;
  unsigned seen = 0;
  json::RecordScan scan;
  scan.outer = [&](std::string_view key, json::ScalarEvent& v) {
    if (key != "dataFormat") return !other_spelling(key, {"dataFormat", "data"});
    if (format_seen || (v.kind != Kind::String && v.kind != Kind::Null)) return false;
    format_seen = true;
    if (v.kind == Kind::String) body->DataFormat = std::move(*v.text);
    return true;
  };
  scan.record = [&](size_t) {
    point = &body->Data.emplace_back();
    seen = 0;
    return true;
  };
  scan.member = [&](std::string_view key, json::ScalarEvent& v) {
    const unsigned bit = key == "metric" ? 1 : key == "timestamp" ? 2 : key == "value" ? 4 : 0;
    if (bit == 0) return !other_spelling(key, {"metric", "timestamp", "value"});
    if ((seen & bit) != 0) return false;
    seen |= bit;
    // null leaves a field as it was, and a value null.
    if (v.kind == Kind::Null) return true;
    switch (bit) {
      case 1:
        if (v.kind != Kind::String) return false;
        point->Metric = std::move(*v.text);
        return true;
      case 2: return v.ToInt64(&point->Timestamp);
      default: point->Value = v.TakeValue(); return true;
    }
  };
  // Room for every record at once (each is an object, the body one more): a body of thousands of points
  // would otherwise grow the list several times over, each time onto memory the system has to map again.
  body->Data = std::move(room);
  body->Data.reserve(static_cast<size_t>(std::count(req.body.begin(), req.body.end(), '{')));
  return json::ScanRecords(req.body, "data", scan);
}

// The body's data points, checked and grouped; the error answer when they are not fit to be written.
std::expected<groupedWrite, http::Response> parseSetData(http::Request& req, std::vector<DataPoint> room) {
  SetDataRequest body;
  if (!scanSetData(req, &body, std::move(room))) {
    body = SetDataRequest{};
    auto bound = http::Bind(req, [&](json::Binder& b) {
      b.Field("dataFormat", &body.DataFormat)
          .Records<DataPoint>("data", &body.Data, [](json::Binder& item, DataPoint& p) {
            item.Field("metric", &p.Metric).Field("timestamp", &p.Timestamp).Field("value", &p.Value);
          });
    });
    if (!bound) {
      rlog::Trace(5, kSetDataTag, "Error in request data: {}", bound.error().Text());
      return std::unexpected(errorAnswer(400, "Invalid request format"));
    }
  }
  if (auto st = validateSetDataRequest(body); !st) return std::unexpected(errorAnswer(400, st.error().Text()));

  // One time for the whole request, so that the readings it stamps travel together.
  const int64_t now_ms = base::Time::Now().UnixMilliseconds();
  std::string bad;
  groupedWrite w{std::move(body.Data), {}, {}};
  groupDataPoints(w, now_ms, &bad);
  if (w.groups.empty()) return std::unexpected(errorAnswer(400, fmt::format("Invalid metric path format: {}", bad)));
  return w;
}

}  // namespace

http::Response errorAnswer(int status, std::string_view message) {
  return http::JSON(status, [&](json::Writer& w) {
    w.BeginObject().Member("status", "error").Member("error", message).EndObject();
  });
}

std::vector<DataPoint> PointLists::Take() {
  std::lock_guard lock(mu_);
  if (lists_.empty()) return {};
  std::vector<DataPoint> points = std::move(lists_.back());
  lists_.pop_back();
  return points;
}

void PointLists::Keep(std::vector<DataPoint>&& points) {
  points.clear();
  if (points.capacity() == 0 || points.capacity() > kMaxPoints) return;
  std::vector<DataPoint> kept = std::move(points);
  std::lock_guard lock(mu_);
  if (lists_.size() < kMaxLists) lists_.push_back(std::move(kept));
}

base::Status validateSetDataRequest(const SetDataRequest& req) {
  if (req.DataFormat != "datapoint") return base::Fail(fmt::format("unsupported data format: {}", req.DataFormat));
  if (req.Data.empty()) return base::Fail("no data points provided");
  for (size_t i = 0; i < req.Data.size(); ++i) {
    if (req.Data[i].Metric.empty()) return base::Fail(fmt::format("missing metric in data point {}", i));
    if (req.Data[i].Value.IsNull()) return base::Fail(fmt::format("missing value in data point {}", i));
  }
  return base::Ok();
}

http::Response MetricHandler::SetData(http::Request& req) const {
  std::shared_ptr<pendingWrite> write;
  if (const auto* pending = req.GetAs<std::shared_ptr<pendingWrite>>(kPendingKey)) write = *pending;
  if (write == nullptr) {
    if (req.on_io_thread && req.body.size() > kInlineBodyBytes) return http::ToWorkers();
    auto parsed = parseSetData(req, pointLists_.Take());
    if (!parsed) return std::move(parsed.error());
    // A store that cannot write takes nothing of a request it would keep a reading of: the client comes
    // back later instead of being answered success for readings that would be lost. A request whose
    // every node history leaves out is taken.
    if (readWriter != nullptr) {
      auto kept = [&](const group& g) { return readWriter->HistoryKeeps(g.node); };
      if (auto writable = readWriter->StorageWritable(); !writable && std::ranges::any_of(parsed->groups, kept)) {
        rlog::Trace(4, kSetDataTag, "Readings refused: {}", writable.error().Text());
        return busyAnswer(datacollectors::processor::kStorageText);
      }
    }
    write = std::make_shared<pendingWrite>();
    write->write = std::move(*parsed);
  }

  if (const auto& out = publisher_; out != nullptr && out->Queue() != nullptr) {
    namespace processor = datacollectors::processor;
    std::vector<msg::MsgPtr> run;
    groupedWrite& w = write->write;
    while (write->next < w.groups.size()) {
      base::Status sent;
      if (req.on_io_thread) {
        // On the I/O thread nothing waits: a full queue hands the rest of the write, the refused message
        // first, to a worker, which waits for room as long as any write does.
        sent = out->TryPublishNormalized(buildMessage(*write, w.groups[write->next]), &write->held);
        if (!sent && write->held != nullptr) {
          req.Set(std::string(kPendingKey), write);
          return http::ToWorkers();
        }
        ++write->next;
      } else if (write->held != nullptr) {
        sent = out->SendNormalizedWithin(std::move(write->held), processor::kBusyWait);
        ++write->next;
      } else {
        // A worker hands the messages on in runs: one look at the queue for many of them.
        const size_t end = std::min(w.groups.size(), write->next + kSendRun);
        msg::GetMsgs(end - write->next, &run);
        msg::PrefetchForFill(run);
        for (auto& m : run) m = buildMessage(*write, w.groups[write->next++], std::move(m));
        sent = out->PublishAllNormalizedWithin(run, processor::kBusyWait, [](const base::Error& e) {
          rlog::Trace(4, kSetDataTag, "Message dropped: {}", e.Text());
        });
      }
      if (sent) continue;
      // The data path stayed full for the whole wait (storage behind the input): the client is told to
      // come back rather than answered success for readings that might not be kept.
      if (sent.error().Is(processor::ErrQueueFull)) return busyAnswer();
      rlog::Trace(4, kSetDataTag, "Message dropped: {}", sent.error().Text());
    }
  }
  // Every value has moved into its message: the list's room serves this thread's next write.
  pointLists_.Keep(std::move(write->write.points));
  // The answer waits for the hour files: a reading answered success is kept if the process dies after.
  return write->answer.Answer(http::JSON(200,
                                         [](json::Writer& w) {
                                           w.BeginObject()
                                               .Member("status", "success")
                                               .Member("message", "Data Sent Successfully")
                                               .EndObject();
                                         }),
                              busyAnswer(datacollectors::processor::kStorageText));
}

}  // namespace vaxo::metricapi
