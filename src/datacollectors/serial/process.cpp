// The record processing: header tags and header learning, column types, type inference, the record's
// timestamp, and the explanations of unusable lines for the data inspector.
#include <fmt/format.h>

#include "datacollectors/serial/serial.h"
#include "msg/msg.h"
#include "platform/text/escape.h"
#include "platform/text/quote.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::serial {

namespace timefmt = platform::timefmt;
using dcutils::Field;
using platform::text::Quote;

namespace {

// Counted in bytes. After a header tag, a line without commas is taken as a one-column header up
// to this length.
constexpr size_t kMaxTagLineWithoutComma = 64;
constexpr std::string_view kTag = "serial.processData";

// Explicit ASCII ranges keep the result independent of the locale, which the standard character
// functions would not.
bool headerChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Searches the source text and never rescans what it has written, so replacing "__" by "_" turns
// "a___b" into "a__b". The search text must not be empty, or the loop would never advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start).append(to);
    start = pos + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

}  // namespace

// Header cleaning: every character that is not a letter, digit, underscore, colon, comma or white space
// becomes an underscore (a multi-byte character one underscore), then "__" becomes "_" in one pass from
// the left, then "_," becomes ",".
std::string CleanHeader(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      out.push_back(headerChar(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // The lead byte yields the underscore and the loop below skips the bytes of the form 10xxxxxx,
    // so a two-byte degree sign gives one underscore.
    out.push_back('_');
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  // The order matters: "a%%,b" is now "a__,b", becomes "a_,b" here and "a,b" in the next step. The
  // other way round it would end as "a_,b".
  replaceAll(out, "__", "_");
  replaceAll(out, "_,", ",");
  return out;
}

namespace {

// Joins the values for the mismatch warning, for example "[1 2 3]".
std::string bracketList(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  out += ']';
  return out;
}

}  // namespace

// Replaces the column list by copy and swap: a new Live is built from the current one and put in
// its place, so a ProcessRecord call that still holds the old snapshot keeps reading consistent
// data. The decoder and the SpecConfig text are set together so that both describe the same
// columns.
void SERIAL::storeFields(std::vector<Field> fields) {
  std::string coll_id;
  {
    std::lock_guard lock(live_mu_);
    auto next = std::make_shared<Live>(*live_);
    auto decoder = std::make_shared<dcutils::StringDecoder>();
    (void)decoder->SetFields(fields);
    next->decoder = std::move(decoder);
    next->opts.SpecConfig = dcutils::FieldListJSON(fields);
    coll_id = next->coll_id;
    live_ = std::move(next);
  }
  // Called after the lock is released, so the callback does not run under live_mu_. A failure is
  // only logged; the new columns stay in effect in memory.
  if (auto fn = InBandConfig()) {
    if (auto st = fn(coll_id); !st) rlog::Error(kTag, "Storing the column list failed: {}", st.error().Text());
  }
}

// Turns one line into a message in stages: header detection, column lookup, value conversion,
// timestamp, then handOff. A stage that cannot continue leaves an explanation in info and returns,
// which drops the line. Header lines also end here, since they change the columns and carry no
// data. Between calls, header_tag_received_ remembers that the tag was seen, and storeFields keeps
// learned names and types for later records.
void SERIAL::ProcessRecord(std::string_view record, std::stop_token stop) {
  // One snapshot serves the whole call. Holding it keeps the reference o valid even after
  // storeFields has swapped in a new Live.
  LivePtr l = live();
  const ControllerConfig& o = l->opts;
  dcutils::RecordInfo info;
  info.Arm("serial", label(*l), record, o.TargetID, l->dc_name);
  bool handed_on = false;
  // Reports the outcome on every return path. It is declared after info and handed_on, so it is
  // destroyed before them and its references are still good.
  struct Finish {
    dcutils::RecordInfo& info;
    bool& handed_on;
    ~Finish() { info.Finish(handed_on); }
  } finish{info, handed_on};

  // Header lines.
  if (o.IsSpecDynamic) {
    bool is_header = false;
    // With a tag, the header is the line after the one containing the tag. Until the tag is seen,
    // lines go on as data under the columns known so far.
    if (o.IsHeaderTag) {
      if (!header_tag_received_) {
        if (record.find(o.HeaderTag) != std::string_view::npos) {
          header_tag_received_ = true;
          info.SetText(fmt::format(
              "Header tag {} detected. Waiting for the next line to read it as the CSV header (column names).",
              Quote(o.HeaderTag)));
          return;
        }
      } else if (record.find(',') == std::string_view::npos && record.size() > kMaxTagLineWithoutComma) {
        // Clearing the flag means the tag has to appear again before another line is considered as
        // a header.
        header_tag_received_ = false;
        info.SetText(fmt::format(
            "Expected a CSV header (comma-separated column names) after the header tag, but got a single "
            "{}-character line with no commas. Ignored; still waiting for a valid header. Check the device "
            "output after the header tag {}.",
            record.size(), Quote(o.HeaderTag)));
        return;
      } else {
        is_header = true;
      }
    } else {
      is_header = record.find(o.HeaderContains) != std::string_view::npos;
    }
    if (is_header) {
      const std::string cleaned = CleanHeader(record);
      std::vector<Field> fields;
      for (std::string_view part : dcutils::SplitRecord(cleaned)) {
        // One bad name rejects the whole header before storeFields is reached, so previously
        // learned columns stay in force.
        if (dcutils::typeof(part) != "string") {
          Debug("", fmt::format("Invalid header received - {}", record));
          header_tag_received_ = false;
          info.SetText(
              "Could not read this line as a CSV header: it contains a column name that is not valid text. A "
              "header must be a comma-separated list of column names (e.g. \"time,temperature,humidity\"). Fix "
              "the device's header line or the header-detection settings.");
          return;
        }
        // Only the name is known at this point; the value loop below works out a missing type from
        // the data.
        fields.push_back(Field{.Name = std::string(part)});
      }
      storeFields(fields);
      if (o.IsHeaderTag) header_tag_received_ = false;
      // Read through live() again because l still holds the snapshot from before storeFields.
      auto stored = live()->decoder->GetFields();
      const std::vector<Field>& names = stored ? *stored : fields;
      info.SetText(fmt::format(
          "Learned CSV header. Columns: {}. Data lines must now provide {} comma-separated values in this order.",
          dcutils::specFieldNames(names), names.size()));
      return;
    }
    if (!l->decoder) {
      info.SetText(
          "Ignored: no CSV header has been learned yet. This collector uses dynamic headers and is waiting for a "
          "header line before it can interpret data. Send the header line first, or turn off dynamic headers and "
          "configure the columns manually.");
      return;
    }
  }

  // The columns.
  Result<std::vector<Field>> got =
      l->decoder ? l->decoder->GetFields() : base::Fail(std::string(dcutils::kErrFieldsNotSet));
  if (!got) {
    rlog::Error(kTag, "Decoder format is not set in datacollector {}, check configuration", l->dc_name);
    Debug("", "config error - failed to get configured fields, check configuration");
    info.SetText(dcutils::kInfoNoFieldFormat);
    return;
  }
  // A working list for this record: types inferred below are written into it and reach later
  // records only through storeFields.
  std::vector<Field> fields = std::move(*got);
  if (fields.empty()) {
    rlog::Error(kTag, "Header is not set, check configuration");
    Debug("", fmt::format("invalid data for datacollector {}- data received without header information, {}",
                          l->dc_name, record));
    info.SetText(
        "Cannot parse this line: no CSV columns are configured for this collector. Configure the expected "
        "columns, or provide a header line if dynamic headers are enabled.");
    return;
  }

  const std::vector<std::string_view> values = dcutils::SplitRecord(record);
  if (values.size() != fields.size()) {
    const std::string names = dcutils::specFieldNames(fields);
    // With three columns, "23.5" gets the hint about missing commas, while "1,2" gets the count
    // mismatch below. A one-column layout with one value never enters this block.
    if (values.size() < 2) {
      info.SetText(dcutils::InfoNoCommas(fields.size(), names));
      return;
    }
    rlog::Warning(kTag, "Number of fields in data does not match with spec string {}", bracketList(values));
    Debug("", fmt::format("invalid data for datacollector {} - number of fields does not match with specified "
                          "fields, data {} - number of fields {}",
                          l->dc_name, record, fields.size()));
    info.SetText(dcutils::InfoCountMismatch(fields.size(), names, values.size()));
    return;
  }

  msg::MsgPtr m = msg::GetMsg();
  std::string ts_text, date_text, time_text;
  bool inferred = false;
  // Columns named by index make up the timestamp and are then kept out of the metrics. With server
  // time on, they are ordinary data.
  const bool use_indices = !o.TimeStampIndex.empty() && !o.IsServerTime;
  for (size_t i = 0; i < fields.size(); ++i) {
    Field& f = fields[i];
    std::string_view v = values[i];
    // Configured timestamp positions count from 1, while i counts from 0.
    const int64_t k = static_cast<int64_t>(i) + 1;
    if (f.Name.empty()) continue;
    // An untyped column with an empty value also stops here, so its type stays open until a record
    // brings a value.
    if (v.empty() && f.Type != "string") continue;
    if (f.Type == "ignore") continue;
    if (f.Type.empty()) {
      f.Type = dcutils::typeof(v);
      inferred = true;
    }
    if (f.Type == "date") {
      date_text.assign(v);
      // Rebuilt in both the date and the time branch, so the column order does not matter: time
      // first gives " 10:00:00", and the date then completes it to "2024-01-02 10:00:00".
      ts_text = date_text + " " + time_text;
      continue;
    }
    if (f.Type == "time") {
      time_text.assign(v);
      ts_text = date_text + " " + time_text;
      continue;
    }
    if (f.Type == "timestamp") {
      ts_text.assign(v);
      continue;
    }
    if (use_indices && std::find(l->indices.begin(), l->indices.end(), k) != l->indices.end()) continue;
    dcutils::Checked c = dcutils::verifyFieldType(f.Type, v);
    // A value of the wrong type costs only that column; the rest of the record goes on.
    if (!c.ok) {
      rlog::Error(kTag, "Type of field {} does not match with spec field {} in datacollector {}", v, f.Type,
                  l->dc_name);
      Debug("", fmt::format("invalid data format - type of field {} does not match with spec field {}", v, f.Type));
      continue;
    }
    // A type without a value rule (datetime) adds nothing rather than a metric without a value.
    if (c.value.IsNull()) continue;
    m->DataMap[f.Name] = std::move(c.value);
  }
  // Tested before the timestamp entry is added, so a record with nothing but a time is dropped.
  // Types inferred from such a record are not stored.
  if (m->DataMap.empty()) {
    info.SetText(
        "No usable values in this line: every field was empty, marked 'ignore', or failed type validation, so "
        "there is nothing to record. Check that the values match the configured field types.");
    return;
  }
  // Done before the timestamp checks, so the types are kept even if this record is rejected
  // further down.
  if (inferred) storeFields(fields);

  if (!o.IsServerTime) {
    // Indices are used only when no date, time or timestamp column gave any text. The parts are
    // joined by commas in index order: indices 2 and 1 on "10:00,2024-01-02,21.5" give
    // "2024-01-02,10:00", so the format needs the comma too.
    if (ts_text.empty() && !o.TimeStampIndex.empty()) {
      for (size_t j = 0; j < l->indices.size(); ++j) {
        if (j > 0) ts_text += ',';
        const int64_t pos = l->indices[j];
        // A position outside the record gives an empty part.
        if (pos >= 1 && static_cast<uint64_t>(pos) <= values.size()) ts_text += values[static_cast<size_t>(pos - 1)];
      }
    }
    if (ts_text.empty() && (o.TimeStampIndex.empty() || o.TimeStampFormat.empty())) {
      Debug("", "invalid timestamp configuration - timestamp index or format is not configured");
      rlog::Error(kTag, "Invalid timestamp configuration in datacollector {}- timestamp index or format is not configured",
                  l->dc_name);
      info.SetText(
          "Timestamp could not be determined: no timestamp field/index or format is configured and 'use server "
          "time' is off. Configure a timestamp field and its format, or enable 'use server time' to stamp records "
          "on arrival.");
      return;
    }
    auto t = timefmt::Parse(o.TimeStampFormat, ts_text,
                            o.IsUTCTimeZone ? timefmt::DefaultZone::kUTC : timefmt::DefaultZone::kLocal);
    // A zero time counts as a failure, even if the parse itself succeeded.
    if (!t || t->IsZero()) {
      Debug("", fmt::format("invalid timestamp payload - cannot parse timestamp {} in format {}", ts_text,
                            o.TimeStampFormat));
      rlog::Error(kTag, "Invalid timestamp provided in data, datacollector {}, valid formats: {}, {}", l->dc_name,
                  timefmt::kOffsetTime, timefmt::kOffsetColonTime);
      info.SetText(fmt::format(
          "Could not parse the timestamp. Got {}, which does not match the configured format {}. Layouts are "
          "written as the reference time Mon Jan 2 15:04:05 MST 2006 would be, for example {} or {}. Fix the "
          "device's timestamp output or update the timestamp format in the configuration.",
          Quote(ts_text), Quote(o.TimeStampFormat), Quote(timefmt::kOffsetTime), Quote(timefmt::kOffsetColonTime)));
      return;
    }
    // A layout with only a clock time can parse without error and leave the year at 0.
    if (timefmt::FieldsOf(*t).year == 0) {
      Debug("", fmt::format("invalid timestamp format - date is not provided in the timestamp {}, use timestamp at "
                            "server in the configuration",
                            ts_text));
      rlog::Error(kTag, "Invalid timestamp format for datacollector {}, valid formats: {}, {}", l->dc_name,
                  timefmt::kOffsetTime, timefmt::kOffsetColonTime);
      info.SetText(fmt::format(
          "The timestamp {} parsed with format {} has no date (year is 0), so the record time would be invalid. "
          "Provide a full date and time (include a date field), or enable 'use server time'.",
          Quote(ts_text), Quote(o.TimeStampFormat)));
      return;
    }
    // This entry is how the record's time travels to handOff. It replaces a metric from a column
    // of the same name.
    m->DataMap["timestamp"] = base::Value(*t);
  }
  // Means that the record reached handOff, not that it was published; a failed publish is recorded
  // there.
  handed_on = true;
  handOff(std::move(m), record, *l, stop);
}

}  // namespace vaxo::datacollectors::serial
