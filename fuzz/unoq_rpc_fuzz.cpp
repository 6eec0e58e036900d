// The UNO Q bridge's MessagePack-RPC decoder: any byte stream from the router must end in messages, skipped
// protocol errors and at most one codec error, without a crash or an unbounded allocation; every message
// read encodes and reads back as the same kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "datacollectors/arduinounoq/messages.h"
#include "fuzz_input.h"

namespace {

using namespace vaxo::datacollectors::arduinounoq;

class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return std::unexpected(ErrEOF);
    // Short reads, as a socket gives them.
    const size_t k = std::min({n, size_t{7}, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  vaxo::platform::base::Status Write(std::string_view) override { return {}; }
  vaxo::platform::base::Status Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoder dec(std::make_shared<MemoryStream>(std::string(vaxo::fuzz::AsText(data, size))),
              DecodeLimits{.max_message_bytes = 64 * 1024, .max_elements = 1024, .max_text = 16 * 1024, .max_depth = 16});
  for (int i = 0; i < 10000; ++i) {
    auto m = dec.Decode();
    if (!m) {
      if (m.error().Is(ErrRecoverable)) continue;
      break;
    }
    Decoder again(std::make_shared<MemoryStream>(EncodeMessage(*m)));
    auto back = again.Decode();
    vaxo::fuzz::Require(back.has_value(), "an encoded message reads back");
    vaxo::fuzz::Require(back->index() == m->index(), "the same kind reads back");
  }
  return 0;
}
