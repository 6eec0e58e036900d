/*
 * Looks up embedded files by binary search in the generated table.
 */
#include "webui/webui.h"

#include <algorithm>

namespace vaxo::webui {

std::span<const WebFile> Files() { return internal::Table(); }

const WebFile* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const WebFile& f, std::string_view p) { return f.path < p; });
  // lower_bound may stop at the next greater path, so equality is checked.
  return (it != files.end() && it->path == path) ? &*it : nullptr;
}

}  // namespace vaxo::webui
