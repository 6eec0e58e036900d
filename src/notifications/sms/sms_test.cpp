/*
 * Checks the SMS clients through their public interface, with a scripted local service in place of
 * Twilio and a temporary folder for the test client's files. The fixture sets the process-wide
 * folder, pause, online flag and settings before each test and restores the address and flag
 * afterwards. Tests that need the service start it, point SetAPIURL at its port and then read its
 * request log to see what was really sent.
 */
#include "notifications/sms/sms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "notifications/config/config.h"
#include "platform/net/test_netns.h"
#include "platform/smtp/test_server.h"
#include "platform/testing/tempdir.h"

namespace vaxo::notifications::sms {
namespace {

namespace fs = std::filesystem;
using platform::base::Duration;

// The fake SMS service: testdata/fake_twilio.py, started like the test mail server.
class FakeTwilio {
 public:
  // log_ is declared before srv_, so the path is ready when the arguments are built and outlives
  // the running script.
  FakeTwilio(const std::string& dir, std::vector<std::string> extra) : log_(dir + "/requests.log") {
    std::vector<std::string> args = {"--sid", "AC1", "--token", "tok", "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    srv_ = std::make_unique<Runner>("testdata/fake_twilio.py", args);
  }
  int Port() const { return srv_->port; }
  // Reads the log afresh on each call, one entry per line. A log that doesn't exist yet gives an
  // empty list.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

 private:
  // The mail server's runner takes any script that prints its port first; --outdir is ignored here.
  struct Runner : platform::smtp::testing::Server {
    Runner(const std::string& script, std::vector<std::string> args)
        : Server(script, std::move(args), fs::temp_directory_path().string()) {}
  };
  std::string log_;
  std::unique_ptr<Runner> srv_;
};

class SMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppDir(dir_);
    // Keeps the retry tests quick: each failed attempt would otherwise wait the default three
    // seconds.
    SetRetryPause(Duration::Milliseconds(1));
    SetOnline(true);
    config::NotificationConfig c = config::DefaultRecord();
    // The SID and token match those FakeTwilio is started with; changing one side alone would
    // break the authentication check.
    c.SMSCfg = {.Provider = "twilio", .AccountSID = "AC1", .AuthToken = "tok", .SenderPhone = "+15550000", .FiredStateTimeout = 600};
    c.MaxRetries = 2;
    config::SetCurrent(c);
  }
  // Address and flag outlive the fixture, so a test that left them changed would affect the next
  // one.
  void TearDown() override {
    SetAPIURL("");
    SetOnline(true);
  }
  // tmp_ must stay declared before dir_, which is initialised from it.
  platform::testing::TempDir tmp_{"nsms"};
  std::string dir_ = tmp_.Path();
};

TEST_F(SMSTest, OneRefusedRecipientIsNamedOthersAreSent) {
  FakeTwilio srv(dir_, {"--refuse", "+15550002"});
  ASSERT_GT(srv.Port(), 0);
  SetAPIURL("http://127.0.0.1:" + std::to_string(srv.Port()));
  auto c = Init("twilio", {"+15550001", "+15550002", "+15550003"}, "level high", "subject");
  ASSERT_TRUE(c);
  std::vector<std::string> failed;
  auto st = c->Send(&failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Failed sending sms to [+15550002]");
  EXPECT_EQ(failed, std::vector<std::string>{"+15550002"});
  auto reqs = srv.Requests();
  // Three requests for three recipients: the refused one is not repeated although MaxRetries is 2,
  // and the third is still tried after it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].find("\"auth\": true"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("\"path\": \"/2010-04-01/Accounts/AC1/Messages.json\""), std::string::npos);
  for (const char* field : {"\"From\": \"+15550000\"", "\"To\": \"+15550001\"", "\"Body\": \"level high\""}) {
    EXPECT_NE(reqs[0].find(field), std::string::npos) << reqs[0];
  }
}

// Offline: every send fails at once; the alive check against the answering service brings it back.
TEST_F(SMSTest, OfflineFailsAtOnceUntilAliveCheck) {
  FakeTwilio srv(dir_, {});
  ASSERT_GT(srv.Port(), 0);
  SetAPIURL("http://127.0.0.1:" + std::to_string(srv.Port()));
  SetOnline(false);
  auto c = Init("twilio", {"+15550001"}, "x", "s");
  std::vector<std::string> failed;
  auto st = c->Send(&failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such host");
  // The empty log shows that the offline send stopped before any request, not that the service
  // turned it down.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(c->Alive());
  EXPECT_TRUE(Online());
  // The same client now sends, because Send reads the shared flag on each call.
  EXPECT_TRUE(c->Send(&failed));
}

// A failed lookup is tried maxRetries + 1 times for the first recipient; the others are not tried.
TEST_F(SMSTest, LookupFailureTriedNPlusOneTimes) {
  VAXO_IN_TEST_NETNS();
  // The .invalid top-level domain is reserved and never resolves, which gives a dependable lookup
  // failure.
  SetAPIURL("http://sms.vaxo-test.invalid");
  auto c = Init("twilio", {"+15550001", "+15550002"}, "x", "s");
  // The counter runs for the whole process, so only the difference counts.
  const uint64_t before = Attempts();
  std::vector<std::string> failed;
  auto st = c->Send(&failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such host");
  EXPECT_EQ(failed, std::vector<std::string>{"+15550001"});
  // MaxRetries of 2 plus the first try makes 3; had the second recipient been tried as well, it
  // would be 6.
  EXPECT_EQ(Attempts() - before, 3u);
}

TEST_F(SMSTest, TestClientWritesOneBlockPerRecipient) {
  auto c = Init("testtwilio", {"+15550001", "+15550002"}, "E disk full", "Trellivox Notification: 'ERROR' triggered");
  ASSERT_TRUE(c);
  std::vector<std::string> failed;
  ASSERT_TRUE(c->Send(&failed));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "NotifyLogs")) files.push_back(e.path());
  // Both recipients share one file, since it is opened once per client and not once per message.
  ASSERT_EQ(files.size(), 1u);
  // The file name begins with the trigger name that stands in quotes in the subject.
  EXPECT_TRUE(files[0].filename().string().starts_with("ERROR"));
  EXPECT_EQ(files[0].extension(), ".txt");
  std::ifstream f(files[0]);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(),
            "Sender : +15550000, Number : +15550001\nE disk full\n\nSender : +15550000, Number : +15550002\nE disk full\n\n");
  EXPECT_FALSE(Init("Twilio", {"+1"}, "x", "s"));  // compared exactly
}

}  // namespace
}  // namespace vaxo::notifications::sms
