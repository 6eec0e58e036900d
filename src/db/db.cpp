#include "db/db.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "utils/fatal.h"

namespace vaxo::db {
namespace {

std::mutex mu;
std::shared_ptr<platform::kvdb::DB> handle;

// The program entry's plain line logger: date and time, then the text, on standard output.
void printLogLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::fputs(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

}  // namespace

platform::base::Result<bool> Open(const std::string& path) {
  auto opened = platform::kvdb::DB::Open(path);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<platform::kvdb::DB> previous;
  {
    std::lock_guard lock(mu);
    previous = std::move(handle);
    handle = *opened;
  }
  // A handle left open by a start without a matching stop is closed, not leaked.
  if (previous) (void)previous->Close();
  return (*opened)->Created();
}

platform::base::Result<bool> Initialize(const std::string& path) {
  auto created = Open(path);
  if (!created) printLogLine(fmt::format("Database initialization failed - {}", created.error().Text()));
  return created;
}

void Close() {
  std::shared_ptr<platform::kvdb::DB> db;
  {
    std::lock_guard lock(mu);
    db = std::move(handle);
  }
  if (!db) return;
  utils::LogIfErr(db->Close(), "db.Close", "closing database failed");
}

std::shared_ptr<platform::kvdb::DB> Handle() {
  std::lock_guard lock(mu);
  return handle;
}

}  // namespace vaxo::db
