// Build values: fixed when the program is built and read by every package that reports what it is.
#pragma once

#include <string_view>

namespace vaxo::version {

inline constexpr std::string_view kAppName = "Vaxo";
inline constexpr std::string_view kProductName = "Trellivox VAXO";
inline constexpr std::string_view kVersion = "4.0.1";
inline constexpr std::string_view kBuildNumber = "ec53871c-0003";
inline constexpr std::string_view kProductCode = "TR-VAXOONE-UNOQ";
// "1" turns console debugging on together with the configuration file's dbg_console.
inline constexpr std::string_view kConsoleDebug = "0";

}  // namespace vaxo::version
