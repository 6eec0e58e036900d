// The Model Context Protocol server core: JSON-RPC 2.0 requests in, replies out, with tools and prompts.
// It knows nothing of the transport (sse.h carries its messages over HTTP) nor of the program using it.
//
//   auto server = std::make_shared<mcp::Server>("my-server", "1.0.0");
//   server->AddTool({.name = "echo", .description = "...",
//                    .input_schema = R"({"type":"object","properties":{"text":{"type":"string"}}})",
//                    .handler = [](const base::Value& args) -> base::Result<mcp::ToolResult> { ... }});
//   std::optional<std::string> reply = server->HandleMessage(decoded_message);
//
// Methods: "initialize" (answers the client's protocol revision when it is one of kProtocolVersions,
// else the newest; announces the capabilities tools and prompts), "ping", "tools/list" (sorted by name),
// "tools/call", "prompts/list" (sorted by name), "prompts/get". Notifications (messages without an id)
// and responses get no reply. Unknown methods: -32601.
//
// tools/call checks the arguments against the tool's input schema before calling the handler: a
// violation answers the JSON-RPC error -32602 (invalid params) and the handler is not called. A handler
// that fails with an error whose cause chain holds ErrInvalidParams (a value that does not fit the
// tool's input record) is answered the same way; any other error becomes a tool result with isError
// true and the error's text as its one text part.
//
// A Server is safe to share between threads: tools and prompts may be added while others call
// HandleMessage (a reader-writer lock guards the tables); handlers run on the caller's thread.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::mcp {

// Protocol revisions this server speaks, oldest first; the last is the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Wrap a handler's error around this to have it answered as invalid params (-32602).
extern const base::Error ErrInvalidParams;
// An error whose text is `text` and whose cause is ErrInvalidParams.
base::Error InvalidParams(std::string text);

// What a tool answers.
struct ToolResult {
  std::vector<std::string> texts;  // the text parts of "content", in order
  std::string structured;          // "structuredContent" as a JSON object text; empty: left out
  bool is_error = false;
};

struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;   // JSON-schema object text
  std::string output_schema;  // JSON-schema object text; empty: none announced
  // Called with the arguments (a map; an empty map when the call had none) once they passed the schema.
  std::function<base::Result<ToolResult>(const base::Value& arguments)> handler;
  // How to ask for less, told to the client when an answer is larger than the transport carries.
  std::string oversize_hint;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct PromptMessage {
  std::string role;  // "user" or "assistant"
  std::string text;  // one text content
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArgument> arguments;
  // Called with the arguments given (texts); every required one is present.
  std::function<base::Result<PromptResult>(const std::map<std::string, std::string>& arguments)> handler;
};

class Server {
 public:
  Server(std::string name, std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds (or replaces) a tool. Fails when its input or output schema does not compile.
  base::Status AddTool(Tool tool);
  // Adds (or replaces) a prompt and tells the subscribers that the prompt list changed.
  void AddPrompt(Prompt prompt);

  // Receives each notification the server sends on its own (a JSON-RPC message text), such as
  // "notifications/prompts/list_changed". Returns a key for Unsubscribe. `fn` must not block.
  uint64_t Subscribe(std::function<void(const std::string&)> fn);
  void Unsubscribe(uint64_t key);

  // Handles one decoded JSON-RPC message. Returns the reply as JSON text, or nothing for notifications
  // and responses. A reply longer than `max_reply` bytes is replaced: a tool's by a result with isError
  // true that gives its size, the bound and the tool's oversize_hint, any other by the error -32603.
  std::optional<std::string> HandleMessage(const base::Value& message,
                                           size_t max_reply = std::numeric_limits<size_t>::max());

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  std::vector<std::string> ToolNames() const;

  struct CompiledTool;

 private:
  std::optional<std::string> handle(const base::Value& message, size_t max_reply);
  std::string callTool(const base::Value& id, const base::Value& params, size_t max_reply);
  std::string getPrompt(const base::Value& id, const base::Value& params);
  std::string listTools(const base::Value& id) const;
  std::string listPrompts(const base::Value& id) const;

  const std::string name_;
  const std::string version_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const CompiledTool>> tools_;  // sorted by name
  std::map<std::string, std::shared_ptr<const Prompt>> prompts_;
  std::map<uint64_t, std::function<void(const std::string&)>> subscribers_;
  uint64_t next_key_ = 1;
};

// A JSON-RPC error reply text.
std::string ErrorReply(const base::Value& id, int code, std::string_view message);

}  // namespace vaxo::platform::mcp
