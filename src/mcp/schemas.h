// The JSON schemas the MCP tools announce: one file each under schemas/ beside this package's sources,
// built into the program at build time (vaxo_embed_folder in CMakeLists.txt).
//
//   schemas/<tool>.input.schema.json   the arguments of the tool <tool>
//   schemas/text.output.schema.json    the answer {"text": string} every tool declares
//
// The files are indented for people; the server's answers carry them without the white space between
// tokens (platform::json::Writer::Raw). Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::mcp {

// One embedded schema file: path "/<name>.schema.json".
struct SchemaFile {
  std::string_view path;
  std::string_view data;  // static storage
  int64_t mod_time;       // Unix seconds
};

// Every embedded schema file, sorted by path.
std::span<const SchemaFile> SchemaFiles();

// The text of the schema file "<name>.schema.json" ("list_metrics.input", "text.output"). Fails, naming
// the file, when no such file is built in.
platform::base::Result<std::string_view> SchemaText(std::string_view name);

namespace internal {
std::span<const SchemaFile> Table();  // generated from the schemas folder at build time
}

}  // namespace vaxo::mcp
