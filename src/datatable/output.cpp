/*
 * Writes the table as CSV or JSON text. Both writers hold the table's shared lock until they
 * return, and write nothing while the header is empty. CSV passes through a block buffer, so part
 * of it may have reached the stream before an error shows; JSON is built whole in memory and
 * reaches the stream only once the writer has finished without error.
 */
#include <mutex>

#include "datatable/datatable.h"
#include "platform/csv/csv.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datatable {

namespace csv = platform::csv;
namespace json = platform::json;

namespace {

constexpr size_t kBufferSize = 4096;

const CSVOpts& DefaultOpts() {
  static const CSVOpts opts{.Header = true, .TimeFormat = {}};
  return opts;
}

// Collects lines and hands them to the stream in blocks of about kBufferSize bytes.
class BufferedOut {
 public:
  // A record is appended before the size is checked, so the buffer may pass kBufferSize. With 4090
  // bytes held, a 100-byte record makes 4190, which still fits the reserved 4352.
  explicit BufferedOut(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize + 256); }

  std::string* Buffer() { return &buf_; }

  // Writes the buffer out once it is full (or always, with `force`).
  base::Status Flush(bool force) {
    if (buf_.empty() || (!force && buf_.size() < kBufferSize)) return base::Ok();
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    // Cleared before the stream is checked, so a block that failed is not written a second time by
    // a later Flush.
    buf_.clear();
    if (force) out_.flush();
    if (!out_) return base::Fail("write failed");
    return base::Ok();
  }

 private:
  std::ostream& out_;
  std::string buf_;
};

}  // namespace

std::string DataTable::RowTime(int64_t time_ms, const CSVOpts& opts) {
  // With no format the time stays in Unix milliseconds, so 1500 becomes "1500"; with a format it
  // is shown in local time.
  if (opts.TimeFormat.empty()) return std::to_string(time_ms);
  return platform::timefmt::Format(base::Time::UnixMilli(time_ms).Local(), opts.TimeFormat);
}

base::Status DataTable::WriteCSV(std::ostream& out) const { return WriteCSV(out, DefaultOpts()); }

base::Status DataTable::WriteCSV(std::ostream& out, const CSVOpts& opts) const {
  std::shared_lock lock(lock_);
  if (header_.empty()) return base::Ok();

  BufferedOut w(out);
  std::vector<std::string> fields;
  fields.reserve(header_.size() + 1);
  base::Status st = base::Ok();
  if (opts.Header) {
    fields.emplace_back("timestamp");
    fields.insert(fields.end(), header_.begin(), header_.end());
    csv::AppendRecord(w.Buffer(), fields, csv::Quoting::kLeadingSpace);
    st = w.Flush(false);
    if (!st) st = base::Fail(base::Error::Wrap("error writing header", st.error()));
  }
  // A failed flush, the header's included, ends the loop through `st`.
  for (auto it = rows_.begin(); st && it != rows_.end(); ++it) {
    fields.clear();
    fields.push_back(RowTime(it->first, opts));
    const Row& row = it->second;
    for (size_t i = 0; i < header_.size(); ++i) {
      // The header sets the width: under three columns a row with one cell gets two empty fields,
      // and cells past the header are left out.
      fields.push_back(i < row.size() && row[i] ? CellString(*row[i]) : std::string());
    }
    csv::AppendRecord(w.Buffer(), fields, csv::Quoting::kLeadingSpace);
    st = w.Flush(false);
  }
  // What is still buffered goes out also after an error; a failure here is the caller's to know, since
  // otherwise a short table written to a broken destination would look written.
  auto last = w.Flush(true);
  // The earlier error wins over the one from the last flush.
  if (!st) return st;
  return last;
}

base::Status DataTable::WriteJSON(std::ostream& out) const { return WriteJSON(out, DefaultOpts()); }

base::Status DataTable::WriteJSON(std::ostream& out, const CSVOpts& opts) const {
  std::shared_lock lock(lock_);
  if (header_.empty()) return base::Ok();

  std::string text;
  json::Writer w(&text);
  w.BeginArray();
  if (opts.Header) {
    w.BeginArray().String("timestamp");
    for (const auto& name : header_) w.String(name);
    w.EndArray();
  }
  for (const auto& [time_ms, row] : rows_) {
    w.BeginArray().String(RowTime(time_ms, opts));
    for (size_t i = 0; i < header_.size(); ++i) {
      if (i >= row.size() || !row[i]) {
        w.Null();
        continue;
      }
      std::visit(
          [&w](const auto& cell) {
            using T = std::decay_t<decltype(cell)>;
            if constexpr (std::is_same_v<T, ValueBool>) w.Bool(cell.value);
            else if constexpr (std::is_same_v<T, ValueFloat64>) w.Float(cell.value);
            else if constexpr (std::is_same_v<T, ValueJSON>) w.Raw(cell.value);
            else w.String(cell.value);
          },
          *row[i]);
    }
    w.EndArray();
    // Stops early on a writer error, which Finish then returns.
    if (!w.ok()) break;
  }
  w.EndArray();
  if (auto st = w.Finish(); !st) return st;

  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::Fail("write failed");
  return base::Ok();
}

}  // namespace vaxo::datatable
