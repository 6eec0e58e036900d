// The head of in-memory answers as the connection loop writes it.
#include <gtest/gtest.h>

#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

// Compares whole heads byte for byte, so the order of the fields counts as well: those of the
// answer come first, then whatever AnswerHead adds, with Content-Length last. The return value is
// checked too, as it tells whether the body follows the head.
TEST(AnswerHead, FramingAndFields) {
  constexpr std::string_view kDate = "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  // Adds a fixed Date after the given headers, so that the clock stays out of the expected bytes.
  auto answer = [](int status, std::string body, Headers headers) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.Add("Date", "Tue, 15 Dec 2026 10:00:00 GMT");
    return r;
  };
  Headers json;
  json.Add("Content-Type", "application/json");
  Headers framing = json;
  // The 99 contradicts the two-byte body {}, so the expected length of 2 can only come from the
  // body.
  framing.Add("Content-Length", "99");
  framing.Add("Transfer-Encoding", "chunked");
  framing.Add("Connection", "keep-alive");
  // One break sits in a value and one in a name; either drops its whole field, not only the part
  // after the break.
  Headers split = json;
  split.Add("X-Note", "a\r\nSet-Cookie: stolen=1");
  split.Add("X-Bad\r\nName", "v");

  struct Case {
    const char* name;
    Response res;
    unsigned version;
    bool head;
    bool keep;
    std::string want;
    bool with_body;
  } cases[] = {
      {"keep-alive 1.1", answer(200, "{}", json), 11, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kDate) + "Content-Length: 2\r\n\r\n", true},
      {"closing 1.1", answer(404, "{}", json), 11, false, false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n" + std::string(kDate) +
           "Connection: close\r\nContent-Length: 2\r\n\r\n",
       true},
      {"keep-alive 1.0", answer(200, "{}", json), 10, false, true,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + std::string(kDate) +
           "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n",
       true},
      {"HEAD: the length, no body", answer(200, "twelve bytes", {}), 11, true, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) + "Content-Length: 12\r\n\r\n", false},
      {"no body status", answer(204, "", {}), 11, false, true, "HTTP/1.1 204 No Content\r\n" + std::string(kDate) + "\r\n",
       false},
      {"type guessed for a body without one", answer(200, "plain words", {}), 11, false, true,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n\r\n",
       true},
      {"framing fields are the server's", answer(200, "{}", framing), 11, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kDate) + "Content-Length: 2\r\n\r\n", true},
      {"line breaks never reach the wire", answer(200, "{}", split), 11, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kDate) + "Content-Length: 2\r\n\r\n", true},
  };
  // One string serves all cases without being reset here, so each head must replace what was in
  // it.
  std::string out = "left over from the previous answer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerHead(&out, c.res, c.version, c.head, c.keep), c.with_body);
    EXPECT_EQ(out, c.want);
  }

  // Without a Date of its own the answer gets the current one.
  Response plain = Text(200, "x");
  AnswerHead(&out, plain, 11, false, true);
  // The time varies, so only the shape is matched: a field starting on its own line and a value
  // ending in GMT.
  EXPECT_NE(out.find("\r\nDate: "), std::string::npos) << out;
  EXPECT_NE(out.find(" GMT\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vaxo::platform::http
