// The interactive command shell through which an operator drives the server in a terminal: status of
// the services, version, start, stop, restart and quit of the server in the same process, the built-in
// default configuration, users, debugging, the simulator and (when ENABLE_TR_CLI_COMMANDS is exactly
// "true") the profile-package commands.
//
// The shell reads standard input: on a terminal with line editing, history, colours and hidden password
// prompts; otherwise plain lines, so it can be scripted ("printf 'version\nquit\n' | vaxo").
// Commands reach services that join the server later through the slots of cli_services.h.
#pragma once

#include "platform/lineedit/shell.h"

namespace vaxo::start {

// Runs the shell until its input ends, then the signal loop (Graceful); never returns. With -noshell it
// goes straight to the signal loop. `quit` ends the process with status 0; a failure of the terminal
// itself ends it with status 1 after "error: <text>" on standard error. Meant to run as a thread of its
// own, started after the first start sequence.
[[noreturn]] void StartCLI();

// Whether the profile-package commands are wanted: ENABLE_TR_CLI_COMMANDS holds exactly "true".
bool isTRCLIEnabled();

// Adds the shell's commands to `shell` in their order; the profile commands last and only when
// `profile_commands`.
void AddCommands(platform::lineedit::Shell& shell, bool profile_commands);

// The shell's name, description, prompts and colours.
platform::lineedit::ShellOptions ShellSettings();

}  // namespace vaxo::start
