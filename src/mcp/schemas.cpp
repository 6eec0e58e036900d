/*
 * Looks up embedded schema texts by name: "text.output" becomes "/text.output.schema.json", and
 * the table is scanned for exactly that path, failing when none matches.
 */
#include "mcp/schemas.h"

#include <fmt/format.h>

namespace vaxo::mcp {

std::span<const SchemaFile> SchemaFiles() { return internal::Table(); }

platform::base::Result<std::string_view> SchemaText(std::string_view name) {
  const std::string path = fmt::format("/{}.schema.json", name);
  for (const SchemaFile& f : internal::Table()) {
    if (f.path == path) return f.data;
  }
  return platform::base::Fail(fmt::format("no schema file schemas{} is built in", path));
}

}  // namespace vaxo::mcp
