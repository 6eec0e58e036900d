// The diagnostics trace log: the folder "trace" in the application directory with two rotating files.
//
//   diagnostics.log  sealed trace records, rotated at 10 MiB, 2 gzip-compressed backups kept
//   trvaxo.log       the JSON error log (one warning or error per line, in clear), rotated at 1 MiB,
//                    1 gzip-compressed backup kept
//
// Each trace line is sealed on its own with AES-256-GCM under the trace key and written as one record:
//
//   offset 0   4 bytes   N, the length of what follows, unsigned 32-bit little-endian
//   offset 4   12 bytes  nonce, fresh random bytes for every record
//   offset 16  N - 28    the line encrypted (same length as the line; no additional authenticated data)
//   offset N-12 16 bytes GCM authentication tag
//
// The server never reads the records back; whoever holds the key reads the file record by record.
//
// The trace key is a setting of the installation, not of the build: 32 bytes kept as 64 hexadecimal digits
// (and a newline) in the key file "trace.key" of the application directory, outside the trace folder so
// that the folder's download never carries it. When the file is missing, initTrace creates it (mode 0600,
// never through a symbolic link) with random content. The key is never logged or served.
//
// This package also switches debugging on and off (the shell's debug command and the trace route), empties
// the folder, and packs it into a zip archive for download.
//
// Thread safety: every function may be called from any thread. Writes go on while the folder is prepared
// or emptied; lines that arrive while the folder is being removed are lost.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "rlog/config/config.h"

namespace vaxo::rlog::tracelog {

using platform::base::Result;
using platform::base::Status;

inline constexpr std::string_view kFolderName = "trace";
inline constexpr std::string_view kTraceFile = "diagnostics.log";
inline constexpr std::string_view kErrorLogFile = "trvaxo.log";
inline constexpr std::string_view kKeyFile = "trace.key";

using TraceKey = std::array<uint8_t, 32>;

// ---- Key and sealing -----------------------------------------------------------------------------------

// Reads the key file at `path`, creating it first with a fresh random key when it does not exist. Fails
// when the file cannot be read or created, is a symbolic link, or does not hold 64 hexadecimal digits
// (such a file is left as it is).
Result<TraceKey> LoadOrCreateKey(const std::string& path);

// Nonce, ciphertext and tag of `line` sealed under `key`; fails when the cipher or the random source fails.
Result<std::string> encrypt(std::string_view line, const TraceKey& key);

// ---- Destinations of the logging facility --------------------------------------------------------------

// The trace-record writer: seals `line` under the loaded key and appends its record to diagnostics.log in
// one write. Fails (writing nothing) only when sealing fails, for instance while no key is loaded; a line
// that cannot be written to the file is lost and reported as success.
Status FileWriter(std::string_view line);

// The JSON error-log writer: appends `line` (one JSON object and its newline) to trvaxo.log. A line that
// cannot be written is lost; never fails.
Status ErrorLogWriter(std::string_view line);

// ---- The folder ----------------------------------------------------------------------------------------

// Settings for tests: the clock of rotations and of the wait in deleteTraceLog, and that wait (1 s).
struct Options {
  platform::chan::Clock* clock = nullptr;  // nullptr: the system clock; must outlive every later call
  platform::base::Duration settle = platform::base::Duration::Seconds(1);
};
void SetOptions(const Options& options);

// Prepares the trace folder in the logging settings' RlogFilePath (renaming an old "Trace" folder to
// "trace", creating the folder with mode 0755 when missing), makes both rotating writers anew (closing
// those in place) and loads the trace key from the key file beside the folder. Fails with "Error in
// creating directory for trace logs" when the folder cannot be made (the writers are then not replaced),
// or with the key file's error (the writers are in place, but trace lines cannot be sealed).
Status initTrace();

// Closes both writers, removes the trace folder with everything in it, waits the settle time and makes
// the folder again (a failure of that last step is logged, not returned). Returns the first failure of
// closing or removing. The writers open their files again on their next write.
Status deleteTraceLog();

// Takes both writers out of service and waits for their background work (compression of backups), so
// no writer thread is left; lines written until the next initTrace are dropped. Returns the first failure
// of closing.
Status closeTrace();

// The trace folder as last prepared by initTrace (empty before).
std::string TraceFolder();

// Debugging on at `level` (1 to 7; the shell checks the range): the debug flag, the record's dbgStatus and
// dbgLvl, initTrace (its failure is not reported), then the record is stored; a failure to store returns
// "enabling debug mode failed".
Status EnableDebugging(int level);

// Debugging off: the debug flag and dbgStatus off, the trace folder emptied (failure: "deleting trace log
// failed", and the record is not stored), then the record is stored (its failure is returned). The debug
// level stays.
Status DisableDebugging();

// ---- Routes --------------------------------------------------------------------------------------------

// POST /v1/rlog/trace/:status. "enable" switches debugging on, any other value off with the trace folder
// emptied; the debug level is not changed. 200 "Enabled trace successful" / "Disabled trace successful";
// 500 "Failed to delete diagnostics log" or "Failed to set diagnostics status".
platform::http::Response HandleTraceLogEnable(std::string_view status);

// GET /v1/rlog/tracelog: the trace folder as the zip attachment "vaxo_trace.zip" (content type
// application/zip), built in memory; 500 "Error in downloading diagnostics log" when it cannot be built.
platform::http::Response HandleTraceLogDownload();

// Mounts the two routes in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

// The zip archive of `folder`: the folder itself as the top entry ("trace/"), then every regular file
// below it; compressed files (such as the .gz backups) are stored as they are, the others deflated. Files
// are read up to the size they had when the archive was begun, so lines written meanwhile are left out.
Result<std::string> ZipFolder(const std::string& folder);

}  // namespace vaxo::rlog::tracelog
