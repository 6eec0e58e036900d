// Test helpers of the package: a stream over fixed bytes, and a logger that keeps what it is given.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datacollectors/arduinounoq/connection.h"
#include "platform/testing/eventually.h"

namespace vaxo::datacollectors::arduinounoq::testing {

// Reads `data` (in pieces of at most `chunk` bytes, to exercise partial reads), then ErrEOF.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::string data, size_t chunk = 3) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return std::unexpected(ErrEOF);
    const size_t k = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  base::Status Write(std::string_view data) override {
    written += data;
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  std::string written;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class RecordingLogger final : public Logger {
 public:
  struct Record {
    std::string level, msg;
    Attrs attrs;
  };
  void Warn(std::string_view msg, const Attrs& attrs) override { add("warn", msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs) override { add("error", msg, attrs); }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits for a record with this message; its attributes, or nothing.
  std::optional<Attrs> WaitFor(std::string_view msg) {
    std::optional<Attrs> found;
    platform::testing::Eventually([&] {
      for (const auto& r : Records()) {
        if (r.msg == msg) {
          found = r.attrs;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void add(std::string level, std::string_view msg, const Attrs& attrs) {
    std::lock_guard lock(mu_);
    records_.push_back({std::move(level), std::string(msg), attrs});
  }
  std::mutex mu_;
  std::vector<Record> records_;
};

using platform::testing::Eventually;

}  // namespace vaxo::datacollectors::arduinounoq::testing
