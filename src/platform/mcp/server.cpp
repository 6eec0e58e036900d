/*
 * Turns one decoded JSON-RPC message into at most one reply text. HandleMessage passes it to
 * handle, which sorts out responses, notifications and bad ids, then dispatches on the method
 * name; the reply is measured against max_reply on the way back. Tools and prompts are kept as
 * shared pointers to const entries, so a request copies the pointers it needs under mu_, releases
 * the lock, and only then runs handlers or writes JSON. AddPrompt treats its subscribers alike:
 * they are copied under the lock and called without it.
 */
#include "platform/mcp/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "platform/jsonschema/jsonschema.h"

namespace vaxo::platform::mcp {

const base::Error ErrInvalidParams = base::Error::Sentinel("invalid params");

base::Error InvalidParams(std::string text) { return base::Error(std::move(text), ErrInvalidParams); }

// Pairs a tool with the schema compiled from its input_schema, so that compiling is done once in
// AddTool and not on each call. Replacing a tool swaps the pointer in the table and leaves the old
// entry unchanged for calls still using it.
struct Server::CompiledTool {
  Tool tool;
  jsonschema::Schema schema;
};

namespace {

// Null means either that v is not a map or that the key is absent, so callers can probe a message
// without checking its kind first. The pointer leads into v and is good only while v lives
// unchanged.
const base::Value* Member(const base::Value& v, std::string_view key) {
  const base::ValueMap* m = v.IfMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

// Absent and non-string values both become an empty string, so a tools/call with "name":5 is
// looked up under the name ''.
std::string MemberText(const base::Value& v, std::string_view key) {
  const base::Value* m = Member(v, key);
  const std::string* s = m ? m->IfString() : nullptr;
  return s ? *s : std::string();
}

// Writes {"jsonrpc":"2.0","id":<id>,"result":<body>}; `body` writes one value.
std::string Reply(const base::Value& id, const std::function<void(json::Writer&)>& body) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("jsonrpc", "2.0").Key("id").Any(id).Key("result");
  body(w);
  w.EndObject();
  // On a writer error the half-built text is dropped and an error goes out under the same id.
  if (auto st = w.Finish(); !st) return ErrorReply(id, kInternalError, st.error().Text());
  return out;
}

std::string NegotiatedVersion(const base::Value& params) {
  std::string asked = MemberText(params, "protocolVersion");
  for (std::string_view v : kProtocolVersions) {
    if (v == asked) return asked;
  }
  // The table runs from oldest to newest, so a request for "1999-01-01" matches nothing and gets
  // "2025-06-18". A new revision has to be appended at the end to become this fallback.
  return std::string(std::end(kProtocolVersions)[-1]);
}

std::string ViolationsText(const std::vector<jsonschema::Violation>& violations) {
  std::string text = "invalid arguments:";
  // At most ten violations are listed to keep the message short: of 12, the last two are left out.
  for (size_t i = 0; i < violations.size() && i < 10; ++i) {
    text += i == 0 ? " " : "; ";
    text += violations[i].field + ": " + violations[i].description;
  }
  return text;
}

}  // namespace

std::string ErrorReply(const base::Value& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("jsonrpc", "2.0").Key("id");
  if (id.IsString() || id.IsNumber()) w.Any(id);
  else w.Null();
  w.Key("error").BeginObject().Member("code", code).Member("message", message).EndObject().EndObject();
  (void)w.Finish();
  return out;
}

Server::Server(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

base::Status Server::AddTool(Tool tool) {
  // Both schemas are checked before the table is touched, so a failed call leaves an earlier tool
  // of the same name in place.
  auto schema = jsonschema::Schema::Compile(tool.input_schema);
  if (!schema) return base::Fail(base::Error::Wrap("input schema of " + tool.name, schema.error()));
  // Only the JSON syntax matters here, because listTools pastes this text unparsed into its reply,
  // where broken JSON would spoil the whole listing.
  if (!tool.output_schema.empty() && !json::Valid(tool.output_schema)) {
    return base::Fail("output schema of " + tool.name + " is not JSON");
  }
  std::string name = tool.name;
  auto compiled = std::make_shared<const CompiledTool>(CompiledTool{std::move(tool), std::move(*schema)});
  std::unique_lock lock(mu_);
  tools_[name] = std::move(compiled);
  return {};
}

void Server::AddPrompt(Prompt prompt) {
  // A callback that calls Subscribe or Unsubscribe would lock mu_ twice on one thread if it ran
  // under the lock, which a shared_mutex does not allow. Hence the copies.
  std::vector<std::function<void(const std::string&)>> notify;
  {
    std::unique_lock lock(mu_);
    // Copied out because an assignment evaluates its right side first: prompts_[prompt.name] would
    // read a name already moved away.
    std::string name = prompt.name;
    prompts_[name] = std::make_shared<const Prompt>(std::move(prompt));
    for (auto& [key, fn] : subscribers_) notify.push_back(fn);
  }
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})";
  for (auto& fn : notify) fn(note);
}

uint64_t Server::Subscribe(std::function<void(const std::string&)> fn) {
  std::unique_lock lock(mu_);
  uint64_t key = next_key_++;
  subscribers_[key] = std::move(fn);
  return key;
}

// An unknown key is ignored. An AddPrompt that copied the callback before this took the lock may
// still call it after Unsubscribe returns, so what the callback uses must outlive that.
void Server::Unsubscribe(uint64_t key) {
  std::unique_lock lock(mu_);
  subscribers_.erase(key);
}

std::vector<std::string> Server::ToolNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::optional<std::string> Server::HandleMessage(const base::Value& message, size_t max_reply) {
  std::optional<std::string> reply = handle(message, max_reply);
  // The bound is inclusive. callTool has already shortened an oversized tool answer by now, so
  // this catches the other methods, and a tool's substitute text that is itself too long.
  if (reply && reply->size() > max_reply) {
    const base::Value* idp = Member(message, "id");
    return ErrorReply(idp ? *idp : base::Value(), kInternalError,
                      fmt::format("reply too large: {} bytes, more than the {} bytes one message may carry",
                                  reply->size(), max_reply));
  }
  return reply;
}

std::optional<std::string> Server::handle(const base::Value& message, size_t max_reply) {
  const base::Value* idp = Member(message, "id");
  base::Value id = idp ? *idp : base::Value();
  const base::Value* method = Member(message, "method");
  if (method == nullptr) {
    // A response to a request of ours (none are sent) or a malformed message with an id.
    if (idp != nullptr && Member(message, "result") == nullptr && Member(message, "error") == nullptr) {
      return ErrorReply(id, kInvalidRequest, "invalid request: method is missing");
    }
    return std::nullopt;
  }
  bool notification = idp == nullptr;
  // A malformed method is reported only if there is an id; a notification stays unanswered even
  // when it is wrong.
  if (!method->IsString()) {
    if (notification) return std::nullopt;
    return ErrorReply(id, kInvalidRequest, "invalid request: method must be a string");
  }
  // An id that is present but null, boolean, a list or a map does not make a notification. It is
  // refused under a null id, as there is none fit to echo.
  if (!notification && !id.IsString() && !id.IsNumber()) {
    return ErrorReply(base::Value(), kInvalidRequest, "invalid request: id must be a string or a number");
  }
  const std::string& m = method->AsString();
  if (notification) return std::nullopt;  // notifications/initialized, cancelled, ...: nothing to answer
  const base::Value* pp = Member(message, "params");
  base::Value params = pp ? *pp : base::Value::NewMap();

  if (m == "initialize") {
    std::string version = NegotiatedVersion(params);
    return Reply(id, [&](json::Writer& w) {
      w.BeginObject().Member("protocolVersion", version).Key("capabilities").BeginObject();
      w.Key("prompts").BeginObject().Member("listChanged", true).EndObject();
      w.Key("tools").BeginObject().Member("listChanged", true).EndObject();
      w.EndObject().Key("serverInfo").BeginObject().Member("name", name_).Member("version", version_).EndObject();
      w.EndObject();
    });
  }
  if (m == "ping") return Reply(id, [](json::Writer& w) { w.BeginObject().EndObject(); });
  if (m == "tools/list") return listTools(id);
  if (m == "tools/call") return callTool(id, params, max_reply);
  if (m == "prompts/list") return listPrompts(id);
  if (m == "prompts/get") return getPrompt(id, params);
  return ErrorReply(id, kMethodNotFound, fmt::format("method not found: {}", m));
}

std::string Server::listTools(const base::Value& id) const {
  std::vector<std::shared_ptr<const CompiledTool>> tools;
  {
    std::shared_lock lock(mu_);
    for (auto& [name, t] : tools_) tools.push_back(t);
  }
  return Reply(id, [&](json::Writer& w) {
    w.BeginObject().Key("tools").BeginArray();
    for (auto& t : tools) {
      w.BeginObject().Member("name", t->tool.name).Member("description", t->tool.description);
      w.MemberRaw("inputSchema", t->tool.input_schema);
      if (!t->tool.output_schema.empty()) w.MemberRaw("outputSchema", t->tool.output_schema);
      w.EndObject();
    }
    w.EndArray().EndObject();
  });
}

std::string Server::callTool(const base::Value& id, const base::Value& params, size_t max_reply) {
  std::string name = MemberText(params, "name");
  // Holding the pointer keeps the tool alive even if AddTool replaces it meanwhile. The handler
  // thus runs without mu_ and may itself call AddTool.
  std::shared_ptr<const CompiledTool> tool;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end()) tool = it->second;
  }
  if (!tool) return ErrorReply(id, kInvalidParams, fmt::format("tool '{}' not found", name));
  const base::Value* ap = Member(params, "arguments");
  // Absent and null arguments both count as an empty object, so a schema with required properties
  // still reports them missing.
  base::Value args = (ap == nullptr || ap->IsNull()) ? base::Value::NewMap() : *ap;
  auto encoded = json::Encode(args);
  if (!encoded) return ErrorReply(id, kInvalidParams, encoded.error().Text());
  auto violations = tool->schema.Validate(*encoded);
  if (!violations) return ErrorReply(id, kInvalidParams, violations.error().Text());
  if (!violations->empty()) return ErrorReply(id, kInvalidParams, ViolationsText(*violations));

  base::Result<ToolResult> result = tool->tool.handler ? tool->tool.handler(args) : base::Fail("tool has no handler");
  if (!result) {
    if (result.error().Is(ErrInvalidParams)) return ErrorReply(id, kInvalidParams, result.error().Text());
    result = ToolResult{.texts = {result.error().Text()}, .structured = {}, .is_error = true};
  }
  // Captures result by reference, so each call writes what result holds by then. The second call
  // below relies on this to render the replacement for an oversized answer.
  auto reply = [&] {
    return Reply(id, [&](json::Writer& w) {
      w.BeginObject().Key("content").BeginArray();
      for (const std::string& text : result->texts) {
        w.BeginObject().Member("type", "text").Member("text", text).EndObject();
      }
      w.EndArray();
      if (!result->structured.empty()) w.MemberRaw("structuredContent", result->structured);
      if (result->is_error) w.Member("isError", true);
      w.EndObject();
    });
  };
  std::string out = reply();
  if (out.size() <= max_reply) return out;
  // Too large to carry: the session goes on, and the client learns how to ask for less.
  std::string text = fmt::format("answer too large: {} bytes, more than the {} bytes one answer may carry; {}",
                                 out.size(), max_reply,
                                 tool->tool.oversize_hint.empty() ? "ask for less" : tool->tool.oversize_hint);
  result = ToolResult{.texts = {std::move(text)}, .structured = {}, .is_error = true};
  return reply();
}

std::string Server::listPrompts(const base::Value& id) const {
  std::vector<std::shared_ptr<const Prompt>> prompts;
  {
    std::shared_lock lock(mu_);
    for (auto& [name, p] : prompts_) prompts.push_back(p);
  }
  return Reply(id, [&](json::Writer& w) {
    w.BeginObject().Key("prompts").BeginArray();
    for (auto& p : prompts) {
      w.BeginObject().Member("name", p->name).Member("description", p->description).Key("arguments").BeginArray();
      for (const PromptArgument& a : p->arguments) {
        w.BeginObject().Member("name", a.name).Member("description", a.description);
        if (a.required) w.Member("required", true);
        w.EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
  });
}

std::string Server::getPrompt(const base::Value& id, const base::Value& params) {
  std::string name = MemberText(params, "name");
  std::shared_ptr<const Prompt> prompt;
  {
    std::shared_lock lock(mu_);
    auto it = prompts_.find(name);
    if (it != prompts_.end()) prompt = it->second;
  }
  if (!prompt) return ErrorReply(id, kInvalidParams, fmt::format("prompt '{}' not found", name));
  // Prompt arguments are texts only: {"topic":5} is refused before the handler. Names the prompt
  // does not declare are passed on to it as well.
  std::map<std::string, std::string> args;
  if (const base::Value* ap = Member(params, "arguments"); ap != nullptr && !ap->IsNull()) {
    const base::ValueMap* m = ap->IfMap();
    if (m == nullptr) return ErrorReply(id, kInvalidParams, "arguments must be an object");
    for (auto& [k, v] : *m) {
      const std::string* s = v.IfString();
      if (s == nullptr) return ErrorReply(id, kInvalidParams, fmt::format("argument {} must be a string", k));
      args[k] = *s;
    }
  }
  for (const PromptArgument& a : prompt->arguments) {
    // Presence is what counts, so an empty string satisfies a required argument.
    if (a.required && !args.contains(a.name)) {
      return ErrorReply(id, kInvalidParams, fmt::format("missing required argument: {}", a.name));
    }
  }
  auto result = prompt->handler ? prompt->handler(args) : base::Fail("prompt has no handler");
  if (!result) {
    // A prompt result has no error flag as a tool result does, so other failures become -32603.
    int code = result.error().Is(ErrInvalidParams) ? kInvalidParams : kInternalError;
    return ErrorReply(id, code, result.error().Text());
  }
  return Reply(id, [&](json::Writer& w) {
    w.BeginObject().Member("description", result->description).Key("messages").BeginArray();
    for (const PromptMessage& msg : result->messages) {
      w.BeginObject().Member("role", msg.role).Key("content").BeginObject();
      w.Member("type", "text").Member("text", msg.text).EndObject().EndObject();
    }
    w.EndArray().EndObject();
  });
}

}  // namespace vaxo::platform::mcp
