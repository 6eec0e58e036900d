// Start-up of the profile packages (profiles_init.cpp).
#pragma once

namespace vaxo::start {

// Creates the profiles folder, loads the built-in packages (a failure is ignored: the routes and the
// shell then see no built-in packages) and fills the shell's profile slots. Runs after the dashboards.
void InitializeProfiles();

}  // namespace vaxo::start
