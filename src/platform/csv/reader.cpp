/*
 * Cuts CSV input, from a stream or from text in memory, into records one at a time. Next fetches a
 * line with ReadLine and hands it to ParseFields, which calls ReadLine itself while a quoted field
 * runs on. They work on line_, the current line without its ending, and pending_, a view of input
 * not yet consumed, which Refill points at the next block of the stream. A failed stream is noted
 * in failed_, which tells a false from ReadLine apart from the end of the input. SplitPlain stands
 * apart and knows no quotes.
 */
#include "platform/csv/csv.h"

#include <fmt/format.h>

#include "platform/text/escape.h"

namespace vaxo::platform::csv {

namespace {
constexpr size_t kBlock = 4096;
}  // namespace

const base::Error& ErrBareQuote() {
  static const base::Error err = base::Error::Sentinel("quote in unquoted field");
  return err;
}
const base::Error& ErrQuote() {
  static const base::Error err = base::Error::Sentinel("quoted field not closed properly");
  return err;
}
const base::Error& ErrFieldCount() {
  static const base::Error err = base::Error::Sentinel("wrong number of fields");
  return err;
}
const base::Error& ErrTooLong() {
  static const base::Error err = base::Error::Sentinel("record too long");
  return err;
}
const base::Error& ErrRead() {
  static const base::Error err = base::Error::Sentinel("read failed");
  return err;
}

Reader::Reader(std::istream& in, ReaderOptions options) : in_(&in), options_(options) {
  // A positive count is enforced from the first record on. Zero leaves want_fields_ to be set by
  // Next, and an unset option means no check.
  if (options_.fields_per_record && *options_.fields_per_record > 0) want_fields_ = options_.fields_per_record;
}

// Only a view of the text is kept, so the text must outlive the reader.
Reader::Reader(std::string_view text, ReaderOptions options) : pending_(text), options_(options) {
  if (options_.fields_per_record && *options_.fields_per_record > 0) want_fields_ = options_.fields_per_record;
}

// Overwrites the block that pending_ looks into, so it may run only once pending_ is empty.
bool Reader::Refill() {
  if (!in_ || failed_) return false;
  chunk_.resize(kBlock);
  in_->read(chunk_.data(), static_cast<std::streamsize>(kBlock));
  const size_t got = static_cast<size_t>(in_->gcount());
  // Only bad() counts as failure: a short last block also sets the fail bit at a normal end of
  // input.
  if (in_->bad()) failed_ = true;
  chunk_.resize(got);
  pending_ = chunk_;
  return got > 0;
}

bool Reader::ReadLine(size_t budget, size_t* taken, bool* too_long) {
  line_.clear();
  *too_long = false;
  *taken = 0;
  bool any = false;
  for (;;) {
    if (pending_.empty() && !Refill()) {
      if (!any || failed_) return false;  // a line cut short by a failed stream is not a line
      break;                               // a last line without a line feed
    }
    any = true;
    const size_t nl = pending_.find('\n');
    const size_t len = nl == std::string_view::npos ? pending_.size() : nl + 1;
    if (!*too_long) {
      // The line feed counts too: with a budget of 10, nine characters and a line feed fit and one
      // more byte does not. Such a line is still read to its end, so the next call starts on a
      // fresh line.
      if (*taken + len > budget) {
        *too_long = true;  // the rest of the line is consumed but not kept
        line_.clear();
      } else {
        line_.append(pending_.substr(0, len));
      }
    }
    *taken += len;
    pending_.remove_prefix(len);
    if (nl != std::string_view::npos) break;
  }
  ++line_no_;
  if (!line_.empty() && line_.back() == '\n') {
    line_.pop_back();
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }
  return true;
}

base::Error Reader::Broken(const base::Error& kind, std::string_view detail, size_t column) const {
  // Column 0 marks an error of the whole record, reported at its first line; a real column counts
  // bytes from 1 in the current line.
  std::string where = column > 0 ? fmt::format("line {}, column {}: ", line_no_, column)
                                 : fmt::format("line {}: ", record_line_);
  return base::Error(where.append(detail.empty() ? std::string_view(kind.Text()) : detail), kind);
}

base::Error Reader::TooLong() const {
  return Broken(ErrTooLong(), fmt::format("record longer than {} bytes", options_.max_record_bytes), 0);
}

base::Error Reader::ReadFailed() {
  in_ = nullptr;  // nothing more is read: the next call reports the end
  failed_ = false;
  return base::Error(fmt::format("line {}: {}", line_no_ + 1, ErrRead().Text()), ErrRead());
}

base::Result<bool> Reader::Next(std::vector<std::string>* fields) {
  size_t taken = 0;
  bool too_long = false;
  do {  // empty lines are skipped
    if (!ReadLine(options_.max_record_bytes, &taken, &too_long)) {
      if (failed_) return base::Fail(ReadFailed());
      return false;
    }
    record_line_ = line_no_;
    // This must come before the test for an empty line: ReadLine leaves line_ empty for a line
    // that is too long, and the loop would skip it silently.
    if (too_long) return base::Fail(TooLong());
  } while (line_.empty());

  if (auto parsed = ParseFields(fields, taken); !parsed) return base::Fail(parsed.error());
  if (options_.fields_per_record && !want_fields_) want_fields_ = fields->size();
  if (want_fields_ && fields->size() != *want_fields_) {
    return base::Fail(Broken(ErrFieldCount(),
                             fmt::format("wrong number of fields: {}, want {}", fields->size(), *want_fields_), 0));
  }
  return true;
}

base::Status Reader::ParseFields(std::vector<std::string>* fields, size_t used) {
  const bool lazy = options_.lazy_quotes;
  size_t n = 0;  // fields filled so far; the vector keeps its strings' storage between records
  auto next_field = [&]() -> std::string& {
    if (n == fields->size()) fields->emplace_back();
    std::string& f = (*fields)[n++];
    f.clear();
    return f;
  };
  auto done = [&] {
    // Drops strings left over from an earlier, longer record.
    fields->resize(n);
    return base::Ok();
  };

  size_t pos = 0;
  for (;;) {  // one field per pass
    std::string& field = next_field();
    if (pos < line_.size() && line_[pos] == '"') {
      ++pos;
      for (;;) {  // inside the quotes, possibly over several lines
        const size_t q = line_.find('"', pos);
        if (q == std::string::npos) {
          field.append(line_, pos);
          // A line break inside quotes becomes a single line feed, even where the input had a
          // carriage return before it.
          field.push_back('\n');
          size_t taken = 0;
          bool too_long = false;
          // All lines of one record share the limit: of 100 bytes with 60 used, the next line may
          // take 40.
          const size_t budget = options_.max_record_bytes > used ? options_.max_record_bytes - used : 0;
          if (!ReadLine(budget, &taken, &too_long)) {
            if (failed_) return base::Fail(ReadFailed());
            field.pop_back();
            if (lazy) return done();
            return base::Fail(Broken(ErrQuote(), "quoted field not closed before the end of the input", 0));
          }
          if (too_long) return base::Fail(TooLong());
          used += taken;
          pos = 0;
          continue;
        }
        field.append(line_, pos, q - pos);
        pos = q + 1;
        // For "a""b",c the first pass appends a, sees the doubled quote and adds one; the second
        // appends b and stops at the comma, giving a"b.
        if (pos < line_.size() && line_[pos] == '"') {  // a doubled quote
          field.push_back('"');
          ++pos;
        } else if (pos == line_.size()) {
          return done();
        } else if (line_[pos] == ',') {
          ++pos;
          break;
        } else if (lazy) {
          field.push_back('"');  // a lone quote is data
        } else {
          return base::Fail(Broken(ErrQuote(), "", pos + 1));
        }
      }
    } else {
      const size_t comma = line_.find(',', pos);
      const size_t end = comma == std::string::npos ? line_.size() : comma;
      if (!lazy) {
        const size_t quote = line_.find('"', pos);
        // npos is larger than every end, so a missing quote passes, as does a quote that belongs
        // to a later field.
        if (quote < end) return base::Fail(Broken(ErrBareQuote(), "", quote + 1));
      }
      field.assign(line_, pos, end - pos);
      if (comma == std::string::npos) return done();
      pos = comma + 1;  // a comma at the line end still starts an (empty) field
    }
  }
}

base::Result<std::vector<std::vector<std::string>>> Reader::ReadAll(std::string_view text, ReaderOptions options) {
  Reader reader(text, options);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  for (;;) {
    auto more = reader.Next(&fields);
    if (!more) return base::Fail(more.error());
    if (!*more) return records;
    // A copy, so that Next can reuse the strings of fields.
    records.push_back(fields);
  }
}

// An empty line gives one empty value, and "a, b," gives a, b and an empty one.
std::vector<std::string_view> SplitPlain(std::string_view line) {
  std::vector<std::string_view> values;
  for (;;) {
    const size_t comma = line.find(',');
    values.push_back(text::TrimSpace(line.substr(0, comma)));
    if (comma == std::string_view::npos) return values;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace vaxo::platform::csv
