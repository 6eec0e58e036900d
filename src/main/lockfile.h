// The single-instance lock file: vaxo.lock in $TMPDIR (or /tmp) holding the running server's process
// identifier as decimal text with no line end. It is never removed; a later start overwrites it.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace vaxo::mainentry {

// $TMPDIR/vaxo.lock, or /tmp/vaxo.lock when TMPDIR is empty.
std::string LockFilePath();

// True only when the file exists, can be read, its whole content is a decimal integer, a process with
// that identifier exists and is running (not a zombie), and its name equals the base name of the running
// executable. `found_pid` receives the identifier when true.
bool IsRunning(const std::string& lock_path, long* found_pid);

// Writes this process's identifier to the lock file with permission 0644, without following a symbolic
// link at that path (a link planted in a shared temporary folder cannot redirect the write).
platform::base::Status WriteLockFile(const std::string& lock_path);

}  // namespace vaxo::mainentry
