/*
 * Checks the id handling and prompt count of the messages module, then the event-stream reader, by
 * feeding literal text and comparing exact results. The tests need no network or files.
 */
#include "vaxolink/messages.h"

#include <gtest/gtest.h>

#include "vaxolink/sse.h"

namespace vaxolink {
namespace {

// Compares the whole reply byte for byte, including the final line feed, so member order and
// escaping are fixed here as well as the id.
TEST(MessagesTest, InjectedReplyKeepsTheIdAsItStands) {
  // The 20-digit id is beyond the signed 64-bit range and must not lose digits by passing through
  // a double. Ids that are neither number nor text, and lines that are not objects, give null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "1"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"x"})", R"("a-1")"},
      {R"({"id":12345678901234567890})", "12345678901234567890"},
      {R"({"id":-3})", "-3"},
      {R"({"id":1.5})", "1.5"},
      {R"({"id":"<&>"})", R"("\u003c\u0026\u003e")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "null"},
      {R"({"id":null})", "null"},
      {R"({"id":true})", "null"},
      {"not json", "null"},
      {"[1,2]", "null"},
      {"", "null"},
  };
  for (const auto& [line, id] : cases) {
    EXPECT_EQ(ErrorResponse(line, -32000, "VAXO Server is not available"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"VAXO Server is not available"}})" "\n")
        << line;
  }
}

TEST(MessagesTest, RequestViewAndPromptCount) {
  MCPRequest r = ReadRequest(R"({"jsonrpc":"2.0","id":7,"method":"initialize"})");
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.method, "initialize");
  EXPECT_EQ(r.idText, "7");
  EXPECT_FALSE(ReadRequest(R"({"jsonrpc":"2.0","method":5})").parsed);
  // The log form differs from the reply form: from 1e+06 on it uses an exponent, while idJson
  // would keep 1234567.
  EXPECT_EQ(ReadRequest(R"({"id":1234567})").idText, "1.234567e+06");
  EXPECT_EQ(ReadRequest(R"({"id":"x"})").idText, "x");

  EXPECT_EQ(PromptsCount(R"({"result":{"prompts":[{"name":"a"},{"name":"b"}]}})"), 2u);
  EXPECT_EQ(PromptsCount(R"({"result":{"prompts":[]}})"), 0u);
  EXPECT_EQ(PromptsCount(R"({"result":{"tools":[1]}})"), 0u);
  EXPECT_EQ(PromptsCount("{"), 0u);
}

TEST(SseTest, LinesEventsAndSessionIds) {
  SseParser p;
  std::vector<SseEvent> events;
  // The limit of 64 bytes is small so that the over-long case below is easy to reach.
  LineReader lines(64);
  auto feed = [&](std::string_view bytes) {
    return lines.Feed(bytes, [&](std::string_view line) {
      if (auto e = p.Line(line)) events.push_back(*e);
      return true;
    });
  };
  // An event split across reads, CRLF ends, a comment, an event without data (its type stays).
  EXPECT_TRUE(feed("event: mess"));
  // The endpoint event has no data, so nothing is emitted for it, but its type carries over to the
  // next event, which has "a" and " b". Just one space after the colon is dropped.
  EXPECT_TRUE(feed("age\r\ndata:x\r\n: ping\n\nevent: endpoint\n\n"));
  EXPECT_TRUE(feed("data: a\ndata:  b\n\nretry: 5\ndata: c\n\n"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "message");
  EXPECT_EQ(events[0].data, "x");
  EXPECT_EQ(events[1].type, "endpoint");
  EXPECT_EQ(events[1].data, "a\n b");
  EXPECT_EQ(events[2].type, "");
  EXPECT_EQ(events[2].data, "c");
  // A last line without a line feed stays pending; a line past the limit is an error.
  EXPECT_TRUE(feed("data: tail"));
  EXPECT_EQ(lines.Pending(), "data: tail");
  // The 10 pending bytes and these 100 pass the limit of 64 without a line feed.
  EXPECT_FALSE(feed(std::string(100, 'y')));
  EXPECT_TRUE(lines.TooLong());

  // The parameter name matches in any case while its value keeps its own. An empty value is still
  // a value, unlike a missing parameter.
  const std::pair<std::string, std::optional<std::string>> ids[] = {
      {"/mcp?SessionId=XyZ&x=1", "XyZ"},
      {"/mcp?sessionid=abc", "abc"},
      {"/mcp?x=1&SESSIONID=", ""},
      {"/mcp", std::nullopt},
  };
  for (const auto& [data, id] : ids) EXPECT_EQ(SessionIdFromEndpoint(data), id) << data;
}

}  // namespace
}  // namespace vaxolink
