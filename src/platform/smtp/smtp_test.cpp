/*
 * Tests the client against a scripted server, a silent socket and plain strings. The SMTPTest
 * cases share a temporary directory and a set of certificates made once for the suite; the
 * delivery cases go through DialAndSend and then compare what the server recorded. The refusal,
 * certificate, timeout and lookup cases expect Dial itself to fail and look for a part of the
 * error text. The last two tests need no network and check message building and reply parsing
 * directly.
 */
#include "platform/smtp/smtp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/net/test_netns.h"
#include "platform/smtp/reply.h"
#include "platform/smtp/test_server.h"
#include "platform/testing/tempdir.h"

namespace vaxo::platform::smtp {
namespace {

namespace fs = std::filesystem;
using testing::Certs;
using testing::Server;

constexpr const char* kScript = "testdata/smtpd.py";

class SMTPTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The CA variable has to be in place before any Dial,
  // which loads OpenSSL's default paths for each connection.
  static void SetUpTestSuite() {
    tmp_ = new platform::testing::TempDir("smtp");
    dir_ = tmp_->Path();
    certs_ = new Certs(dir_);
    // The client trusts the test CA through OpenSSL's default paths.
    ::setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the certificates were made in the directory that tmp_ owns.
    delete certs_;
    delete tmp_;
  }
  // A fatal failure in SetUp skips the test body, so missing certificates show up here and not as
  // puzzling TLS errors.
  void SetUp() override { ASSERT_TRUE(certs_->ok) << "openssl could not make the test certificates"; }

  std::string Out(const std::string& name) { return dir_ + "/" + name; }


 public:
  // Public because DialAndSend, a free function, calls it. The HTML's line with a leading dot
  // travels as base64, so it does not exercise dot-stuffing; that is checked on plain strings
  // further down.
  static Message Mail() {
    return Message{.From = "vaxo@example.org", .To = {"ops@example.org"}, .Subject = "Trellivox VAXO Notification: 'ERROR' triggered",
                   .HTML = "<p>hello</p>\n.just a dot line\n", .Attachments = {}};
  }

  static platform::testing::TempDir* tmp_;
  static std::string dir_;
  static Certs* certs_;
 protected:
};
platform::testing::TempDir* SMTPTest::tmp_ = nullptr;
std::string SMTPTest::dir_;
Certs* SMTPTest::certs_ = nullptr;

// Joins the three steps into one Status, so a test sees the first error whichever step made it.
// The connection is gone when this returns.
Status DialAndSend(const Options& o) {
  auto c = Dial(o);
  if (!c) return base::Fail(c.error());
  auto text = BuildMessage(SMTPTest::Mail());
  if (!text) return base::Fail(text.error());
  return (*c)->Send("vaxo@example.org", {"ops@example.org"}, *text);
}

// server and implicit set up the two sides; tls and mech are what the server is expected to
// record.
struct Case {
  std::string name;
  std::vector<std::string> server;  // extra arguments of smtpd.py
  bool implicit = false;
  bool tls = false;
  std::string mech;  // the AUTH mechanism the server saw
};

// Plain, STARTTLS and implicit TLS (on any port, not only 465), each AUTH mechanism in the client's order.
TEST_F(SMTPTest, DeliversOverEachTransportAndLogin) {
  // The password holds a blank and a colon, so a login succeeds only if every character arrives
  // unchanged.
  const std::vector<std::string> login = {"--user", "vaxo@example.org", "--password", "pa ss:w0rd"};
  // Takes the first list by value, so the shared starttls and implicit lists are not altered from
  // case to case.
  auto with = [&](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> starttls = {"--tls", "starttls", "--cert", certs_->good_cert, "--key", certs_->good_key};
  const std::vector<std::string> implicit = {"--tls", "implicit", "--cert", certs_->good_cert, "--key", certs_->good_key};
  std::vector<Case> cases = {
      {"plain, no login", {}, false, false, ""},
      {"STARTTLS, CRAM-MD5 preferred", with(starttls, login), false, true, "CRAM-MD5"},
      {"STARTTLS, LOGIN when PLAIN is not offered", with(with(starttls, login), {"--mechs", "LOGIN"}), false, true, "LOGIN"},
      {"STARTTLS, PLAIN over LOGIN", with(with(starttls, login), {"--mechs", "LOGIN,PLAIN"}), false, true, "PLAIN"},
      {"implicit TLS, PLAIN", with(with(implicit, login), {"--mechs", "PLAIN"}), true, true, "PLAIN"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own output name, "case1" to "case5", so the count of one message below
    // is not disturbed by earlier cases.
    const std::string out = Out("case" + std::to_string(++n));
    Server srv(kScript, c.server, out);
    ASSERT_GT(srv.port, 0);
    // A case without a mechanism passes an empty user name, which makes Dial skip the login
    // although a password is set.
    auto st = DialAndSend({.host = "localhost", .port = srv.port, .implicit_tls = c.implicit, .hello = "board.test",
                           .username = c.mech.empty() ? "" : "vaxo@example.org", .password = "pa ss:w0rd"});
    ASSERT_TRUE(st) << st.error().Text();
    // Waits for the server to record the message before the results are read.
    ASSERT_TRUE(srv.WaitMessages(1));
    std::vector<std::string> meta;
    auto msgs = srv.Messages(&meta);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(meta[0].find(std::string("\"tls\": ") + (c.tls ? "true" : "false")), std::string::npos) << meta[0];
    // For the case without login this looks for an empty mechanism, which proves that no AUTH took
    // place.
    EXPECT_NE(meta[0].find("\"mechanism\": \"" + c.mech + "\""), std::string::npos) << meta[0];
    EXPECT_NE(msgs[0].find("Subject: Trellivox VAXO Notification: 'ERROR' triggered"), std::string::npos);
  }
}

TEST_F(SMTPTest, RefusedLoginCarriesTheServersWords) {
  Server srv(kScript, {"--tls", "starttls", "--cert", certs_->good_cert, "--key", certs_->good_key, "--user", "u", "--password", "right"},
             Out("refused"));
  ASSERT_GT(srv.port, 0);
  // Login is part of Dial, so the refusal appears here and no Send is needed.
  auto c = Dial({.host = "localhost", .port = srv.port, .username = "u", .password = "wrong"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("Username and Password not accepted"), std::string::npos) << c.error().Text();
}

TEST_F(SMTPTest, CertificateForAnotherNameFails) {
  for (const std::string mode : {"starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    // The certificate is issued for another name, so the handshake must fail both directly after
    // connecting and after STARTTLS.
    Server srv(kScript, {"--tls", mode, "--cert", certs_->wrong_cert, "--key", certs_->wrong_key}, Out("wrong-" + mode));
    ASSERT_GT(srv.port, 0);
    auto c = Dial({.host = "localhost", .port = srv.port, .implicit_tls = mode == "implicit"});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text().find("certificate"), std::string::npos) << c.error().Text();
    // Dial fails before any MAIL command, so the server must not have recorded a message.
    EXPECT_TRUE(srv.Messages().empty());
  }
}

// A server that accepts the connection and never answers cannot hold the client past its limit.
TEST_F(SMTPTest, SilentServerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one; getsockname reads it back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept() is not called: the kernel completes the TCP connection from the backlog. Connecting
  // therefore succeeds, and the limit expires while waiting for the greeting.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // A short limit keeps the test quick; the default would wait ten seconds.
  auto c = Dial({.host = "127.0.0.1", .port = ntohs(a.sin_port), .timeout = base::Duration::Milliseconds(300)});
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("i/o timeout"), std::string::npos) << c.error().Text();
}

TEST_F(SMTPTest, UnknownHost) {
  VAXO_IN_TEST_NETNS();  // no route to any name server: the lookup fails without leaving the machine
  // The .invalid domain is reserved and never resolves. Without a name server the resolver may
  // report a temporary failure, which Dial words as "no such host" too.
  auto c = Dial({.host = "mail.vaxo-test.invalid", .port = 25});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("no such host"), std::string::npos) << c.error().Text();
}

TEST(SMTPMessage, HeadersAttachmentsAndDotStuffing) {
  // The subject tries to smuggle in a second header, and the two attachments take the two branches
  // for part headers.
  Message m{.From = "a@x", .To = {"b@x", "c@x"}, .Subject = "line one\r\nBcc: evil@x", .HTML = "<p>x</p>",
            .Attachments = {{"a,b\n1,2\n", "text/csv", "r.csv"}, {"<html></html>", "text/html", "r.html"}}};
  auto text = BuildMessage(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("To: b@x, c@x\r\n"), std::string::npos);
  EXPECT_NE(text->find("Subject: line one Bcc: evil@x\r\n"), std::string::npos);  // folded: no second header
  EXPECT_EQ(text->find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(text->find("Content-Type: text/csv; charset=UTF-8\r\nContent-Disposition: attachment; filename=\"r.csv\""),
            std::string::npos);
  EXPECT_NE(text->find("Content-Type: text/html; charset=UTF-8; name=r.html\r\nContent-Disposition: attachment; "
                       "filename=r.html\r\nX-Content-Type-Options: nosniff"),
            std::string::npos);
  // 8 bytes encode to 12 characters, which fit on one line, so the encoded text can be searched
  // for in one piece.
  EXPECT_NE(text->find(Base64("a,b\n1,2\n")), std::string::npos);

  m.To = {"b@x\r\nRCPT TO:<d@x>"};
  EXPECT_FALSE(BuildMessage(m));

  // Covers a single and a double leading dot, a dot that is not leading, a line of only a dot
  // ended by CRLF, and a last line without an end.
  EXPECT_EQ(DotStuff(".a\n..b\nc.\n.\r\nd"), "..a\r\n...b\r\nc.\r\n..\r\nd\r\n");
  EXPECT_EQ(Base64("pa"), "cGE=");
  // RFC 2195's example.
  EXPECT_EQ(CramMD5("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST(SMTPReply, TakesWholeRepliesOnly) {
  // One whole reply followed by the start of another that lacks only its final LF.
  std::string buf = "250-vaxo.test\r\n250-AUTH CRAM-MD5 login\r\n250 STARTTLS\r\n354 go on\r";
  auto r = internal::TakeReply(&buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->code, 250);
  // The parameters come back in upper case, although the server wrote "login".
  EXPECT_EQ(internal::Offered(**r, "AUTH"), std::optional<std::string>("CRAM-MD5 LOGIN"));
  EXPECT_TRUE(internal::Offered(**r, "STARTTLS"));
  EXPECT_FALSE(internal::Offered(**r, "SIZE"));
  // Only the first reply was removed; the partial one stays for the next call.
  EXPECT_EQ(buf, "354 go on\r");
  r = internal::TakeReply(&buf);  // incomplete: nothing taken
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  buf += "\n";
  EXPECT_EQ((*internal::TakeReply(&buf))->Text(), "354 go on");

  // A line under three characters, one without digits, and a reply whose code changes between
  // lines.
  for (std::string bad : {"25\r\n", "abc ok\r\n", "250-a\r\n550 b\r\n"}) {
    EXPECT_FALSE(internal::TakeReply(&bad)) << bad;
  }
  // No line end at all and 10 bytes over the limit, so this must be an error and not "incomplete".
  std::string endless(internal::kMaxReplyBytes + 10, 'x');
  EXPECT_FALSE(internal::TakeReply(&endless));
  // Eight characters give six bytes; the final '+' (62) supplies the low bits of '>'.
  EXPECT_EQ(internal::DecodeBase64("PDE4OTY+"), "<1896>");
}

}  // namespace
}  // namespace vaxo::platform::smtp
