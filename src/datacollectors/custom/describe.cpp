// Plug-in descriptions: the JSON files beside an executable (ui.json, schema.json, defaults.json,
// info.json), gathered into one answer for the browser. Read afresh on every call.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datacollectors/custom/custom.h"
#include "jsonschema/jsonschema.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"

namespace vaxo::datacollectors::custom {

namespace base = platform::base;
namespace fs = std::filesystem;

namespace {

// Description files are small; a larger one is refused rather than read whole.
constexpr std::uintmax_t kMaxDescriptionFile = 1 << 20;

// Whether the file is there: everything but "does not exist" counts as present.
bool fileExists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The file's bytes, when it can be read and is valid JSON.
base::Result<std::string> readFile(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return base::Fail(ec.message());
  if (size > kMaxDescriptionFile) return base::Fail("file too large");
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail("cannot open " + p.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  if (!platform::json::Valid(data)) return base::Fail("invalid JSON in " + p.filename().string());
  return data;
}

}  // namespace

base::Result<std::string> ReadCustomConfig(const std::string& executable) {
  const fs::path dir = fs::path(PluginsDir()) / fs::path(executable).parent_path();
  std::string status = "OK";
  std::string message;
  std::string ui = "{}";
  std::optional<std::string> config;   // present with schema.json; "null" when unreadable
  std::optional<std::string> defaults;
  if (fileExists(dir / "ui.json")) {
    if (auto data = readFile(dir / "ui.json")) ui = *data;
  }
  const bool have_schema = fileExists(dir / "schema.json");
  if (have_schema) {
    auto schema = readFile(dir / "schema.json");
    config = schema ? *schema : "null";
    if (!schema) {
      status = "ERROR";
      message = "Error reading UI Schema file 'schema.json', invalid JSON provided";
    }
    if (fileExists(dir / "defaults.json")) {
      auto data = readFile(dir / "defaults.json");
      if (data && jsonschema::Validate(*config, *data)) {
        defaults = *data;
      } else {
        status = "ERROR";
        message = "Defaults validation failed with the provided configuration schema";
      }
    } else {
      defaults = "{}";
    }
  }
  std::string info = "{}";
  if (fileExists(dir / "info.json")) {
    if (auto data = readFile(dir / "info.json")) info = *data;
  }

  std::string out;
  platform::json::Writer w(&out);
  w.BeginObject().Key("settings").BeginObject();
  if (config) w.MemberRaw("config", *config);
  if (defaults) w.MemberRaw("defaults", *defaults);
  w.MemberRaw("ui", ui).EndObject();
  w.MemberRaw("info", info).Member("status", status).Member("message", message).EndObject();
  if (auto st = w.Finish(); !st) return base::Fail("failed to marshal response: " + st.error().Text());
  return out;
}

}  // namespace vaxo::datacollectors::custom
