// For tests: the lines the logging facility writes to the error-event store (the error list), and the
// error statistics they count in, from a fresh start of logging.
#pragma once

#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rlog/rlog.h"
#include "stats/registry.h"

namespace vaxo::rlog::testing {

class ErrorLines {
 public:
  // Starts logging anew (every statistic at zero) and keeps what reaches the error list.
  ErrorLines() {
    Initialize({});
    SetEventStoreWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return platform::base::Ok();
    });
  }
  ~ErrorLines() { SetEventStoreWriter(nullptr); }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  // How many lines contain `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The value of the error statistic `name`.
  static uint32_t Stat(std::string_view name) { return stats::CurrentStats()->Get(name); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vaxo::rlog::testing
