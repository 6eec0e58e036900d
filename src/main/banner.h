// The start-up banner and the version line.
#pragma once

#include <string>

namespace vaxo::mainentry {

// "Trellivox VAXO <version> (<build>) ", a notice line, a support line and an empty line.
std::string BannerText();
// "Trellivox VAXO <version> (<build>)\n".
std::string VersionLine();

}  // namespace vaxo::mainentry
