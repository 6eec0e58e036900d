// The serial collector object: configuration, start and stop.
#include "datacollectors/serial/serial.h"

#include <nlohmann/json.hpp>

#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::serial {

namespace json = platform::json;
namespace chan = platform::chan;
namespace text = platform::text;
using dcutils::Field;

namespace {

constexpr std::string_view kErrTimestampIndex = "Invalid configuration provided - Timestamp fields must be integers";
constexpr std::string_view kErrNoFields = "Invalid configuration - fields not provided";

// The column list of the options by decoder type; an empty list when the type has none.
Result<std::vector<Field>> fieldsOf(const ControllerConfig& o) {
  // SpecConfig is raw JSON text, and the parser is told not to throw. Empty or broken text gives a
  // discarded value, which is neither string nor array and so ends in kErrInvalidDecoderFormat, as
  // does a number such as 5.
  if (o.DecoderType == 2) {
    nlohmann::json j = nlohmann::json::parse(o.SpecConfig, nullptr, false);
    if (j.is_string()) return dcutils::FieldsFromSpecString(j.get<std::string>());
    // A field list here is what header learning stored: read it back as the list.
    if (j.is_array()) {
      auto fields = dcutils::ReadFieldList(o.SpecConfig);
      if (!fields) return fields;
      if (auto st = dcutils::CheckSpecFields(*fields); !st) return std::unexpected(st.error());
      return fields;
    }
    return base::Fail(std::string(dcutils::kErrInvalidDecoderFormat));
  }
  if (o.DecoderType == 3) {
    // An absent list (the member left out, or null) is no list: the columns are learned from a header.
    const auto given = text::TrimSpace(o.SpecConfig);
    // The empty list is a success here; applyOptions accepts it with IsSpecDynamic and otherwise
    // answers kErrNoFields.
    if (given.empty() || given == "null") return std::vector<Field>{};
    auto fields = dcutils::ReadFieldList(o.SpecConfig);
    if (!fields) return fields;
    if (auto st = dcutils::CheckJSONFields(*fields); !st) return std::unexpected(st.error());
    return fields;
  }
  return std::vector<Field>{};
}

}  // namespace

// "both" can share LF with "newLine" because handleRecord drops a CR left before it. readLoop
// takes the byte once per opened port, so a changed name works from the next open.
char DelimiterOf(std::string_view name) {
  if (name.empty() || name == "newLine" || name == "both") return '\n';
  if (name == "carriageReturn") return '\r';
  return '\0';
}

// The stop is requested before the port is closed; in the other order a reader could take the
// failed read for a lost port and begin to reopen it. The tasks are the last members declared, so
// they are destroyed while the locks they use still exist.
SERIAL::~SERIAL() {
  reader_.RequestStop();
  for (auto& t : retired_) t.RequestStop();
  closeCurrentPort();
  // The tasks' destructors wait for the readers, which see the stop and the closed port.
}

SERIAL::LivePtr SERIAL::live() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

void SERIAL::publish(LivePtr l) {
  std::lock_guard lock(live_mu_);
  live_ = std::move(l);
}

// live_ is null until this has run, and SetID, SetName and UpdateConfig copy *live_, so it must
// come before them. The fresh snapshot has no decoder.
void SERIAL::ResetController() {
  ctrl_id_ = platform::ids::NewString();
  ctrl_type_ = type_;
  bound_ = ControllerConfig{};
  running_ = false;
  status_live_ = false;
  auto l = std::make_shared<Live>();
  l->coll_id = id_;
  publish(std::move(l));
}

// Copy, change and replace happen under one hold of live_mu_, so a snapshot published meanwhile by
// another task is not lost. publish() would lock the same non-recursive mutex again and cannot be
// used here.
void SERIAL::SetID(const std::string& id) {
  CollectorBase::SetID(id);
  std::lock_guard lock(live_mu_);
  auto next = std::make_shared<Live>(*live_);
  next->coll_id = id;
  live_ = std::move(next);
}

void SERIAL::SetName(const std::string& name) {
  CollectorBase::SetName(name);
  std::lock_guard lock(live_mu_);
  auto next = std::make_shared<Live>(*live_);
  next->dc_name = name;
  live_ = std::move(next);
}

// The reader looks at the status without taking mu_, so it is mirrored in an atomic. While it is
// false, a reader that lost its port ends instead of reopening it.
void SERIAL::Status(bool enabled) {
  CollectorBase::Status(enabled);
  status_live_ = enabled;
}

void SERIAL::BindController(json::Binder& c) {
  c.Field("id", &ctrl_id_).Field("type", &ctrl_type_).Field("dcName", &dc_name_).Field("status", &ctrl_status_);
  c.Object("options", [&](json::Binder& o) {
    ControllerConfig& x = bound_;
    o.Field("port", &x.Port)
        .Field("targetID", &x.TargetID)
        .Field("baudRate", &x.BaudRate)
        .Field("stopBits", &x.StopBits)
        .Field("dataBits", &x.DataBits)
        .Field("parity", &x.Parity)
        .Field("isSpecDynamic", &x.IsSpecDynamic)
        .Field("decoderType", &x.DecoderType)
        .Raw("specString", &x.SpecConfig)
        .Field("isHeaderTag", &x.IsHeaderTag)
        .Field("headerTag", &x.HeaderTag)
        .Field("headerContains", &x.HeaderContains)
        .Field("isServerTime", &x.IsServerTime)
        .Field("timeStampFormat", &x.TimeStampFormat)
        .Field("isUTCTimeZone", &x.IsUTCTimeZone)
        .Field("timeStampIndex", &x.TimeStampIndex)
        .Field("recordDelimiter", &x.RecordDelimiter);
  });
}

void SERIAL::WriteController(json::Writer& w) const {
  LivePtr l = live();
  // The options come from the snapshot, not from bound_, so columns learned from a header are
  // written too. An empty SpecConfig becomes null, as empty text is no JSON value.
  const ControllerConfig& x = l->opts;
  w.BeginObject()
      .Member("id", ctrl_id_)
      .Member("type", ctrl_type_)
      .Member("dcName", dc_name_)
      .Member("status", ctrl_status_)
      .Key("options");
  w.BeginObject()
      .Member("port", x.Port)
      .Member("targetID", x.TargetID)
      .Member("baudRate", x.BaudRate)
      .Member("stopBits", x.StopBits)
      .Member("dataBits", x.DataBits)
      .Member("parity", x.Parity)
      .Member("isSpecDynamic", x.IsSpecDynamic)
      .Member("decoderType", x.DecoderType)
      .MemberRaw("specString", x.SpecConfig.empty() ? std::string_view("null") : std::string_view(x.SpecConfig))
      .Member("isHeaderTag", x.IsHeaderTag)
      .Member("headerTag", x.HeaderTag)
      .Member("headerContains", x.HeaderContains)
      .Member("isServerTime", x.IsServerTime)
      .Member("timeStampFormat", x.TimeStampFormat)
      .Member("isUTCTimeZone", x.IsUTCTimeZone)
      .Member("timeStampIndex", x.TimeStampIndex)
      .Member("recordDelimiter", x.RecordDelimiter)
      .EndObject();
  w.EndObject();
}

// next gets its decoder and indices only at the end. When a check fails it keeps those copied from
// prev, while its options are already the new ones.
base::Status SERIAL::applyOptions(Live& next, const Live& prev) {
  const ControllerConfig& o = next.opts;
  if (o.IsSpecDynamic) {
    if ((o.HeaderTag.empty() && o.HeaderContains.empty()) || (o.IsHeaderTag && o.HeaderTag.empty()) ||
        (!o.IsHeaderTag && o.HeaderContains.empty())) {
      return std::unexpected(ErrInvalidConfig);
    }
  }
  auto fields = fieldsOf(o);
  if (!fields) return std::unexpected(fields.error());
  // Without a column list the previous decoder stays, so an update in dynamic mode does not drop a
  // header already learned.
  std::shared_ptr<dcutils::Decoder> decoder = prev.decoder;
  if (!fields->empty()) {
    decoder = dcutils::NewDecoder(static_cast<int>(o.DecoderType));
    if (decoder) (void)decoder->SetFields(*fields);
  } else if (!o.IsSpecDynamic) {
    return base::Fail(std::string(kErrNoFields));
  } else if (o.DecoderType != 2 && o.DecoderType != 3) {
    // Learned columns are held by a string decoder whatever the decoder type, so a stored header
    // comes back with the configuration.
    nlohmann::json j = nlohmann::json::parse(o.SpecConfig, nullptr, false);
    if (j.is_array() && !j.empty()) {
      if (auto learned = dcutils::ReadFieldList(o.SpecConfig); learned && !learned->empty()) {
        decoder = std::make_shared<dcutils::StringDecoder>();
        (void)decoder->SetFields(*learned);
      }
    }
  }
  std::vector<int64_t> indices;
  if (!o.IsServerTime) {
    // Positions must be integers, but their range is not checked: "1, 0,7" gives 1, 0 and 7. An
    // empty TimeStampIndex is refused, as its one empty part is no integer.
    for (std::string_view part : dcutils::SplitRecord(o.TimeStampIndex)) {
      auto n = text::ParseInt(part);
      if (!n) return base::Fail(std::string(kErrTimestampIndex));
      indices.push_back(*n);
    }
  }
  next.decoder = std::move(decoder);
  next.indices = std::move(indices);
  return base::Ok();
}

base::Status SERIAL::UpdateConfig(const std::string&, const std::string& body) {
  std::unique_lock lock(mu_);
  // Both locks are held from reading prev to replacing live_. Nothing called in between may use
  // live() or publish(), which would deadlock.
  std::lock_guard live_lock(live_mu_);
  const LivePtr prev = live_;
  // Binding starts from the published options, so a member the binder does not write keeps its
  // earlier value.
  bound_ = prev->opts;
  auto bound = json::Bind(body, [&](json::Binder& b) {
    b.Field("id", &id_).Field("name", &name_).Field("isEnabled", &is_enabled_).Field("type", &type_);
    b.Object("controller", [&](json::Binder& c) { BindController(c); });
  });
  status_live_ = ctrl_status_;
  auto next = std::make_shared<Live>(*prev);
  next->opts = bound_;
  next->dc_name = dc_name_;
  next->coll_id = id_;
  base::Status st = base::Ok();
  if (!bound) {
    rlog::Trace(7, "serial.UpdateConfig", "Error in reading configuration: {}", bound.error().Text());
    st = std::unexpected(ErrInvalidConfig);
  } else {
    st = applyOptions(*next, *prev);
  }
  // The snapshot is published even when st is an error. A running reader goes on with its open
  // port; new port settings count at the next openPort.
  live_ = std::move(next);
  return st;
}

// ---- Start and stop ----



base::Status SERIAL::StartController() {
  if (!ctrl_status_) return base::Fail("controller is disabled");
  if (running_) return base::Ok();
  std::erase_if(retired_, [](const chan::Task& t) { return t.Finished(); });
  auto fail = [&](const base::Error& e) -> base::Status {
    ctrl_status_ = false;
    status_live_ = false;
    running_ = false;
    return std::unexpected(e);
  };
  status_live_ = true;
  LivePtr l = live();
  auto port = openPort(*l);
  if (!port) return fail(port.error());
  {
    std::lock_guard lock(port_mu_);
    port_ = *port;
  }
  auto probation = std::make_shared<Probation>();
  // Assigning over a task still at work would wait for it here. That can happen after selfDisable,
  // which clears running_ before its reader has ended.
  if (!reader_.Finished()) retired_.push_back(std::move(reader_));
  reader_ = chan::Task::Start("serial", [this, p = *port, probation](std::stop_token stop) {
    readerMain(stop, p, probation);
  });
  // The start blocks here for up to tun_.probation. Wait settles and sets running_ under one lock,
  // so a read failure belongs either to this start or to the reader's reopening, never to both:
  // with 100 ms, one at 60 ms fails the start, one at 150 ms is a lost port.
  if (auto failed = probation->Wait(tun_.probation, running_)) {
    closeCurrentPort();
    return fail(*failed);
  }
  ctrl_status_ = true;
  is_new_ = false;
  return base::Ok();
}

base::Status SERIAL::StopController() {
  if (!running_) return base::Ok();
  (void)clock_.SleepFor(tun_.stop_pause);
  running_ = false;
  status_live_ = false;
  ctrl_status_ = false;
  reader_.RequestStop();
  closeCurrentPort();
  // The reader may still be handing on a record, so it is set aside rather than waited for; a
  // later start removes it once it has finished.
  retired_.push_back(std::move(reader_));
  return base::Ok();
}

void SERIAL::closeCurrentPort() {
  std::lock_guard lock(port_mu_);
  if (port_) (void)port_->Close();
  port_.reset();
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<SERIAL>(deps); }

}  // namespace vaxo::datacollectors::serial
