// One message of an MCP session, as the transport reads a POST body: decoded with the transport's
// limits, then handled by a server with a tool (input schema checked) and a prompt. Any body is either
// refused or answered; nothing crashes.
#include "fuzz_input.h"
#include "platform/json/codec.h"
#include "platform/mcp/server.h"

using namespace vaxo::platform;

namespace {

mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server("fuzz", "1");
    (void)s->AddTool(mcp::Tool{
        .name = "t",
        .description = "",
        .input_schema = R"({"type":"object","properties":{"n":{"type":"integer","minimum":1},)"
                        R"("s":{"type":"string","enum":["a","b"]},"l":{"type":"array","items":{"type":"string"}}},)"
                        R"("required":["n"]})",
        .output_schema = R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})",
        .handler = [](const base::Value& args) -> base::Result<mcp::ToolResult> {
          if (args.IfMap() != nullptr && args.IfMap()->size() > 2) return base::Fail(mcp::InvalidParams("too many"));
          return mcp::ToolResult{.texts = {"x"}, .structured = R"({"text":"x"})", .is_error = false};
        }});
    s->AddPrompt(mcp::Prompt{.name = "p",
                             .description = "",
                             .arguments = {{"a", "", true}},
                             .handler = [](const std::map<std::string, std::string>& a) -> base::Result<mcp::PromptResult> {
                               return mcp::PromptResult{.description = "d", .messages = {{"user", a.at("a")}}};
                             }});
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = json::Decode(vaxo::fuzz::AsText(data, size), {.max_depth = 64, .max_bytes = 0, .keep_integers = true});
  if (!message || !message->IsMap()) return 0;
  (void)TheServer().HandleMessage(*message);
  return 0;
}
