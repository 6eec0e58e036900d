// What the bridge reads from the JSON-RPC messages it carries (it forwards them unchanged): the method
// and id of a client message, the injected error reply, and the prompt count of a server reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vaxolink {

// The `MCPRequest` view of one line.
struct MCPRequest {
  bool parsed = false;      // a JSON object whose jsonrpc and method, when present, are texts
  bool isObject = false;    // a JSON object at all
  std::string method;       // empty when absent
  bool hasId = false;       // a number or a text (null and other kinds count as absent)
  std::string idJson;       // the id as JSON, for a reply
  std::string idText;       // the id as log text: a text as it is, a number in its usual form
};

// Reads a line; never fails (a line that is not JSON gives a view with nothing set).
MCPRequest ReadRequest(std::string_view line);

// The injected reply to `line`: {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}} and a line feed.
// The id is the message's own number or text, else null.
std::string ErrorResponse(std::string_view line, int code, std::string_view message);

// The number of prompts in a server message whose `result` holds a non-empty `prompts` list; 0 otherwise.
size_t PromptsCount(std::string_view message);

// A float in its default text form: shortest digits, an exponent below 1e-4 and from 1e+06 on.
std::string FormatNumberText(double v);

}  // namespace vaxolink
