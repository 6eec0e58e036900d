// The publish step every data route of the listener ends in, and the inspector records.
#include <fmt/format.h>

#include "datacache/datacache.h"
#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "datacollectors/dapi/parse.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace base = platform::base;
namespace json = platform::json;
namespace timefmt = platform::timefmt;

namespace {

// These two entries travel in the metrics map but are not readings: the message loop skips them
// and dataEntries removes them.
constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kIDKey = "ID";

// Encoding fails for values JSON cannot express, such as NaN; the plain formatting then still
// gives the debug line something to show.
std::string metricsText(const base::ValueMap& metrics) {
  auto text = json::Encode(base::Value(metrics));
  return text ? *text : platform::text::FormatValue(base::Value(metrics));
}

// The data entries of a request's metrics: all but "timestamp" and "ID".
base::ValueMap dataEntries(const base::ValueMap& metrics) {
  base::ValueMap data = metrics;
  data.erase(std::string(kTimestampKey));
  data.erase(std::string(kIDKey));
  return data;
}

}  // namespace

void publishParts(const processor::Publisher& out, msg::MsgPtr first, std::vector<msg::MsgPtr> parts, bool inspect,
                  std::stop_token stop, std::string* device, std::optional<msg::ValueTable>* normalized,
                  const std::function<void(const base::Error&)>& dropped) {
  // Put back in front, so the messages leave in the order they were filled and the device is taken
  // from the earliest one accepted.
  parts.insert(parts.begin(), std::move(first));
  // Each part is normalised on its own (a part whose every metric is dropped is refused alone); the
  // request is refused only when every part is.
  std::optional<base::Error> refusal;
  // Collected here and copied to *device at the very end, so a dropped request leaves the caller's
  // own device name in place.
  std::string left_id;
  bool taken = false;
  // Called for each message normalisation refuses; the first error is kept and later ones are
  // ignored.
  auto refused = [&](const base::Error& err) {
    if (!refusal) refusal = err;
  };
  // Called for each message that was taken. The first one supplies the device, and with inspection
  // on the readings of all are merged into one table, as if the request had been a single message.
  auto seen = [&](const msg::Msg& m) {
    if (!taken) left_id = m.GetCtxString(msg::kCtxDeviceID, "");
    taken = true;
    if (!inspect) return;
    if (!*normalized) normalized->emplace();
    for (const auto& [name, value] : m.DataMap) (**normalized)[name] = value;
  };
  std::vector<msg::MsgPtr> run;
  // Each run has its own wait. A request of 10000 readings makes 157 messages and three runs of
  // 64, 64 and 29, so it can wait up to three times kBusyWait in all.
  for (size_t at = 0; at < parts.size(); at += kSendRun) {
    const size_t end = std::min(parts.size(), at + kSendRun);
    // Moves this run's messages out of parts, so that on an early return parts still owns just
    // those not yet handed on.
    run.assign(std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(at)),
               std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(end)));
    auto sent = out.PublishAllNormalizedWithin(run, processor::kBusyWait, refused, stop, seen);
    if (!sent) {
      // The parts not handed on yet go back to the pool with `parts`.
      normalized->reset();
      // Messages of earlier runs stay with the data path; the request as a whole is still reported
      // as dropped, with this error.
      return dropped(sent.error());
    }
  }
  // Reached when no message was accepted. If one of three was refused and two taken, the request
  // counts as sent and the refusal is not reported.
  if (!taken) {
    normalized->reset();
    if (refusal) dropped(*refusal);
    return;
  }
  *device = std::move(left_id);
}

std::string SessionJSON(const Session& s) {
  return listener::SessionObjectJSON(s, [&](json::Writer& w) {
    // Key writes just the name, so one value has to follow on both branches. A session whose
    // request held no readings has no feature list and gets null, not an empty array.
    w.Member("addr", s.Addr).Member("port", s.Port).Key("Features");
    if (s.Features) {
      w.BeginArray();
      for (const auto& f : *s.Features) w.String(f);
      w.EndArray();
    } else {
      w.Null();
    }
  });
}

// A null raw or normalized pointer means there is nothing to show for it. Empty names are left out
// of the metadata, and the others overwrite entries that came with info under the same key.
void recordInspect(const inspectInfo& info, std::string_view status, std::string_view message,
                   std::string_view device_id, std::string_view device_ip, std::string_view dc_name,
                   std::shared_ptr<const base::Bytes> raw, std::shared_ptr<const base::ValueMap> normalized) {
  datainspector::Event e;
  e.Source = "dapi";
  e.Label = info.Label;
  e.Timestamp = base::Time::Now().UTC();
  e.Status = std::string(status);
  e.Message = std::string(message);
  e.ContentType = info.ContentType;
  e.RawPayload = std::move(raw);
  e.Normalized = std::move(normalized);
  e.Metadata = info.Metadata;
  if (!device_id.empty()) e.Metadata["deviceID"] = std::string(device_id);
  if (!device_ip.empty()) e.Metadata["deviceIP"] = std::string(device_ip);
  if (!dc_name.empty()) e.Metadata["dataCollector"] = std::string(dc_name);
  datainspector::Capture(std::move(e));
}

// For decoder faults that end a request before sendDataToPubCh, which writes its own record.
void Controller::recordDecodeError(const inspectInfo& info, std::string_view device_id, std::string_view device_ip,
                                   std::string_view raw, std::string_view message) {
  // Checked first, so the body is not copied when nobody is inspecting. The copy made below gives
  // the record its own bytes, independent of the request.
  if (!datainspector::IsEnabled()) return;
  recordInspect(info, datainspector::kStatusError, message, device_id, device_ip, DCName(),
                std::make_shared<const base::Bytes>(raw.begin(), raw.end()), nullptr);
}

// The way in for a caller without the raw body: the empty text leaves the payload out of the
// inspector record.
base::Status Controller::SendDataToPubCh(const std::string& id, const std::string& address,
                                         const base::ValueMap& metrics, base::Ack* ack) {
  return sendDataToPubCh(
      id, address, metrics, {},
      inspectInfo{.Label = "POST /v1/chirpstack", .ContentType = "application/json", .Metadata = {}, .Acknowledge = ack});
}

// Checks the storage, builds the messages, stores the session, hands off and records for the
// inspector, in that order. The result is an error for a bad timestamp, a full data path or
// storage that cannot write. A message dropped for another reason shows in the trace, the debug
// output and the inspector record, and the result stays Ok.
base::Status Controller::sendDataToPubCh(const std::string& id, const std::string& address,
                                         const base::ValueMap& metrics, std::string_view raw,
                                         const inspectInfo& info) {
  if (TraceOn(3)) {
    rlog::Trace(3, "dapi.sendDataToPubCh", "Sending data to the rulesengine with args {}, {}, {}", id, address,
                platform::text::FormatValue(base::Value(metrics)));
  }
  // A store that cannot write takes nothing it would keep: the client is told to come back instead of
  // being answered success for readings that would be lost. Readings history leaves out are taken.
  if (const types::MetricReadWriter* rw = cache_.get()) {
    // The address stands in for an empty id just as it does further down, so history is asked
    // about the name the readings will carry. A refusal here returns before any session or
    // inspector record is made.
    if (auto writable = rw->StorageWritable(); !writable && rw->HistoryKeeps(id.empty() ? address : id)) {
      rlog::Trace(4, "dapi.sendDataToPubCh", "Readings refused: {}", writable.error().Text());
      // Wrapping the storage's own text in ErrStorageUnavailable is what lets the routes recognise
      // the failure with isBusy and answer 503.
      return base::Fail(base::Error(writable.error().Text(), processor::ErrStorageUnavailable));
    }
  }
  // Read once, so collecting the normalised readings and writing the record agree even if
  // inspection is switched during the request.
  const bool inspect = datainspector::IsEnabled();
  std::string status(datainspector::kStatusOK);
  std::string message;
  std::string device = id;
  std::optional<msg::ValueTable> normalized;
  std::string dc_name;
  std::stop_token stop;
  {
    // Copies both under the lock and lets go of it, so it is not held during the wait for the data
    // path.
    std::lock_guard lock(live_mu_);
    dc_name = dc_name_;
    stop = stop_.get_token();
  }

  base::Status result = base::Ok();
  // Run on the spot as a function of its own: each early return ends the building and sending, and
  // the inspector record after it is still written from the status, message and device left
  // behind.
  [&] {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpData;
    m->SrcID = msg::kSrcHTTP;
    m->DstID = msg::kDstDataPath;
    m->SetCtx(msg::kCtxDeviceID, base::Value(id));
    m->SetCtx(msg::kCtxDeviceIP, base::Value(address));
    m->SetCtx(msg::kCtxDataCollectorName, base::Value(dc_name));
    m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
    Session session{.ID = id, .Addr = address};

    // The arrival time, used when the metrics bring no timestamp.
    base::Time stamp = base::Time::Now().UTC();
    if (auto it = metrics.find(kTimestampKey); it != metrics.end()) {
      const std::string* text = it->second.IfString();
      // ParseStamp would refuse this too, but the messages after it print *text, which needs a
      // string.
      if (text == nullptr) {
        rlog::Error("dapi.SendData", "Error in request data - timestamp {} must be string. Valid formats {}, {}",
                    platform::text::FormatValue(it->second), timefmt::kOffsetTime, timefmt::kOffsetColonTime);
        debug_("", "invalid timestamp format - wrong type for timestamp provided");
        status = datainspector::kStatusError;
        message = "timestamp must be a string";
        result = base::Fail("Invalid data provided");
        return;
      }
      auto parsed = ParseStamp(it->second);
      if (!parsed) {
        debug_("", fmt::format("invalid timestamp payload - cannot parse timestamp {} format, valid formats: {}, {}",
                               *text, timefmt::kOffsetTime, timefmt::kOffsetColonTime));
        rlog::Error("dapi.SendData", "Error in request data - invalid timestamp {} format. Valid timestamp formats {}, {}",
                    *text, timefmt::kOffsetTime, timefmt::kOffsetColonTime);
        status = datainspector::kStatusError;
        message = "invalid timestamp format. Valid formats: 2006-01-02T15:04:05-0700 or 2006-01-02T15:04:05-07:00";
        result = base::Fail("Invalid timestamp format");
        return;
      }
      stamp = *parsed;
    }
    // Context belongs before the loop, because a further message copies CtxMap at the moment it is
    // created. The one entry set later, the device for an empty id, is therefore set on every part
    // again.
    m->SetCtx(msg::kCtxTimestamp, base::Value(stamp));

    // The readings, at most kMaxReadingsPerMsg to a message: `m` takes the first ones and each further
    // part is a copy of its context with the next ones.
    std::vector<msg::MsgPtr> parts;
    for (const auto& [name, value] : metrics) {
      if (name == kTimestampKey || name == kIDKey) continue;
      if (m->DataMap.size() == kMaxReadingsPerMsg) {
        // A new message is opened when a reading needs room, so none is left empty: 150 readings
        // give 64 in m, then parts of 64 and 22.
        if (parts.empty() || parts.back()->DataMap.size() == kMaxReadingsPerMsg) {
          parts.push_back(msg::GetMsg());
          parts.back()->Opcode = m->Opcode;
          parts.back()->SrcID = m->SrcID;
          parts.back()->DstID = m->DstID;
          parts.back()->CtxMap = m->CtxMap;
        }
        parts.back()->DataMap.emplace(name, value);
      } else {
        m->DataMap.emplace(name, value);
      }
      // Created with the first reading, so a request with just a timestamp leaves the list unset,
      // which SessionJSON shows as null.
      if (!session.Features) session.Features.emplace();
      session.Features->push_back(name);
    }
    // Without an identifier the address becomes the device, in the session and in every message
    // alike.
    if (id.empty()) {
      device = address;
      session.ID = address;
      m->SetCtx(msg::kCtxDeviceID, base::Value(address));
      for (auto& part : parts) part->SetCtx(msg::kCtxDeviceID, base::Value(address));
    }
    // Copied first, because the session is moved away in the next call and the trace below needs
    // the key as well.
    const std::string key = session.ID;
    // Stored before the hand-off, so the session shows up even when the data path then refuses the
    // readings; a bad timestamp has returned earlier and stores none.
    setSession(key, std::move(session));

    if (TraceOn(1)) {
      rlog::Trace(1, "dapi.sendDataToPubCh", "Sending message {} {}", key,
                  platform::text::FormatValue(base::Value(dataEntries(metrics))));
    }
    // Skips encoding the whole metrics map when nobody reads the debug output.
    if (debug_on_()) {
      debug_(fmt::format("received data for target {} at {}- {}", device, timefmt::FormatDefault(stamp),
                         metricsText(dataEntries(metrics))),
             "");
    }

    // Each message carries a part of the request's acknowledgement from here on: one the data path
    // loses makes the answer an error. Without a data path nothing is stored, and nothing waited for.
    const std::shared_ptr<processor::Publisher>& out = Output();
    if (info.Acknowledge != nullptr && out != nullptr && out->Queue() != nullptr) {
      // Has to happen before the hand-off, which moves the messages away.
      m->ack = info.Acknowledge->Share();
      for (auto& part : parts) part->ack = info.Acknowledge->Share();
    }
    // Shared by the single message and the split request, so both report a drop alike; device and
    // normalized are left as they were.
    auto dropped = [&](const base::Error& err) {
      if (debug_on_()) debug_("", err.Text());
      status = datainspector::kStatusError;
      message = err.Text();
      rlog::Trace(4, "dapi.sendDataToPubCh", "Message dropped: {}", err.Text());
      // The client is told to come back instead of being answered success for readings not taken.
      if (isBusy(err)) result = base::Fail(err);
    };
    if (out == nullptr) return dropped(base::Error("processor: channel is nil"));
    if (parts.empty()) {
      std::string left_id;
      // The device comes back through left_id, since m is given away here and normalisation may
      // have changed it.
      auto sent = out->PublishNormalizedWithin(std::move(m), inspect, processor::kBusyWait, stop, &left_id);
      // From here on the message is not touched: it belongs to the data path, or went back to the pool.
      if (!sent) return dropped(sent.error());
      device = left_id;
      normalized = std::move(*sent);
      return;
    }
    publishParts(*out, std::move(m), std::move(parts), inspect, stop, &device, &normalized, dropped);
  }();

  if (inspect) {
    std::shared_ptr<const base::ValueMap> norm;
    // Stays null when nothing was normalised, so a dropped request is recorded without readings.
    if (normalized) norm = std::make_shared<const base::ValueMap>(normalized->begin(), normalized->end());
    std::shared_ptr<const base::Bytes> payload;
    if (!raw.empty()) payload = std::make_shared<const base::Bytes>(raw.begin(), raw.end());
    recordInspect(info, status, message, device, address, dc_name, std::move(payload), std::move(norm));
  }
  return result;
}

bool isBusy(const base::Error& err) { return processor::Refused(err); }

platform::http::Handler acked(platform::http::Handler h) {
  // The lambda is the answer for a request whose readings were taken but lost before they were
  // written; it replaces the handler's success.
  return platform::http::AnswerWhenAcked(std::move(h), [] { return busyReply(processor::ErrStorageUnavailable); });
}

platform::http::Response busyReply() { return busyReply(processor::ErrQueueFull); }

// The error chooses just the text, sent as a JSON string; the status and both headers are the same
// for a full queue and for storage that cannot write.
platform::http::Response busyReply(const base::Error& err) {
  platform::http::Response r = platform::http::JSONString(503, processor::RefusedText(err));
  r.headers.Set("Retry-After", std::to_string(processor::kRetryAfterSeconds));
  r.headers.Set("Connection", "close");
  return r;
}

}  // namespace vaxo::datacollectors::dapi
