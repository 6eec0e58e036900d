// The SMTP connection: one private io_context per connection, each step run with the time limit.

#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/smtp/reply.h"
#include "platform/smtp/smtp.h"

namespace vaxo::platform::smtp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using base::Fail;
using base::Ok;

namespace {

using internal::Reply;

// Turns Asio's asynchronous calls into blocking steps: each network step starts one operation, and
// run() drives the private io_context until it ends or the time limit passes. Until tls_ is set,
// bytes go through stream_.next_layer(), the bare socket; afterwards they go through stream_
// itself. buf_ keeps received bytes that do not yet form a reply taken by readReply().
class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(const Options& o) : opt_(o), ctx_(ssl::context::tls_client), stream_(io_, ctx_) {}
  ~ConnImpl() override {
    boost::system::error_code ec;
    // The error_code overload does not throw, and the destructor has nobody to report an error to.
    stream_.lowest_layer().close(ec);
  }

  Status Dial() {
    // Lookup.
    tcp::resolver resolver(io_);
    // Declared outside the lookup step because the connect step below still reads it.
    tcp::resolver::results_type endpoints;
    boost::system::error_code ec;
    // run() returning true only means the handler ran. The step's own outcome is in ec, so the
    // timeout is tested first and ec second. This pattern repeats in the other steps.
    bool done = run([&](auto finish) {
      resolver.async_resolve(opt_.host, std::to_string(opt_.port),
                             [&, finish](boost::system::error_code e, tcp::resolver::results_type r) {
                               ec = e;
                               endpoints = std::move(r);
                               finish();
                             });
    }, [&] { resolver.cancel(); });
    if (!done) return Fail(fmt::format("dial tcp: lookup {}: i/o timeout", opt_.host));
    if (ec) {
      // Three resolver codes share one text, so a lookup that found no name server reads the same
      // as an unknown name.
      if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
          ec == asio::error::no_data) {
        return Fail(fmt::format("dial tcp: lookup {}: no such host", opt_.host));
      }
      return Fail(fmt::format("dial tcp: lookup {}: {}", opt_.host, ec.message()));
    }
    const std::string addr = fmt::format("{}:{}", opt_.host, opt_.port);
    // async_connect tries the endpoints in turn until one accepts; the time limit covers the whole
    // sequence, not each address.
    done = run([&](auto finish) {
      asio::async_connect(stream_.lowest_layer(), endpoints, [&, finish](boost::system::error_code e, const tcp::endpoint&) {
        ec = e;
        finish();
      });
    }, [&] { closeSocket(); });
    if (!done) return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
    if (ec) return Fail(fmt::format("dial tcp {}: {}", addr, ec.message()));

    // The certificate is checked against the server name.
    ctx_.set_default_verify_paths();
    // Set before either handshake below, so implicit TLS and STARTTLS follow the same rules.
    // verify_peer checks the chain, and the callback adds the comparison with the host name.
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(opt_.host));
    // Sends the name in the TLS hello (SNI), so a server with several names can pick the matching
    // certificate.
    SSL_set_tlsext_host_name(stream_.native_handle(), opt_.host.c_str());

    // With implicit TLS the server sends its 220 greeting inside the encrypted stream, so the
    // handshake has to come before the first read.
    if (opt_.implicit_tls) {
      if (auto st = handshake(); !st) return st;
    }
    auto greet = readReply();
    if (!greet) return Fail(greet.error());
    if (greet->code != 220) return Fail(greet->Text());
    auto ehlo = hello();
    if (!ehlo) return Fail(ehlo.error());
    // After an implicit handshake tls_ is already true, so no second upgrade is tried.
    if (!tls_ && offers(*ehlo, "STARTTLS")) {
      auto r = command("STARTTLS");
      if (!r) return Fail(r.error());
      if (r->code != 220) return Fail(r->Text());
      if (auto st = handshake(); !st) return st;
      // The extension list may differ once TLS is on, so EHLO is repeated and the AUTH lookup
      // below uses the new answer.
      ehlo = hello();
      if (!ehlo) return Fail(ehlo.error());
    }
    if (!opt_.username.empty()) {
      if (auto mechs = internal::Offered(*ehlo, "AUTH")) {
        if (auto st = login(*mechs); !st) return st;
      }
    }
    return Ok();
  }

  Status Send(const std::string& from, const std::vector<std::string>& to, const std::string& message) override {
    // Addresses are placed between angle brackets on a command line: a line break would end the
    // command early, and a bracket would end the path early.
    auto bad = [](const std::string& a) { return a.find_first_of("\r\n<>") != std::string::npos; };
    if (bad(from)) return Fail("smtp: invalid sender address");
    for (const auto& t : to) {
      if (bad(t)) return Fail("smtp: invalid recipient address");
    }
    if (auto st = expect(fmt::format("MAIL FROM:<{}>", from), 250); !st) return st;
    for (const auto& t : to) {
      // 251 means the server will forward for a user who is not local, which also counts as
      // accepted. One refused recipient ends Send before DATA, so nobody gets the message.
      if (auto st = expect(fmt::format("RCPT TO:<{}>", t), 250, 251); !st) return st;
    }
    if (auto st = expect("DATA", 354); !st) return st;
    // DotStuff ends non-empty text with CRLF, so the final dot stands on a line of its own: "hi"
    // goes out as "hi\r\n.\r\n".
    std::string body = DotStuff(message) + ".\r\n";
    if (auto st = write(body); !st) return st;
    auto r = readReply();
    if (!r) return Fail(r.error());
    if (r->code != 250) return Fail(r->Text());
    // A Conn delivers one message: after the server has accepted it, the connection is closed.
    Close();
    return Ok();
  }

  void Close() override {
    if (closed_) return;
    // Set first, so a second Close() returns at once. The answer to QUIT is read but ignored, and
    // is not waited for if the write failed.
    closed_ = true;
    if (write("QUIT\r\n")) (void)readReply();
    closeSocket();
  }

 private:
  // Runs one asynchronous step within the time limit; on expiry `cancel` runs and false is returned.
  template <typename Start, typename Cancel>
  bool run(Start start, Cancel cancel) {
    bool finished = false;
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    io_.restart();
    start([&finished] { finished = true; });
    // Returns early once no work is left, which is when the handler has run; otherwise it returns
    // at the limit.
    io_.run_for(std::chrono::nanoseconds(opt_.timeout.ns));
    if (finished) return true;
    // The handler holds references to the caller's locals, so the operation is cancelled and the
    // context run again before returning.
    cancel();
    io_.restart();
    io_.run_for(std::chrono::seconds(1));  // let the cancelled handler run before its locals go
    return false;
  }

  // Also the cancel action of every step but the lookup: closing the socket makes pending
  // operations complete with an error, so a timed-out connection cannot be used again.
  void closeSocket() {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  Status handshake() {
    boost::system::error_code ec;
    bool done = run([&](auto finish) {
      stream_.async_handshake(ssl::stream_base::client, [&, finish](boost::system::error_code e) {
        ec = e;
        finish();
      });
    }, [&] { closeSocket(); });
    if (!done) return Fail("tls: handshake: i/o timeout");
    if (ec) {
      // Tells a rejected certificate from other handshake failures, which get the general text
      // below.
      long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK) {
        return Fail(fmt::format("x509: certificate verify failed for {}: {}", opt_.host,
                                X509_verify_cert_error_string(verify)));
      }
      return Fail(fmt::format("tls: handshake: {}", ec.message()));
    }
    // Set only after success; from here write() and readReply() use the encrypted stream.
    tls_ = true;
    return Ok();
  }

  // The buffer only refers to data, which stays alive because run() blocks until the step is over.
  Status write(const std::string& data) {
    boost::system::error_code ec;
    bool done = run([&](auto finish) {
      auto cb = [&, finish](boost::system::error_code e, size_t) {
        ec = e;
        finish();
      };
      if (tls_) {
        asio::async_write(stream_, asio::buffer(data), cb);
      } else {
        asio::async_write(stream_.next_layer(), asio::buffer(data), cb);
      }
    }, [&] { closeSocket(); });
    if (!done) return Fail("write tcp: i/o timeout");
    if (ec) return Fail(fmt::format("write tcp: {}", ec.message()));
    return Ok();
  }

  // One reply: taken from what was read so far, reading more until it is complete.
  Result<Reply> readReply() {
    for (;;) {
      // Looks in buf_ before reading, since one read can bring more than one reply, or the end of
      // one and the start of the next.
      auto r = internal::TakeReply(&buf_);
      if (!r) return Fail(r.error());
      // The outer Result holds an optional; an empty one means the reply is incomplete and more
      // must be read.
      if (*r) return std::move(**r);
      boost::system::error_code ec;
      size_t n = 0;
      char chunk[4096];
      bool done = run([&](auto finish) {
        auto cb = [&, finish](boost::system::error_code e, size_t got) {
          ec = e;
          n = got;
          finish();
        };
        if (tls_) {
          stream_.async_read_some(asio::buffer(chunk), cb);
        } else {
          stream_.next_layer().async_read_some(asio::buffer(chunk), cb);
        }
      }, [&] { closeSocket(); });
      if (!done) return Fail("read tcp: i/o timeout");
      if (ec) return Fail(ec == asio::error::eof ? std::string("EOF") : fmt::format("read tcp: {}", ec.message()));
      buf_.append(chunk, n);
    }
  }

  Result<Reply> command(const std::string& line) {
    if (auto st = write(line + "\r\n"); !st) return Fail(st.error());
    return readReply();
  }

  Status expect(const std::string& line, int code, int alt = 0) {
    auto r = command(line);
    if (!r) return Fail(r.error());
    // alt 0 means that no second code is accepted.
    if (r->code != code && (alt == 0 || r->code != alt)) return Fail(r->Text());
    return Ok();
  }

  Result<Reply> hello() {
    auto r = command("EHLO " + opt_.hello);
    if (!r) return r;
    if (r->code != 250) return Fail(r->Text());
    return r;
  }

  static bool offers(const Reply& r, std::string_view ext) { return internal::Offered(r, ext).has_value(); }
  static bool hasMech(const std::string& mechs, std::string_view m) { return internal::HasMechanism(mechs, m); }

  // Never traced: the exchange carries the credentials.
  Status login(const std::string& mechs) {
    if (hasMech(mechs, "CRAM-MD5")) {
      auto r = command("AUTH CRAM-MD5");
      if (!r) return Fail(r.error());
      if (r->code != 334) return Fail(r->Text());
      // The challenge arrives as base64 text of the 334 reply and must be decoded first, because
      // the HMAC is taken over the raw bytes.
      std::string challenge = internal::DecodeBase64(r->lines.empty() ? "" : r->lines[0]);
      return finishAuth(Base64(CramMD5(opt_.username, opt_.password, challenge)));
    }
    // LOGIN takes two rounds: the server answers 334 to the command and again to the user name,
    // then expects the password.
    if (hasMech(mechs, "LOGIN") && !hasMech(mechs, "PLAIN")) {
      auto r = command("AUTH LOGIN");
      if (!r) return Fail(r.error());
      if (r->code != 334) return Fail(r->Text());
      r = command(Base64(opt_.username));
      if (!r) return Fail(r.error());
      if (r->code != 334) return Fail(r->Text());
      return finishAuth(Base64(opt_.password));
    }
    std::string plain;
    // PLAIN is an empty identity, NUL, user, NUL, password. User "u" with password "p" gives
    // "AHUAcA==". The NULs are appended as single chars, since a "\0" literal would add nothing.
    plain += '\0';
    plain += opt_.username;
    plain += '\0';
    plain += opt_.password;
    auto r = command("AUTH PLAIN " + Base64(plain));
    if (!r) return Fail(r.error());
    if (r->code != 235) return Fail(r->Text());
    return Ok();
  }

  Status finishAuth(const std::string& answer) {
    auto r = command(answer);
    if (!r) return Fail(r.error());
    if (r->code != 235) return Fail(r->Text());
    return Ok();
  }

  Options opt_;
  // io_ and ctx_ stay declared before stream_, which is built from both and must be destroyed
  // before them.
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  std::string buf_;
  bool tls_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Options& options) {
  auto c = std::make_unique<ConnImpl>(options);
  // On failure the unique_ptr destroys the ConnImpl, which closes the socket.
  if (auto st = c->Dial(); !st) return Fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace vaxo::platform::smtp
