/*
 * Checks the arguments of tool calls and registers tools with the MCP server. The single-argument
 * readers and AddMetricTool share the same helpers, so a missing, null or ill-fitting argument is
 * judged alike on both paths. AddMetricTool wraps its handler in a step that fills a table from
 * the input record, then hands it to AddTextTool, which attaches the schemas and wraps the text as
 * JSON. A metric call thus passes through both wrappers to the handler and back, and the first
 * error ends it.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "mcp/schemas.h"
#include "platform/json/writer.h"
#include "platform/text/value.h"

namespace vaxo::mcp {

namespace pm = platform::mcp;
namespace json = platform::json;

namespace {

// Gives nullptr alike for arguments that are not an object, a missing key and an explicit null.
// The pointer refers into args and is valid only while args lives.
const base::Value* Find(const base::Value& args, std::string_view key) {
  const base::ValueMap* m = args.IfMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  if (it == m->end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

base::Error NotFit(std::string_view key, std::string_view want, const base::Value& v) {
  return pm::InvalidParams(fmt::format("invalid params: {} must be {}, got {}", key, want,
                                       platform::text::FormatValue(v)));
}

// A whole number that fits int64: integers as they are, floats only without a fraction.
std::optional<int64_t> WholeNumber(const base::Value& v) {
  // Text and booleans match none of the three number kinds, so "5" in quotes is refused rather
  // than parsed.
  if (const int64_t* i = v.IfInt()) return *i;
  if (const uint64_t* u = v.IfUint()) {
    // Larger values are refused, because the cast would turn them negative.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  if (const double* f = v.IfFloat()) {
    // 3.0 passes as 3, while 2.5 fails because trunc gives 2. Infinity equals its own trunc, so it
    // needs the isfinite test. The bounds lie just inside the int64 range, since casting a double
    // beyond that range is undefined.
    if (!std::isfinite(*f) || std::trunc(*f) != *f || *f < -9.2e18 || *f > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(*f);
  }
  return std::nullopt;
}

}  // namespace

// An empty string counts as given here, whereas AddMetricTool treats it as left out.
base::Result<std::optional<std::string>> ArgString(const base::Value& args, std::string_view key) {
  const base::Value* v = Find(args, key);
  if (v == nullptr) return std::optional<std::string>();
  if (const std::string* s = v->IfString()) return std::optional<std::string>(*s);
  return base::Fail(NotFit(key, "a string", *v));
}

// Zero and negative numbers are passed on, so the caller must check the range itself.
base::Result<std::optional<int64_t>> ArgInt(const base::Value& args, std::string_view key) {
  const base::Value* v = Find(args, key);
  if (v == nullptr) return std::optional<int64_t>();
  if (auto n = WholeNumber(*v)) return std::optional<int64_t>(*n);
  return base::Fail(NotFit(key, "a whole number", *v));
}

base::Result<std::optional<bool>> ArgBool(const base::Value& args, std::string_view key) {
  const base::Value* v = Find(args, key);
  if (v == nullptr) return std::optional<bool>();
  if (const bool* b = v->IfBool()) return std::optional<bool>(*b);
  return base::Fail(NotFit(key, "a boolean", *v));
}

namespace {

// How to ask a tool for a smaller answer when one is too large to carry.
std::string OversizeHint(std::string_view tool) {
  // The names are matched literally, so a renamed tool would silently fall back to the general
  // hint at the end.
  if (tool == "read_dashboard_file") {
    return "read the file in pages of lines with offset and limit, or split it into smaller files";
  }
  if (tool == "get_metric_history") {
    return "ask for fewer rows (limit and offset, an aggregation with a longer interval, a shorter time range or "
           "fewer metrics) or the csv outputFormat";
  }
  if (tool == "list_metrics") return "ask for fewer metrics with a smaller limit";
  if (tool == "search_metrics") return "use a shorter, more specific pattern or a smaller limit";
  if (tool == "list_dashboard_files") return "list a smaller folder, or without recursive";
  return "ask for less, or with shorter arguments";
}

}  // namespace

base::Status AddTextTool(pm::Server& server, std::string name, std::string description,
                         std::function<base::Result<std::string>(const base::Value& args)> handler) {
  // Both schemas are fetched before the tool is built, so a missing one fails the registration
  // with nothing added to the server.
  auto input = SchemaText(name + ".input");
  if (!input) return base::Fail(base::Error::Wrap("MCP tool " + name, input.error()));
  auto output = SchemaText("text.output");
  if (!output) return base::Fail(base::Error::Wrap("MCP tool " + name, output.error()));
  pm::Tool tool;
  // Must come before name is moved away on the next line.
  tool.oversize_hint = OversizeHint(name);
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.input_schema = std::string(*input);
  tool.output_schema = std::string(*output);
  // The closure owns the handler, because the tool is called long after this function has
  // returned.
  tool.handler = [handler = std::move(handler)](const base::Value& args) -> base::Result<pm::ToolResult> {
    auto text = handler(args);
    if (!text) return base::Fail(text.error());
    std::string structured;
    json::Writer w(&structured);
    w.BeginObject().Member("text", *text).EndObject();
    // The writer fills structured through a pointer, so the text may be used only after Finish has
    // succeeded.
    if (auto st = w.Finish(); !st) return base::Fail(st.error());
    pm::ToolResult r;
    // Copied first and moved second; the other way round the text part would be taken from a
    // moved-from string.
    r.texts.push_back(structured);
    r.structured = std::move(structured);
    return r;
  };
  return server.AddTool(std::move(tool));
}

base::Status AddMetricTool(pm::Server& server, std::string name, std::string description, InputRecord record,
                           std::function<base::Result<ToolCallResult>(const Args&)> handler) {
  auto wrapper = [record = std::move(record), handler = std::move(handler)](
                     const base::Value& args) -> base::Result<std::string> {
    Args table;
    // Walks the record rather than the arguments, so unknown arguments are ignored and, with
    // several bad ones, the first in record order is reported.
    for (const auto& [key, kind] : record) {
      const base::Value* v = Find(args, key);
      if (v == nullptr) continue;
      switch (kind) {
        case FieldKind::Int: {
          auto n = WholeNumber(*v);
          if (!n) return base::Fail(NotFit(key, "a whole number", *v));
          // Zero and negative numbers are accepted but left out, so to the handler a limit of -5
          // looks the same as no limit. A float such as 3.0 is stored as the integer 3.
          if (*n > 0) table[key] = *n;
          break;
        }
        case FieldKind::Text:
          if (!v->IsString()) return base::Fail(NotFit(key, "a string", *v));
          // An empty text is left out like a missing one, so handlers need only test for presence.
          if (!v->AsString().empty()) table[key] = *v;
          break;
        case FieldKind::TextList:
          if (!v->IsList()) return base::Fail(NotFit(key, "a list of strings", *v));
          // One item of another kind refuses the whole list. An empty list passes and is stored,
          // unlike an empty text.
          for (const base::Value& item : *v->IfList()) {
            if (!item.IsString()) return base::Fail(NotFit(key, "a list of strings", *v));
          }
          table[key] = *v;
          break;
        // The items are not checked here, so the handler has to check them itself.
        case FieldKind::List:
          if (!v->IsList()) return base::Fail(NotFit(key, "a list", *v));
          table[key] = *v;
          break;
        case FieldKind::Bool:
          if (!v->IsBool()) return base::Fail(NotFit(key, "a boolean", *v));
          // False is stored too, so a handler can tell it from an argument that was not given.
          table[key] = *v;
          break;
        case FieldKind::Object:
          if (!v->IsMap()) return base::Fail(NotFit(key, "an object", *v));
          table[key] = *v;
          break;
      }
    }
    auto result = handler(table);
    if (!result) return base::Fail(result.error());
    std::string text;
    // The parts are joined with nothing between them, so a handler must supply its own line
    // breaks; parts of another type are skipped.
    for (const Content& c : result->content) {
      if (c.type == "text") text += c.text;
    }
    return text;
  };
  return AddTextTool(server, std::move(name), std::move(description), std::move(wrapper));
}

}  // namespace vaxo::mcp
