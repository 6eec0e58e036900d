// The data archiver: keeps the archive folder of the time-series data ("archive" in the "metrics"
// folder of the data directory) from lingering. Every 30 minutes a sweep removes that folder when it is
// empty, or removes it when it is a plain file (or a link); a folder that holds anything stays.
//
//   dataarchiver::Initialize();   // start sequence; the sweep runs until Shutdown
//   dataarchiver::Shutdown();     // stop sequence
//
// Initialize called again (an in-process restart) replaces the
// running sweep with a new one, so there is never more than one. Sweeps are serialised by one
// process-wide lock. All functions are safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::dataarchiver {

namespace base = platform::base;

// How often the sweep runs; the first pass comes one period after Initialize.
inline constexpr base::Duration kSweepPeriod = base::Duration::Minutes(30);

// A way of disposing of an archive.
class ArMethod {
 public:
  virtual ~ArMethod() = default;
  // Disposes of `path`; `destination` is where it goes, for methods that move it.
  virtual base::Status Archive(const std::string& path, const std::string& destination) = 0;
};

// Deletes: when the path exists, a file (or link) is removed, a folder only when it is empty. The
// error of the existence check or of the removal is returned; a missing path is no error.
class ArDelete final : public ArMethod {
 public:
  base::Status Archive(const std::string& path, const std::string& destination) override;
};

// One archiver: the archive path and its removal method (1, delete).
class DataArchiver {
 public:
  explicit DataArchiver(std::string archive_path);

  const std::string& Path() const { return path_; }

  // One pass of the sweep, under the process-wide lock: when the archive path exists, Archive of the
  // method on it. Failures are ignored (the next pass tries again).
  void processArchives();

 private:
  std::string path_;
  int method_ = 1;
  std::unique_ptr<ArMethod> ar_;
};

// Starts the sweep for <data directory>/metrics/archive (flags::Get().DataDir), replacing one that runs.
// Never fails, logs nothing.
void Initialize();

// As Initialize, for `archive_path` with `clock` driving the 30-minute period (the clock must outlive
// the sweep, that is, until Shutdown or the next Initialize returns).
void InitializeWith(std::string archive_path, platform::chan::Clock& clock);

// Stops the sweep and waits for it (the stop sequence). Does nothing when none runs.
void Shutdown();

}  // namespace vaxo::dataarchiver
