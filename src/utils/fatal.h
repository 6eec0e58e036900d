// Ending the process on a fatal start-up error, and logging errors that are not mere "not found"s.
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

// Does nothing when `err` is null. Otherwise ends the process with status 1 and never returns:
//   - at once, without logging, when the error's text contains "not found" or "no such file", or a fatal
//     stop is already under way (a second fatal error while the first is handled);
//   - else it logs the error under `tag`, logs "Shutting down triggered by <tag>", prints `message` on
//     standard output, runs the stop hook and ends.
void FatalIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void FatalIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) FatalIfErr(&st.error(), tag, message);
}

// Logs `err` under `tag` unless it is null or its text contains "not found" or "no such file".
void LogIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void LogIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) LogIfErr(&st.error(), tag, message);
}

// True once FatalIfErr has started ending the process.
bool FatalStopUnderWay();

}  // namespace vaxo::utils
