// Internal helpers of the collector manager.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vaxo::datacollectors::internal {

// Creates `dir` and its missing parents with `mode` (less the umask); true when it exists afterwards as
// a folder.
bool MkdirAll(const std::filesystem::path& dir, mode_t mode);

}  // namespace vaxo::datacollectors::internal
