// An SMTP client: dial with a time limit, TLS from the first byte or STARTTLS when the server offers it,
// the server's certificate checked against the server name (OpenSSL's default paths; SSL_CERT_FILE can
// name another CA file), AUTH CRAM-MD5 / LOGIN / PLAIN, and a message sent with dot-stuffing. A MIME
// builder makes the message: an HTML body and base64 attachments.
//
//   auto c = smtp::Dial({.host = "mail.example.org", .port = 587, .hello = "board.local",
//                        .username = "me@example.org", .password = secret});
//   if (!c) ...                        // "no such host", "i/o timeout", the server's words, ...
//   auto st = (*c)->Send("me@example.org", {"you@example.org"}, smtp::BuildMessage(m));
//
// Every wait (lookup, connect, handshake, each reply) has the dial's time limit, so a silent server
// cannot hold the caller. Credentials are never written to any log.
//
// Thread safety: a Conn is used by one thread at a time; Dial and BuildMessage may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::smtp {

using base::Result;
using base::Status;

struct Options {
  std::string host;
  int port = 25;
  bool implicit_tls = false;      // TLS from the first byte (port 465)
  std::string hello = "localhost";  // the name given in EHLO
  std::string username;           // empty: no login
  std::string password;
  base::Duration timeout = base::Duration::Seconds(10);  // each step's limit
};

class Conn {
 public:
  virtual ~Conn() = default;
  // MAIL FROM, RCPT TO for each recipient, DATA with the message (dot-stuffed, lines ended CRLF), then
  // QUIT. An address holding CR, LF, "<" or ">" is refused before anything is sent.
  virtual Status Send(const std::string& from, const std::vector<std::string>& to, const std::string& message) = 0;
  // QUIT and close (also done by the destructor, without waiting for the answer).
  virtual void Close() = 0;
};

// Connects, greets, upgrades with STARTTLS when offered (and not implicit TLS), and logs in when
// username is not empty and the server offers AUTH: CRAM-MD5 when offered; else LOGIN when offered and
// PLAIN is not; else PLAIN. Errors: "dial tcp: lookup <host>: no such host", "... i/o timeout", a TLS
// failure ("x509: certificate ..."), the server's reply ("535 ...") for a refused login.
Result<std::unique_ptr<Conn>> Dial(const Options& options);

struct Attachment {
  std::string Content;
  std::string ContentType;
  std::string Filename;
};

struct Message {
  std::string From;
  std::vector<std::string> To;
  std::string Subject;  // CR and LF are folded into blanks; non-ASCII is encoded
  std::string HTML;
  std::vector<Attachment> Attachments;
};

// The message's text: headers, then the HTML body and each attachment (base64) as MIME parts. An
// attachment of type exactly "text/html" gets "text/html; charset=UTF-8; name=<file>", the disposition
// "attachment; filename=<file>" and "X-Content-Type-Options: nosniff"; others "<type>; charset=UTF-8"
// and "attachment; filename=\"<file>\"". Fails when an address or a file name holds CR or LF.
Result<std::string> BuildMessage(const Message& m);

// The text after dot-stuffing: every line ends CRLF, a line starting "." gets another ".".
std::string DotStuff(std::string_view text);

// Base64 of `data` (standard alphabet, padded).
std::string Base64(std::string_view data);

// The CRAM-MD5 answer to `challenge` (already decoded): "<user> <hex HMAC-MD5>".
std::string CramMD5(std::string_view user, std::string_view password, std::string_view challenge);

}  // namespace vaxo::platform::smtp
