// Shared by the shell's command files; not for other packages.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/lineedit/shell.h"

namespace vaxo::start::cli {

using platform::base::Result;
using platform::base::Status;
using platform::lineedit::Command;
using platform::lineedit::Context;
using platform::lineedit::Flag;
using platform::lineedit::FlagKind;
using platform::lineedit::Shell;

// The answer of a command whose service has not joined the server: "<what> not available".
Status NotAvailable(std::string_view what);

// One line of standard input for a question, with carriage returns and newlines cut from its end.
// Fails with "error reading input: <reason>".
Result<std::string> ReadAnswer(Context& c);

void addSimulatorCommands(Shell& shell);
void addTRCommands(Shell& shell);

}  // namespace vaxo::start::cli
