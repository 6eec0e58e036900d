// The logging facility with every destination in place, as the start sequence brings it up.

#include "rlog/setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msg/msg.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/config/config.h"
#include "rlog/notify/notify.h"
#include "rlog/rlog.h"
#include "rlog/tracelog/tracelog.h"
#include "rlog/westore/westore.h"

namespace vaxo::rlog::setup {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
using platform::base::Status;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a diagnostics file the way its owner does: the key from the key file, then record by record
// (4-byte little-endian length, 12-byte nonce, ciphertext, 16-byte tag). Nothing when any record fails.
std::optional<std::vector<std::string>> Decrypt(const std::string& file, const std::string& keyFile) {
  std::string hex = ReadFile(keyFile);
  if (hex.size() < 64) return std::nullopt;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  std::string data = ReadFile(file);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < data.size();) {
    if (data.size() - pos < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i])) << (8 * i);
    pos += 4;
    if (n < 28 || data.size() - pos < n) return std::nullopt;
    auto* rec = reinterpret_cast<unsigned char*>(data.data() + pos);
    std::string line(n - 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, rec) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(line.data()), &len, rec + 12,
                                static_cast<int>(line.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, rec + n - 16) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(line.data()) + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    lines.push_back(std::move(line));
    pos += n;
  }
  return lines;
}

using platform::testing::Eventually;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebug(false);
    tracelog::SetOptions({.settle = {}});
    db_ = kvdb::DB::Open(app_ + "/trvaxo.dat").value();
  }
  void TearDown() override {
    notify::StopReports();
    notify::SetCommandQueue(nullptr);
    for (auto* set : {&SetTraceRecordWriter, &SetEventStoreWriter, &SetNotificationWriter, &SetErrorLogWriter}) {
      set(nullptr);
    }
    (void)tracelog::deleteTraceLog();
    westore::Close();
    (void)db_->Close();
    SetDebug(false);
    SetDebugLevel(7);
  }
  Status Start() { return Initialize(db_->From("rlog").value(), {.app_dir = app_}); }

  platform::testing::TempDir tmp_{"rlogsetup"};
  std::string app_ = tmp_.Path();
  std::shared_ptr<kvdb::DB> db_;
};

TEST_F(SetupTest, TraceLinesDecryptRecordByRecordWithTheConfiguredKey) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(config::Current()->RlogFilePath, app_);
  ASSERT_TRUE(tracelog::EnableDebugging(3));
  Trace(2, "setup.test", "below the level");
  Trace(3, "setup.test", "hello {}", 42);
  Trace(7, "setup.test", "second");

  auto all = Decrypt(app_ + "/trace/diagnostics.log", app_ + "/trace.key");
  ASSERT_TRUE(all);
  std::vector<std::string> mine;  // other parts of the facility trace too
  for (const auto& l : *all) {
    if (l.find(" : setup.test : ") != std::string::npos) mine.push_back(l);
  }
  auto* lines = &mine;
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_TRUE(RE2::FullMatch((*lines)[0],
                             R"(Trace:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d setup_test\.cpp:\d+: Vaxo : setup\.test : )"
                             R"(Trace\(3\) : hello 42\n)"))
      << (*lines)[0];
  EXPECT_THAT((*lines)[1], ::testing::EndsWith(": Vaxo : setup.test : Trace(7) : second\n"));
  EXPECT_THAT(ReadFile(app_ + "/trace/diagnostics.log"), Not(HasSubstr("hello")));
}

// Every destination gets its share: the event store the lines, the JSON error log (while debugging) the
// warnings and errors, the notification block its command; the error-log page shows them escaped.
TEST_F(SetupTest, EveryDestinationIsWired) {
  ASSERT_TRUE(Start());
  config::RlogConfig rec = *config::Current();
  rec.NotifyEmailOnErr = true;
  ASSERT_TRUE(config::UpdateRlogConfig(rec));
  auto queue = std::make_shared<notify::CommandQueue>(1);
  notify::SetCommandQueue(queue);
  ASSERT_TRUE(tracelog::EnableDebugging(7));

  Info("setup.test", "started");
  Error("setup.test", "bad <b>input</b>");

  auto list = westore::HandleListWeStore("", "").body;
  EXPECT_THAT(list, HasSubstr("\"message\":\"Started\\n\""));
  EXPECT_THAT(list, HasSubstr("\"message\":\"Bad \\u003cb\\u003einput\\u003c/b\\u003e\\n\""));
  EXPECT_THAT(ReadFile(app_ + "/trace/trvaxo.log"), HasSubstr("\"level\":\"Error\""));
  auto page = westore::HandleErrorLogs().body;
  EXPECT_THAT(page, HasSubstr("Bad &lt;b&gt;input&lt;/b&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<b>input")));
  auto cmd = queue->TryReceive();
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)->GetCtxString("Content", ""), "Error:Bad <b>input</b>\n");
  msg::PutMsg(std::move(*cmd));

  auto reports = notify::CurrentReports();
  ASSERT_TRUE(reports.failures->Send(std::string("mail server refused")));
  EXPECT_TRUE(Eventually([] {
    return westore::HandleListWeStore("", "").body.find("mail server refused") != std::string::npos;
  }));
}

int ThreadsNamed(std::string_view name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

// The stop leaves no thread of logging behind: the report queues are closed and their task has ended,
// the trace writers are closed. An in-process restart brings everything up again: the
// error-event file keeps its events and the trace key stays the same.
TEST_F(SetupTest, CloseEndsTheTasksAndARestartKeepsFileEventsAndTheKey) {
  ASSERT_TRUE(Start());
  Error("setup.test", "before restart");
  std::string key = ReadFile(app_ + "/trace.key");
  auto oldReports = notify::CurrentReports();
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("rlog-notify") == 1; }));  // named once it runs

  Close();  // what the stop sequence does
  EXPECT_FALSE(oldReports.email->Send(true));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("rlog-notify") == 0 && ThreadsNamed("logfile-mill") == 0; }));

  ASSERT_TRUE(Start());
  EXPECT_THAT(westore::HandleListWeStore("", "").body, HasSubstr("Before restart"));
  EXPECT_EQ(ReadFile(app_ + "/trace.key"), key);
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("rlog-notify") == 1; }));
}

TEST_F(SetupTest, UnopenableEventFileFailsTheStart) {
  fs::create_directory(app_ + "/excache.dat");
  auto st = Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("Log DB Init failedError in opening log database: "));
}

// A trace folder that cannot be made is logged once, and logging goes on without it.
TEST_F(SetupTest, TraceFolderFailureIsLoggedAndLoggingGoesOn) {
  std::ofstream(app_ + "/trace") << "a file where the folder should be";
  ASSERT_TRUE(Start());
  auto list = westore::HandleListWeStore("", "").body;
  EXPECT_THAT(list, HasSubstr("Error initializing trace log: Error in creating directory for trace logs"));
}

}  // namespace
}  // namespace vaxo::rlog::setup
