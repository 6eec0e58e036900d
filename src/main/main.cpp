// Entry of the vaxo server.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "version/version.h"

namespace {

void PrintVersion() {
  fmt::print("{} {} ({})\n", vaxo::version::kProductName, vaxo::version::kVersion, vaxo::version::kBuildNumber);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      PrintVersion();
      return 1;  // -version ends the process with status 1
    }
  }
  PrintVersion();
  return 0;
}
