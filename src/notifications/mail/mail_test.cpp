/*
 * Runs both mail clients against a local SMTP server script and against a port where nothing
 * listens. The fixture supplies a temporary folder, certificates and settings, and resets the
 * process-wide online flag around each test. Each test calls Configure before Init, because a
 * client copies the settings when it is made.
 */
#include "notifications/mail/mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "notifications/config/config.h"
#include "platform/smtp/test_server.h"
#include "platform/testing/tempdir.h"

namespace vaxo::notifications::mail {
namespace {

namespace fs = std::filesystem;
using platform::base::Duration;
namespace smtptest = platform::smtp::testing;

constexpr const char* kScript = "../../platform/smtp/testdata/smtpd.py";

class MailTest : public ::testing::Test {
 protected:
  // The certificates come first because SSL_CERT_FILE, which OpenSSL reads for its default
  // authorities, must name the CA that signed the server's certificate. The 1 ms pause replaces 3
  // s after each failed attempt.
  void SetUp() override {
    certs_ = std::make_unique<smtptest::Certs>(dir_);
    ASSERT_TRUE(certs_->ok);
    ::setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
    SetAppDir(dir_);
    SetRetryPause(Duration::Milliseconds(1));
    SetOnline(true);
  }
  // The flag outlives the fixture, and AttemptLimitsAndOfflineFlag ends with it offline, which
  // would fail later SMTP sends in the same process.
  void TearDown() override {
    SetOnline(true);
  }
  void Configure(int port, int8_t retries, std::string password = "pw") {
    config::NotificationConfig c = config::DefaultRecord();
    c.EmailCfg = {.Protocol = "smtp", .ServerAddress = "localhost", .ServerPort = port, .SenderMail = "vaxo@example.org",
                  .SenderPassword = std::move(password), .FiredStateTimeout = 300};
    c.MaxRetries = retries;
    config::SetCurrent(c);
  }
  // Must stay above dir_, which is initialised from it; members are built in the order of
  // declaration.
  platform::testing::TempDir tmp_{"nmail"};
  std::string dir_ = tmp_.Path();
  std::unique_ptr<smtptest::Certs> certs_;
};

TEST_F(MailTest, SMTPClientSendsOverSTARTTLSWithLogin) {
  smtptest::Server srv(kScript, {"--tls", "starttls", "--cert", certs_->good_cert, "--key", certs_->good_key, "--user",
                                 "vaxo@example.org", "--password", "pw"},
                       dir_ + "/out");
  ASSERT_GT(srv.port, 0);
  Configure(srv.port, 2);
  auto c = Init("smtp", {"ops@example.org"}, "<p>E disk full</p>", "Trellivox VAXO Notification: 'ERROR' triggered",
                {{"a,b\n", "text/csv", "r.csv"}});
  ASSERT_TRUE(c);
  auto st = c->Send();
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<std::string> meta;
  auto msgs = srv.Messages(&meta);
  ASSERT_EQ(msgs.size(), 1u);
  // Compares the script's metadata as text, so the order of the two keys and the spacing count. It
  // shows that the login took place and that the connection was encrypted.
  EXPECT_NE(meta[0].find("\"tls\": true, \"auth\": true"), std::string::npos) << meta[0];
  EXPECT_NE(msgs[0].find("Content-Type: text/csv; charset=UTF-8"), std::string::npos);
}

TEST_F(MailTest, AttemptLimitsAndOfflineFlag) {
  Configure(1, 0);  // no attempt allowed
  auto st = Init("smtp", {"a@x"}, "x", "s", {})->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Mail server down");

  Configure(1, 2);  // nothing listens on port 1: the last attempt's error
  st = Init("smtp", {"a@x"}, "x", "s", {})->Send();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("dial tcp localhost:1"), std::string::npos) << st.error().Text();

  // The settings still name port 1, which has just given a dial error. Getting "no such host"
  // instead shows that the flag is checked before any connection is tried.
  SetOnline(false);
  st = Init("smtp", {"a@x"}, "x", "s", {})->Send();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such host");
  EXPECT_FALSE(Init("SMTP", {"a@x"}, "x", "s", {}));  // compared exactly
}

TEST_F(MailTest, TestClientWritesTheMailFile) {
  smtptest::Server srv(kScript, {}, dir_ + "/out");
  ASSERT_GT(srv.port, 0);
  Configure(srv.port, 1, "");
  auto c = Init("testsmtp", {"a@x"}, "<p>hello</p>", "Trellivox VAXO Notification: 'Tank level' triggered", {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send());
  // Exactly one file is expected, so this must run before the second client below is made, whose
  // constructor opens a file of its own.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "NotifyLogs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // The name starts with the quoted part of the subject, its space turned into an underscore.
  EXPECT_TRUE(files[0].filename().string().starts_with("Tank_level20"));
  EXPECT_EQ(files[0].extension(), ".html");
  std::ifstream f(files[0]);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "<p>hello</p>");
  EXPECT_TRUE(srv.Messages().empty());  // the test client only connects

  // Here the test client replaces the dial error with its fixed text, while SMTPClient passes the
  // same error on, as the test above shows.
  Configure(1, 1);
  auto down = Init("testsmtp", {"a@x"}, "x", "Trellivox VAXO Notification: 'Other' triggered", {})->Send();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "Mail server down");
}

}  // namespace
}  // namespace vaxo::notifications::mail
