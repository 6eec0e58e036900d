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

// Finds the top-level "id" of a JSON object read piece by piece, for a line too long to keep: it holds
// only the id's own text (up to kMaxId bytes), never the line.
class IdSkimmer {
 public:
  static constexpr size_t kMaxId = 4096;
  void Feed(std::string_view bytes);
  // A small line that carries the id found ({"id":…}), for ErrorResponse; "{}" when there is none.
  std::string StandIn() const;

 private:
  void Byte(char c);
  bool failed_ = false;   // not an object, or an id too long to keep
  bool started_ = false;  // the opening brace was seen
  size_t bom_ = 0;        // bytes of a byte-order mark passed before it
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool expectKey_ = false;   // the next string at depth 1 is a member name
  bool inKey_ = false;       // reading a member name at depth 1
  static constexpr size_t kMaxKey = 32;  // longer names are not looked at: "id" written with escapes fits
  std::string key_;          // its raw bytes, up to kMaxKey + 1
  bool keyIsId_ = false;     // the last member name read is "id"
  bool idValue_ = false;     // between the colon after "id" and the end of its value
  std::string value_;        // the raw value of the last "id" member
  bool haveValue_ = false;
  bool valueTooLong_ = false;
};

// The number of prompts in a server message whose `result` holds a non-empty `prompts` list; 0 otherwise.
size_t PromptsCount(std::string_view message);

// A float in its default text form: shortest digits, an exponent below 1e-4 and from 1e+06 on.
std::string FormatNumberText(double v);

}  // namespace vaxolink
