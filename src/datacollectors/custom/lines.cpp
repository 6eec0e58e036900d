// What a run does with one output line of a plug-in: a metric report becomes a reading, an error report is
// logged and counted under the plug-in's own name.
#include <cmath>

#include "datacollectors/custom/custom.h"
#include "datacollectors/dcinspect/dcinspect.h"
#include "datacollectors/processor/processor.h"
#include "datainspector/inspector.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::custom {

namespace base = platform::base;

namespace {

// Carries the same text as the parser's refusal of a line with neither word, so a caller that goes
// by the text sees one error for both cases.
const base::Error ErrDataFormat = base::Error::Sentinel("Error in data format from the command");

// Null means the key is absent, which differs from a key with an empty value. The pointer leads
// into `p.keys` and holds only as long as `p` does.
const std::string* find(const ParsedLine& p, std::string_view key) {
  auto it = p.keys.find(key);
  return it == p.keys.end() ? nullptr : &it->second;
}

// A `vd` text: its number, 0 for text that is none, an infinity of its sign when out of range.
double numberOf(std::string_view text) {
  auto v = platform::text::ParseFloat(text);
  if (v) return *v;
  rlog::Trace(6, "custom.commands.processData", "Invalid number value {}", text);
  // The parser has trimmed the value, so a minus sign can only be its first character: `1e999`
  // gives +Inf, `-1e999` gives -Inf.
  if (v.error().Is(platform::text::ErrRange)) return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  return 0;
}

}  // namespace

// Returns Ok for a reading handed on and for an error report, and an error only when the line is
// refused. A reading dropped later, in sendDataToRespCh, still counts as Ok.
base::Status Command::processData(std::string_view line) {
  CommandConfig c = Config();
  const std::string cmdline = PluginsDir() + "/" + c.Executable + " " + c.Options;
  auto parsed = sanitizeAndParseData(line);
  if (!parsed) {
    rlog::Error("custom.commands.processData", "Invalid command output format {}, data does '{}' not match required format",
                cmdline, line);
    return std::unexpected(parsed.error());
  }
  // An error report ends here and publishes nothing, even when it carries `id` and `vd`. A missing
  // `n` or `vs` is taken as empty text.
  if (parsed->kind == LineKind::kError) {
    const std::string* n = find(*parsed, "n");
    const std::string* vs = find(*parsed, "vs");
    const std::string name = n ? *n : "";
    const std::string desc = vs ? *vs : "";
    stats::RegisterStat(name, name, name, desc);
    rlog::Error(name, "Error from command '{}', name '{}', description '{}'", cmdline, name, desc);
    return base::Ok();
  }

  const std::string* name = find(*parsed, "n");
  const std::string* unit = find(*parsed, "u");
  const std::string* id = find(*parsed, "id");
  const std::string* ts = find(*parsed, "ts");
  // A fixed order when a line carries several values: the text, then the Boolean, then the number wins.
  std::optional<base::Value> value;
  if (const std::string* vs = find(*parsed, "vs")) value = base::Value(*vs);
  if (const std::string* vb = find(*parsed, "vb")) {
    auto b = platform::text::ParseBool(*vb);
    if (!b) rlog::Trace(6, "custom.commands.processData", "Invalid Boolean value {}", *vb);
    // A Boolean that can't be read still sets the value: `vs=a,vb=yes` yields false, not "a".
    value = base::Value(b.value_or(false));
  }
  if (const std::string* vd = find(*parsed, "vd")) value = base::Value(numberOf(*vd));

  std::string device = id ? std::string(platform::text::TrimSpace(*id)) : "";
  // `value` is empty only when none of `vs`, `vb` and `vd` was given; `vd=abc` passes as 0. The
  // unit isn't required, so a fourth element of another name satisfies the parser's count.
  if (device.empty() || name == nullptr || name->empty() || !value) {
    rlog::Error("custom.commands.processData", "Invalid command output format {}, data '{}'", c.Executable, line);
    return std::unexpected(ErrDataFormat);
  }
  // The current time stands unless `ts` parses, so a bad timestamp costs the reading its own time
  // but doesn't refuse it.
  base::Time when = base::Time::NowUTC();
  if (ts != nullptr) {
    if (auto t = platform::timefmt::ParseTwoOffsets(*ts)) {
      when = t->UTC();
    } else {
      rlog::Trace(6, "custom.commands.processData", "Invalid timestamp {}: {}", *ts, t.error().Text());
    }
  }

  msg::MsgPtr m = msg::GetMsg();
  m->SetCtx(msg::kCtxDeviceID, base::Value(device));
  // A plug-in names its device by `id` alone, so the same text fills both the identifier and the
  // address.
  m->SetCtx(msg::kCtxDeviceIP, base::Value(device));
  m->SetCtx(msg::kCtxLength, base::Value(int64_t{1}));
  m->SetCtx("Unit", base::Value(unit ? *unit : std::string()));
  m->SetCtx(msg::kCtxTimestamp, base::Value(when));
  m->DataMap.insert_or_assign(*name, std::move(*value));
  sendDataToRespCh(std::move(m), line);
  return base::Ok();
}

// Completes the message's routing fields and publishes it. A failure is recorded in the capture
// and traced, but not reported to processData.
void Command::sendDataToRespCh(msg::MsgPtr m, std::string_view raw) {
  m->SrcID = msg::kSrcPolling;
  m->DstID = msg::kDstDataPath;
  m->Opcode = msg::kOpData;
  const std::string name = Config().Name;
  // Has to come before the publish, which takes `m` away. The raw line is copied only while
  // inspection is enabled; otherwise the capture gets a null pointer.
  auto cap = dcinspect::Prepare(
      "custom", name, "text/plain",
      datainspector::IsEnabled() ? std::make_shared<const base::Bytes>(raw.begin(), raw.end()) : nullptr, *m);
  // The local shared pointer keeps the publisher alive until the call returns.
  std::shared_ptr<processor::Publisher> out = OutCh();
  auto sent = processor::PublishNormalized(out.get(), std::move(m), cap.Active());
  if (!sent) {
    cap.Done(sent.error());
    rlog::Trace(4, "custom.commands.sendDataToRespCh", "Message dropped: {}", sent.error().Text());
    return;
  }
  if (*sent) cap.SetNormalized(**sent);
  cap.Done();
}

}  // namespace vaxo::datacollectors::custom
