// Fatal errors: reporting one for the caller to hand up as a value, or ending the process on one where
// nothing can be handed up; and logging errors that are not mere "not found"s.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::utils {

// Registers the function FatalIfErr runs before it ends the process (the start sequence registers its
// Stop). Replaces any earlier hook.
void SetStopHook(std::function<void()> hook);

// Runs the registered stop hook (the stop sequence) on the calling thread; nothing when none is
// registered. The shutdown route uses it before it ends the process.
void RunStopHook();

// Registers how the program ends on request (the entry registers the service wrapper's stop: the stop
// sequence runs on the main thread and main returns the status). Replaces any earlier hook.
void SetExitHook(std::function<void(int status)> hook);

// Ends the program with `status` on request (the shutdown route); returns at once. Through the exit hook
// when one is registered; else a task of its own runs the stop hook and ends the process.
void RequestExit(int status);

// Reports a fatal error for a caller that hands it back up as a value (the start sequence, the web
// server's start) and returns `err` (Ok when it is null). Logs nothing when the error's text contains "not
// found" or "no such file", or when a fatal stop is already under way (a second fatal error while the
// first is handled); else it logs the error under `tag`, logs "Shutting down triggered by <tag>" and
// prints `message` on standard output. Either way the program is to end with status 1: taking down what
// was started is the caller's, not the stop hook's.
platform::base::Status ReportFatal(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline platform::base::Status ReportFatal(const platform::base::Status& st, std::string_view tag,
                                          std::string_view message) {
  return st ? st : ReportFatal(&st.error(), tag, message);
}

// Does nothing when `err` is null. Otherwise it reports the error as ReportFatal does, runs the stop
// hook (not after a silent report) and ends the process with status 1, and never returns. For threads
// that cannot hand the error back to the end of the program: the process ends without static
// destructors, since the calling thread may be one that a static's destructor joins.
void FatalIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void FatalIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) FatalIfErr(&st.error(), tag, message);
}

// Logs `err` under `tag` unless it is null or its text contains "not found" or "no such file".
void LogIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void LogIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) LogIfErr(&st.error(), tag, message);
}

// True once a fatal error has been reported (ReportFatal, FatalIfErr).
bool FatalStopUnderWay();

}  // namespace vaxo::utils
