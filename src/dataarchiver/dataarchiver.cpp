#include "dataarchiver/dataarchiver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "flags/flags.h"
#include "platform/chan/periodic.h"
#include "rlog/rlog.h"

namespace vaxo::dataarchiver {

namespace chan = platform::chan;

namespace {

// Serialises the sweeps of every archiver in the process.
std::shared_mutex sweepMu;

// The running sweep. Lock order: runningMu, then sweepMu (inside a pass).
std::mutex runningMu;
// Under runningMu. Stopped by Shutdown; at exit its destructor stops it and waits for a sweep in progress.
chan::Periodic running;

base::Status errnoStatus(int err) { return base::Fail(std::error_code(err, std::generic_category()).message()); }

}  // namespace

base::Status ArDelete::Archive(const std::string& path, const std::string& /*destination*/) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return errnoStatus(errno);
  }
  // remove() takes a file or link, and a folder only when it is empty.
  if (std::remove(path.c_str()) != 0) return errnoStatus(errno);
  return base::Ok();
}

DataArchiver::DataArchiver(std::string archive_path)
    : path_(std::move(archive_path)), ar_(std::make_unique<ArDelete>()) {}

void DataArchiver::processArchives() {
  std::unique_lock lock(sweepMu);
  rlog::Trace(7, "dataarchiver.processArchives",
              "Processing data archive scheduler to remove miscelleneous archive files");
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return;
  (void)ar_->Archive(path_, "");
}

void InitializeWith(std::string archive_path, chan::Clock& clock) {
  auto archiver = std::make_shared<DataArchiver>(std::move(archive_path));
  // On the 30-minute grid of the clock's timer thread; a pass touches the disk, so the background pool
  // runs it.
  chan::Periodic task = chan::Periodic::Start(
      clock, kSweepPeriod, kSweepPeriod, [archiver](std::stop_token) { archiver->processArchives(); },
      &chan::BackgroundPool());
  std::lock_guard lock(runningMu);
  running = std::move(task);  // stops and waits for the previous sweep first
}

void Initialize() {
  std::filesystem::path dir = std::filesystem::path(flags::Get().DataDir) / "metrics" / "archive";
  InitializeWith(dir.string(), chan::SystemClock());
}

void Shutdown() {
  std::lock_guard lock(runningMu);
  running.Stop();
}

}  // namespace vaxo::dataarchiver
