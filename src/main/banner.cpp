/*
 * Formats the start-up text and the one-line version form from the same product name, version and
 * build number constants, so the two cannot disagree about which build is running.
 */
#include "main/banner.h"

#include <fmt/format.h>

#include "version/version.h"

namespace vaxo::mainentry {

std::string BannerText() {
  return fmt::format(
      "{} {} ({}) \n"
      "IoT data manager: gathers, stores and acts on device data. Type 'help' for the shell's commands.\n"
      "Support: see the documentation shipped with this program.\n"
      "\n",
      version::kProductName, version::kVersion, version::kBuildNumber);
}

std::string VersionLine() {
  return fmt::format("{} {} ({})\n", version::kProductName, version::kVersion, version::kBuildNumber);
}

}  // namespace vaxo::mainentry
