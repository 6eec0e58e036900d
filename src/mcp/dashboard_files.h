// The web-app file tools (write_dashboard_file, read_dashboard_file, list_dashboard_files) and the one
// path confinement that every path of the file and dashboard tools passes.
//
// Stateless: handlers may run on several threads at once; two writes of one file race.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mcp/server.h"

namespace vaxo::mcp {

inline constexpr size_t kMaxWriteBytes = 1048576;
inline constexpr int64_t kMaxReadBytes = 5242880;
inline constexpr int64_t kWholeReadBelow = 65536;
inline constexpr int64_t kDefaultPageLines = 2000;
inline constexpr int64_t kMaxPageLines = 5000;
inline constexpr size_t kMaxListEntries = 500;

// Confines the relative `path` to the web-app folder `webapps_dir`: refuses absolute paths, paths whose
// ".." steps leave the folder, and paths whose deepest existing ancestor resolves (through symbolic
// links) to a place outside the unresolved folder. Returns the cleaned, unresolved absolute path.
platform::base::Result<std::string> resolveDashboardPath(std::string_view webapps_dir, std::string_view path);

class DashboardFilesHandlers {
 public:
  explicit DashboardFilesHandlers(std::string dir) : webAppsDir(std::move(dir)) {}

  // Each answers a JSON object (two-space indentation, keys sorted) or an error.
  platform::base::Result<std::string> handleWriteFile(std::string_view path, std::string_view content,
                                                      std::optional<bool> createDirs) const;
  platform::base::Result<std::string> handleReadFile(std::string_view path, std::optional<int64_t> offset,
                                                     std::optional<int64_t> limit) const;
  platform::base::Result<std::string> handleListFiles(std::string_view path, bool recursive) const;

  std::string webAppsDir;
};

// Tools 11 to 13.
platform::base::Status RegisterDashboardFilesTools(platform::mcp::Server& server, const std::string& webapps_dir);

}  // namespace vaxo::mcp
