// The head of an in-memory answer as bytes: the connection loop sends it and the body in one write,
// without building a header object for every answer.

#include <charconv>

#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

// The Date field's value, formatted once a second on each thread.
std::string_view DateNow() {
  thread_local int64_t second = INT64_MIN;
  thread_local std::string text;
  int64_t now = NowUnix();
  if (now != second) {
    text = FormatHTTPDate(now);
    second = now;
  }
  return text;
}

// A name or value with a line break would end the header early and start what the rest of it says.
bool SplitsLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

template <typename N>
void AppendNumber(std::string* out, N n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}

void AppendField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

}  // namespace

bool AnswerHead(std::string* out, const Response& res, unsigned version, bool head, bool keep_alive) {
  const bool no_body_status = NoBodyStatus(res.status);
  const bool with_body = !head && !no_body_status && !res.body.empty();
  out->clear();
  out->append("HTTP/");
  AppendNumber(out, version / 10);
  out->push_back('.');
  AppendNumber(out, version % 10);
  out->push_back(' ');
  AppendNumber(out, res.status);
  out->push_back(' ');
  std::string_view reason = StatusText(res.status);
  if (reason.empty()) {
    auto obsolete = beast::http::obsolete_reason(static_cast<beast::http::status>(res.status));
    reason = std::string_view(obsolete.data(), obsolete.size());
  }
  out->append(reason);
  out->append("\r\n");

  bool has_date = false, has_type = false;
  for (const auto& [name, value] : res.headers) {
    auto field = beast::http::string_to_field(name);
    if (field == beast::http::field::content_length || field == beast::http::field::transfer_encoding ||
        field == beast::http::field::connection || SplitsLine(name) || SplitsLine(value)) {
      continue;
    }
    has_date = has_date || field == beast::http::field::date;
    has_type = has_type || field == beast::http::field::content_type;
    AppendField(out, name, value);
  }
  if (!has_date) AppendField(out, "Date", DateNow());
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  if (with_body && !has_type) {
    AppendField(out, "Content-Type", ContentTypeFor("", std::string_view(res.body).substr(0, 512)));
  }
  if (!no_body_status) {
    out->append("Content-Length: ");
    AppendNumber(out, res.body.size());
    out->append("\r\n");
  }
  out->append("\r\n");
  return with_body;
}

}  // namespace vaxo::platform::http
