/*
 * Builds the text of a mail and the encodings that sending and login need. BuildMessage checks the
 * addresses, draws a random boundary, writes the headers and then adds the HTML and the
 * attachments as base64 parts; header text and part bodies both go through Base64. DotStuff is
 * separate: it is applied to the finished text when it is sent, not while it is built. CramMD5
 * computes a login answer. The functions share no state.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "platform/smtp/smtp.h"

namespace vaxo::platform::smtp {

using base::Fail;

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// CR and LF folded into blanks; non-ASCII text as one RFC 2047 encoded word.
std::string headerText(std::string_view s) {
  std::string flat;
  bool ascii = true;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      // A run of breaks gives one blank: in "a\r\nb" the CR adds it and the LF finds it there,
      // giving "a b".
      if (flat.empty() || flat.back() != ' ') flat += ' ';
      continue;
    }
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative.
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    flat += c;
  }
  if (ascii) return flat;
  return "=?UTF-8?B?" + Base64(flat) + "?=";
}

// Base64 in lines of 76 characters.
std::string base64Lines(std::string_view data) {
  std::string b = Base64(data), out;
  // 76 characters carry 57 bytes. 100 bytes encode to 136 characters, so the lines have 76 and 60;
  // empty data gives no line.
  for (size_t i = 0; i < b.size(); i += 76) {
    out += b.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact size: four characters per started group of three bytes, so 4 bytes give (4 + 2) / 3 * 4
  // = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. "pa" gives 'c', 'G', 'E' and one '='; a single byte gives two
  // characters and "==".
  if (i < data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lineStart && c == '.') out += '.';
    lineStart = false;
    if (c == '\r') {
      // CRLF is consumed as a pair and yields one line end; a lone CR or LF also becomes CRLF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
    } else if (c == '\n') {
      out += "\r\n";
      lineStart = true;
    } else {
      out += c;
    }
  }
  // Adds the missing last line end. Text that already ends with one, or is empty, stays as it is.
  if (!lineStart) out += "\r\n";
  return out;
}

std::string CramMD5(std::string_view user, std::string_view password, std::string_view challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  std::string out(user);
  out += ' ';
  // Two digits per byte keep leading zeros (0x0a gives "0a"), so MD5's 16 bytes make 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

Result<std::string> BuildMessage(const Message& m) {
  // A line break in an address would start a new header line, so it is refused, whereas a break in
  // the subject is folded.
  if (hasLineBreak(m.From)) return Fail("smtp: address holds a line break");
  for (const auto& t : m.To) {
    if (hasLineBreak(t)) return Fail("smtp: address holds a line break");
  }
  unsigned char rnd[12] = {};
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Fail("smtp: no random bytes for the MIME boundary");
  // The boundary is 5 characters plus 24 hex digits. Its '-' is not in the base64 alphabet, so it
  // cannot occur inside an encoded body.
  std::string boundary = "vaxo-";
  for (unsigned char b : rnd) boundary += fmt::format("{:02x}", b);
  std::string to;
  for (size_t i = 0; i < m.To.size(); ++i) {
    if (i > 0) to += ", ";
    to += m.To[i];
  }
  std::string out;
  out += "From: " + m.From + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Subject: " + headerText(m.Subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  out += base64Lines(m.HTML);
  for (const auto& a : m.Attachments) {
    if (hasLineBreak(a.Filename) || hasLineBreak(a.ContentType)) return Fail("smtp: attachment name holds a line break");
    out += "--" + boundary + "\r\n";
    if (a.ContentType == "text/html") {
      out += fmt::format("Content-Type: text/html; charset=UTF-8; name={}\r\n", a.Filename);
      out += fmt::format("Content-Disposition: attachment; filename={}\r\n", a.Filename);
      out += "X-Content-Type-Options: nosniff\r\n";
    } else {
      out += fmt::format("Content-Type: {}; charset=UTF-8\r\n", a.ContentType);
      out += fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", a.Filename);
    }
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64Lines(a.Content);
  }
  // The trailing "--" marks the end of the last part.
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace vaxo::platform::smtp
