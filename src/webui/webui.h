// The web UI compiled into the program: index.html at the root and the other files under /static.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vaxo::webui {

struct WebFile {
  std::string_view path;  // "/index.html", "/static/style.css"
  std::string_view data;  // static storage: valid for the life of the process
  int64_t mod_time;       // Unix seconds
};

// Every embedded file, sorted by path.
std::span<const WebFile> Files();

// The file at `path`, or nullptr.
const WebFile* Find(std::string_view path);

namespace internal {
std::span<const WebFile> Table();  // generated from the web folder at build time
}

}  // namespace vaxo::webui
