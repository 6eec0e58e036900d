// Ending the process on a fatal start-up error, and logging errors that are not mere "not found"s.
#pragma once

#include <functional>
#include <optional>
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

// A fatal error on its way up to the frame that ends the thread's work (CatchFatal), which ends the
// program with `status` by returning from main. Thrown only within CatchFatal; nothing else catches it.
struct FatalExit {
  int status = 1;
};

// Runs `fn` on the calling thread so that a fatal error within it (FatalIfErr, UnwindFatal) unwinds back
// here instead of ending the process. Gives nothing when `fn` returned, else the fatal error's status;
// the caller ends the program with it (returns it from main, or hands it to the exit hook). May be nested.
std::optional<int> CatchFatal(const std::function<void()>& fn);

// Within CatchFatal: throws FatalExit{status}. Elsewhere it returns, and the caller ends the process
// its own way.
void UnwindFatal(int status);

// Does nothing when `err` is null. Otherwise it never returns, and the program ends with status 1:
//   - at once, without logging, when the error's text contains "not found" or "no such file", or a fatal
//     stop is already under way (a second fatal error while the first is handled);
//   - else it logs the error under `tag`, logs "Shutting down triggered by <tag>" and prints `message` on
//     standard output.
// Within CatchFatal it then unwinds to it (FatalExit), and the stop sequence is the catcher's to run.
// Elsewhere (a thread that cannot unwind to the end of the program) it runs the stop hook and ends the
// process without static destructors: the calling thread may be one that a static's destructor joins.
void FatalIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void FatalIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) FatalIfErr(&st.error(), tag, message);
}

// Logs `err` under `tag` unless it is null or its text contains "not found" or "no such file".
void LogIfErr(const platform::base::Error* err, std::string_view tag, std::string_view message);
inline void LogIfErr(const platform::base::Status& st, std::string_view tag, std::string_view message) {
  if (!st) LogIfErr(&st.error(), tag, message);
}

// True once FatalIfErr has started ending the program.
bool FatalStopUnderWay();

}  // namespace vaxo::utils
