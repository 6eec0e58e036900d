/*
 * Turns the CSV text in the collector's options into typed readings and replays them on a timer.
 * StartController has ParseCSV build a Table, then starts a task that hands one row at a time to
 * sendRow, which converts and publishes it. The table and the period are fixed for that task's
 * life. The name and device id are not: SetName and UpdateConfig refresh them through live_, a
 * shared block with its own mutex.
 */
#include "datacollectors/vsensor/vsensor.h"

#include <atomic>
#include <mutex>

#include "datacollectors/processor/processor.h"
#include "platform/csv/csv.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::vsensor {

namespace json = platform::json;
namespace chan = platform::chan;
using platform::base::Value;

namespace {

// The text after the last colon (the whole text when there is none).
std::string afterLastColon(std::string_view part) {
  auto colon = part.rfind(':');
  return std::string(colon == std::string_view::npos ? part : part.substr(colon + 1));
}

// Only the first two parts between semicolons count, each cut to what follows its last colon:
// "n:temp;ty:number" gives Name "temp" and Type "number". Without a semicolon Type stays empty and
// Convert infers it.
Field fieldOf(std::string_view cell) {
  Field f;
  auto semi = cell.find(';');
  f.Name = afterLastColon(cell.substr(0, semi));
  if (semi != std::string_view::npos) {
    std::string_view rest = cell.substr(semi + 1);
    f.Type = afterLastColon(rest.substr(0, rest.find(';')));
  }
  return f;
}

bool hasWordChar(std::string_view s) {
  for (char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_') return true;
  }
  return false;
}

// Keeps empty parts, so blanked values hold their place: ",false" gives "" and "false". The views
// point into s, which must outlive them.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Sends one row as a message; a row that does not fit its columns is skipped.
void sendRow(const processor::Publisher* queue, const Table& table, const std::string& row, const std::string& dc_name,
             const std::string& dev_id, platform::base::Time now, std::stop_token stop) {
  auto parts = splitCommas(row);
  // Rows are joined without quotes, so a quoted value holding a comma adds a part: "1,2,3" against
  // two columns gives 3 != 2, and its values can no longer be matched to columns.
  if (parts.size() != table.fields.size()) return;
  msg::MsgPtr m = msg::GetMsg();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    auto v = Convert(table.fields[i].Type, parts[i]);
    if (!v) return;
    m->DataMap[table.fields[i].Name] = std::move(*v);
  }
  m->SrcID = msg::kSrcSimulator;
  m->DstID = msg::kDstDataPath;
  m->Opcode = msg::kOpData;
  // Blank values were left out of the map, so this counts the readings present, not the columns:
  // ",false" gives 1.
  m->SetCtx(msg::kCtxLength, Value(static_cast<int64_t>(m->DataMap.size())));
  m->SetCtx(msg::kCtxIsValidRespCh, Value(false));
  m->SetCtx(msg::kCtxDataCollectorName, Value(dc_name));
  m->SetCtx(msg::kCtxDeviceID, Value(dev_id));
  m->SetCtx(msg::kCtxTimestamp, Value(now));
  auto sent = processor::PublishNormalized(queue, std::move(m), false, stop);
  if (!sent) {
    rlog::Trace(4, "vsensor.sendDataToRespCh", "Message dropped: {}", sent.error().Text());
  }
}

}  // namespace

// ParseCSV uses this as a check, sendRow to get the value. Type names match exactly; any other
// name is inferred as number, then bool, then text, so "1" becomes 1.0 rather than true.
std::optional<Value> Convert(std::string_view type, std::string_view value) {
  if (type == "number") {
    auto f = platform::text::ParseFloat(value);
    if (!f) return std::nullopt;
    return Value(*f);
  }
  if (type == "bool") {
    auto b = platform::text::ParseBool(value);
    if (!b) return std::nullopt;
    return Value(*b);
  }
  if (type == "string") return Value(std::string(value));
  if (type == "timestamp") return std::nullopt;
  if (auto f = platform::text::ParseFloat(value)) return Value(*f);
  if (auto b = platform::text::ParseBool(value)) return Value(*b);
  return Value(std::string(value));
}

Result<Table> ParseCSV(std::string_view text) {
  // Trimmed first because fieldOf does not trim, and spaces before the header would end up in the
  // first column's name. A record whose length differs from the header's fails the read, which
  // keeps fields[i] below in range.
  auto records = platform::csv::Reader::ReadAll(platform::text::TrimSpace(text),
                                                platform::csv::ReaderOptions{.fields_per_record = 0});
  if (!records || records->empty()) return platform::base::Fail("Decoder format not set");
  Table t;
  for (const std::string& cell : records->front()) t.fields.push_back(fieldOf(cell));
  for (size_t r = 1; r < records->size(); ++r) {
    std::string joined;
    const auto& values = (*records)[r];
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      // A refused value adds nothing, but its comma stays: "x,false" under number and bool becomes
      // ",false".
      if (Convert(t.fields[i].Type, values[i])) joined += values[i];
    }
    if (hasWordChar(joined)) t.rows.push_back(std::move(joined));
  }
  // Gives StartController at least one row, which its index modulo rows.size() needs.
  if (t.fields.empty() || t.rows.empty()) return platform::base::Fail("Invalid decoder format");
  return t;
}

// replay_ is declared last and so destroyed first, while live_ and output_ still exist; keep it
// last.
VSENSOR::~VSENSOR() {
  // The replay task reads only what it was given and the shared live values; stop it before they go.
  replay_.RequestStop();
}

// Releases mu_ before taking live_->mu, so the two are never held together here. Callers must not
// hold mu_, since it is locked again.
void VSENSOR::refreshLive() {
  std::string name, dev;
  {
    std::shared_lock lock(mu_);
    name = dc_name_;
    dev = options_.DevID;
  }
  std::lock_guard lock(live_->mu);
  live_->dc_name = std::move(name);
  live_->dev_id = std::move(dev);
}

void VSENSOR::SetName(const std::string& name) {
  CollectorBase::SetName(name);
  refreshLive();
}

base::Status VSENSOR::UpdateConfig(const std::string& id, const std::string& text) {
  auto st = CollectorBase::UpdateConfig(id, text);
  refreshLive();
  return st;
}

void VSENSOR::ResetController() { options_ = Options{}; }

void VSENSOR::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) {
    o.Field("devID", &options_.DevID).Field("sampleRate", &options_.SampleRate).Field("csvData", &options_.CsvData);
  });
}

void VSENSOR::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  w.BeginObject()
      .Member("devID", options_.DevID)
      .Member("sampleRate", options_.SampleRate)
      .Member("csvData", options_.CsvData)
      .EndObject();
  w.EndObject();
}

base::Status VSENSOR::StartController() {
  auto table = ParseCSV(options_.CsvData);
  if (!table) return std::unexpected(table.error());
  if (options_.SampleRate < 1) return platform::base::Fail("Invalid sample rate, it must be at least 1 second");
  const auto period = platform::base::Duration::Seconds(options_.SampleRate);
  auto shared = std::make_shared<const Table>(std::move(*table));
  auto live = live_;
  chan::Clock* clock = &clock_;
  // Captures shared pointers and copies but not `this`, so the task never touches options_ or mu_.
  // The clock is a bare pointer and must outlive the task.
  replay_ = chan::Task::Start("vsensor", [shared, live, clock, period, queue = output_](std::stop_token stop) {
    size_t index = 0;
    auto next = clock->Steady() + period;
    while (!stop.stop_requested()) {
      std::string name, dev;
      {
        std::lock_guard lock(live->mu);
        name = live->dc_name;
        dev = live->dev_id;
      }
      sendRow(queue.get(), *shared, shared->rows[index], name, dev, clock->NowUTC(), stop);
      index = (index + 1) % shared->rows.size();
      if (!clock->WaitUntil(next, stop)) return;
      // A tick missed while the send waited is dropped, as a ticker does.
      const auto now = clock->Steady();
      // Steps by whole periods to stay on the original beat: with a period of 2 s and next at 2 s,
      // a send that ends at 5 s moves next to 4 and then to 6.
      next = next + period;
      while (next.ns <= now.ns) next = next + period;
    }
  });
  return platform::base::Ok();
}

// The row index is a local of the task, so a later start begins again at the first row.
base::Status VSENSOR::StopController() {
  rlog::Info("vsensor.Stop", "Stopping VSensor server");
  replay_.RequestStop();
  replay_ = chan::Task();  // waits for the task; its send gives up on the stop request
  return platform::base::Ok();
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<VSENSOR>(deps); }

}  // namespace vaxo::datacollectors::vsensor
