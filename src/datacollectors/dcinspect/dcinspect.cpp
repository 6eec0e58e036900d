/*
 * Turns one received payload and the context of its message into at most one inspector event.
 * Prepare copies the texts into a heap-held State, SetNormalized may add the parsed table, and the
 * completing calls all end in record, which takes the State away and passes its contents on. A
 * null State marks a capture that is inactive or spent, so calls on it do nothing. ContentTypeFor
 * stands apart from captures and walks the bytes one UTF-8 sequence at a time.
 */
#include "datacollectors/dcinspect/dcinspect.h"

#include "platform/text/value.h"

namespace vaxo::datacollectors::dcinspect {

namespace {

// The context entry `key` in its default text form; nothing when it is missing or null.
std::optional<std::string> contextText(const msg::Msg& m, std::string_view key) {
  auto it = m.CtxMap.find(std::string(key));
  if (it == m.CtxMap.end() || it->second.IsNull()) return std::nullopt;
  return platform::text::FormatValue(it->second);
}

// The length of the valid UTF-8 sequence starting at data[i], or 0 when it is not one (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8Length(std::string_view data, size_t i) {
  const auto b0 = static_cast<unsigned char>(data[i]);
  size_t n;
  char32_t cp;
  if (b0 < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > data.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(data[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // ED A0 80 passes the byte checks and decodes to 0xd800, so surrogates need this test on the
  // finished value; likewise E0 80 80 decodes to 0, below the three-byte minimum of 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

Capture Prepare(std::string_view source, std::string_view label, std::string_view content_type,
                std::shared_ptr<const base::Bytes> raw, const msg::Msg& m) {
  Capture c;
  if (!datainspector::IsEnabled()) return c;
  c.state_ = std::make_unique<Capture::State>();
  c.state_->source = std::string(source);
  c.state_->label = std::string(label);
  c.state_->contentType = std::string(content_type);
  c.state_->raw = std::move(raw);
  // A null DeviceID counts as missing, so the label steps in; one whose text is empty stays empty,
  // and record then writes no deviceID entry.
  c.state_->deviceID = contextText(m, msg::kCtxDeviceID).value_or(std::string(label));
  c.state_->dataCollector = contextText(m, msg::kCtxDataCollectorName).value_or("");
  return c;
}

void Capture::SetNormalized(const msg::ValueTable& data) {
  if (!state_) return;
  state_->normalized = std::make_shared<const base::ValueMap>(data.begin(), data.end());
}

void Capture::Done(const base::Error& err) { record(datainspector::kStatusError, err.Text()); }
void Capture::Done() { record(datainspector::kStatusOK, ""); }
void Capture::Error(std::string_view text) { record(datainspector::kStatusError, text); }
void Capture::Warn(std::string_view text) { record(datainspector::kStatusWarning, text); }
void Capture::Info(std::string_view text) { record(datainspector::kStatusInfo, text); }

void Capture::record(std::string_view status, std::string_view message) {
  if (!state_) return;
  // Taking the State first leaves state_ null, so a second completing call returns above and adds
  // no event.
  std::unique_ptr<State> s = std::move(state_);
  datainspector::Event e;
  e.Source = std::move(s->source);
  e.Label = std::move(s->label);
  e.Timestamp = base::Time::Now().UTC();
  e.Status = std::string(status);
  e.Message = std::string(message);
  e.ContentType = std::move(s->contentType);
  e.RawPayload = std::move(s->raw);
  e.Normalized = std::move(s->normalized);
  if (!s->deviceID.empty()) e.Metadata["deviceID"] = std::move(s->deviceID);
  if (!s->dataCollector.empty()) e.Metadata["dataCollector"] = std::move(s->dataCollector);
  datainspector::Capture(std::move(e));
}

std::string ContentTypeFor(std::string_view data) {
  for (size_t i = 0; i < data.size();) {
    const size_t n = utf8Length(data, i);
    if (n == 0) return "application/octet-stream";
    if (n == 1) {
      const auto c = static_cast<unsigned char>(data[i]);
      // Only one-byte sequences are tested for control characters, so C2 85 (U+0085) still counts
      // as text.
      if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127) return "application/octet-stream";
    }
    i += n;
  }
  return "text/plain";
}

}  // namespace vaxo::datacollectors::dcinspect
