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

// The product icon, an inline SVG image (the masthead of notification mails shows it).
inline constexpr std::string_view kIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\" "
    "style=\"vertical-align: middle;\"><circle cx=\"16\" cy=\"16\" r=\"15\" fill=\"#dd1321\"/>"
    "<path d=\"M8 9 L16 24 L24 9\" stroke=\"#ffffff\" stroke-width=\"3\" fill=\"none\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";
inline std::string_view GetIcon() { return kIcon; }

}  // namespace vaxo::version
