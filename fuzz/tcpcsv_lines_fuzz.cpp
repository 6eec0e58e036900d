// TCP CSV line assembly: the input arrives in reads cut at every NUL byte, and a read deadline passes at
// every byte 0x01. Lines hold no more bytes than came in, and the unfinished line never reaches the
// hard limit.
#include "datacollectors/tcpcsv/tcpcsv.h"
#include "fuzz_input.h"

using vaxo::datacollectors::tcpcsv::kHardMaxRecord;
using vaxo::datacollectors::tcpcsv::LineSplitter;
using vaxo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = vaxo::fuzz::AsText(data, size);
  std::string pending;
  size_t line_bytes = 0;
  auto on_line = [&](std::string_view l) {
    Require(l.size() <= kHardMaxRecord, "a line passed the hard limit");
    line_bytes += l.size();
  };
  while (!all.empty()) {
    size_t cut = all.find_first_of(std::string_view("\0\1", 2));
    std::string_view chunk = all.substr(0, cut);
    LineSplitter::Feed(pending, chunk, on_line);
    Require(pending.size() < kHardMaxRecord, "an unfinished line passed the hard limit");
    if (cut == std::string_view::npos) break;
    if (all[cut] == '\1') LineSplitter::Deadline(pending);
    all.remove_prefix(cut + 1);
  }
  Require(line_bytes + pending.size() <= size, "lines hold more bytes than came in");
  return 0;
}
