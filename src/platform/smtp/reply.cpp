/*
 * Parses what the server sends. TakeReply cuts one whole reply off the front of the receive
 * buffer, and Offered then searches an EHLO reply for an extension. HasMechanism splits the
 * parameters Offered returns for AUTH, and DecodeBase64 unpacks a login challenge.
 */
#include "platform/smtp/reply.h"

#include <cctype>

#include <fmt/format.h>

namespace vaxo::platform::smtp::internal {

using base::Fail;

std::string Reply::Text() const {
  std::string t = std::to_string(code);
  for (size_t i = 0; i < lines.size(); ++i) t += (i == 0 ? " " : "\n") + lines[i];
  return t;
}

base::Result<std::optional<Reply>> TakeReply(std::string* buf) {
  Reply r;
  size_t pos = 0;
  for (;;) {
    const size_t end = buf->find("\r\n", pos);
    if (end == std::string::npos) {
      // Bounds a line that never ends; without it the caller would go on reading.
      if (buf->size() > kMaxReplyBytes) return Fail("smtp: reply too long");
      return std::optional<Reply>();
    }
    std::string_view line(buf->data() + pos, end - pos);
    if (line.size() < 3) return Fail(fmt::format("short response: {}", line));
    int code = 0;
    for (size_t k = 0; k < 3; ++k) {
      const char c = line[k];
      if (c < '0' || c > '9') return Fail(fmt::format("invalid response: {}", line));
      code = code * 10 + (c - '0');
    }
    // All lines of one reply must repeat the first line's code.
    if (!r.lines.empty() && code != r.code) return Fail(fmt::format("invalid response: {}", line));
    r.code = code;
    // Skips the code and its separator: "250-AUTH" gives "AUTH", a bare "250" an empty text.
    r.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    pos = end + 2;
    // Only '-' after the code announces another line. The buffer is cut here and not earlier, so
    // an incomplete reply can be parsed again from its start.
    if (line.size() == 3 || line[3] != '-') {
      buf->erase(0, pos);
      return std::optional<Reply>(std::move(r));
    }
    if (r.lines.size() >= kMaxReplyLines || pos > kMaxReplyBytes) return Fail("smtp: reply too long");
  }
}

std::optional<std::string> Offered(const Reply& ehlo, std::string_view ext) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string l = ehlo.lines[i];
    for (char& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (l == ext) return std::string();
    // The next character must be a separator, so "AUTHX" does not match "AUTH".
    if (l.size() > ext.size() && l.compare(0, ext.size(), ext) == 0 && (l[ext.size()] == ' ' || l[ext.size()] == '=')) {
      return l.substr(ext.size() + 1);
    }
  }
  return std::nullopt;
}

bool HasMechanism(std::string_view mechs, std::string_view m) {
  size_t pos = 0;
  while (pos < mechs.size()) {
    size_t end = mechs.find(' ', pos);
    if (end == std::string_view::npos) end = mechs.size();
    if (mechs.substr(pos, end - pos) == m) return true;
    pos = end + 1;
  }
  return false;
}

std::string DecodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = val(c);
    if (v < 0) continue;
    // At most 7 older bits are still needed, so masking to 24 loses nothing.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace vaxo::platform::smtp::internal
