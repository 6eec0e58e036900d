// Time texts: the layout-driven parser with a layout from the input (first line) and a text (the rest),
// and every fixed form the system reads (request stamps, ranges, stored times) on the whole input.
// Whatever the RFC 3339 reader accepts formats and reads back to the same instant.
#include "fuzz_input.h"
#include "platform/timefmt/timefmt.h"

using namespace vaxo::platform;
using vaxo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = vaxo::fuzz::AsText(data, size);
  auto [layout, text] = vaxo::fuzz::SplitOnce(all, "\n");
  if (auto t = timefmt::Parse(layout, text)) (void)timefmt::Format(*t, layout);
  (void)timefmt::Parse(layout, text, timefmt::DefaultZone::kLocal);

  if (auto t = timefmt::Parse(timefmt::kRFC3339, all)) {
    std::string s = timefmt::Format(*t, timefmt::kRFC3339Nano);
    auto back = timefmt::Parse(timefmt::kRFC3339Nano, s);
    Require(back && back->Equal(*t), "an RFC 3339 time does not read back from its own text");
    (void)timefmt::FormatDefault(*t);
  }
  (void)timefmt::ParseISO8601(all);
  (void)timefmt::ParseISO8601Millis(all);
  (void)timefmt::ParseTwoOffsets(all);
  (void)timefmt::ParseCompactOffset(all);
  (void)timefmt::ParseUnixMilli(all);
  (void)timefmt::ParseStamp(all);
  (void)timefmt::ParseRangeMinute(all);
  if (auto t = timefmt::ParseUnixMilli(all)) (void)timefmt::Format(*t, timefmt::kDefaultTimeText);
  return 0;
}
