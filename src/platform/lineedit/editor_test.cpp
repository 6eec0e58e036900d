#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <termios.h>

#include <gtest/gtest.h>

#include "platform/lineedit/lineedit.h"
#include "platform/testing/eventually.h"

namespace vaxo::platform::lineedit {
namespace {

// A file holding `content`, opened for reading.
int InputFile(const std::string& content) {
  char path[] = "/tmp/lineedit-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::unique_ptr<Editor> OpenOn(int in_fd, int out_fd) {
  auto ed = Editor::Open({.name = "test", .in_fd = in_fd, .out_fd = out_fd});
  EXPECT_TRUE(ed) << ed.error().Text();
  return ed ? std::move(*ed) : nullptr;
}

TEST(EditorTest, PlainInputIsReadLineByLine) {
  int in = InputFile("first\nsecond\r\n\nyes please\r\nlast");
  int out = ::open("/dev/null", O_WRONLY);
  auto ed = OpenOn(in, out);
  ASSERT_NE(ed, nullptr);
  EXPECT_FALSE(ed->Editing());
  EXPECT_FALSE(ed->Colors());

  auto line = [&] {
    auto r = ed->ReadLine({"p » ", "33;1"});
    EXPECT_TRUE(r);
    return r ? *r : ReadResult{};
  };
  EXPECT_EQ(line().text, "first");
  EXPECT_EQ(line().text, "second");
  ReadResult empty = line();
  EXPECT_EQ(empty.kind, ReadKind::Line);
  EXPECT_EQ(empty.text, "");
  // Answers keep a carriage return; the caller decides what to cut.
  EXPECT_EQ(ed->ReadAnswer().value_or("?"), "yes please\r");
  // A last answer without a line end is an end of input, as is nothing at all.
  EXPECT_EQ(ed->ReadPassword().error().Text(), "EOF");
  EXPECT_EQ(line().kind, ReadKind::End);
  ::close(in);
  ::close(out);
}

TEST(EditorTest, OverlongLineIsSkippedWhole) {
  int in = InputFile(std::string(kMaxLineBytes + 10, 'x') + "\nnext\n" + std::string(kMaxLineBytes + 1, 'y'));
  int out = ::open("/dev/null", O_WRONLY);
  auto ed = OpenOn(in, out);
  ASSERT_NE(ed, nullptr);
  auto r = ed->ReadLine({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kLineTooLong));
  EXPECT_EQ(ed->ReadLine({}).value().text, "next");
  EXPECT_FALSE(ed->ReadLine({}));  // over the limit without a line end
  EXPECT_EQ(ed->ReadLine({}).value().kind, ReadKind::End);
  ::close(in);
  ::close(out);
}

// A pseudo-terminal: the editor works on the slave side, the test types on the master side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }

  void Type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // What the terminal showed since the last call, up to and including `want` (read until it appears or
  // five seconds pass; then everything read).
  std::string ShownUntil(std::string_view want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shown_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) shown_.append(buf, static_cast<size_t>(n));
    }
    size_t at = shown_.find(want);
    size_t end = at == std::string::npos ? shown_.size() : at + want.size();
    std::string out = shown_.substr(0, end);
    shown_.erase(0, end);
    return out;
  }

  // Waits until the terminal's local mode loses `flag` (ECHO: a password read has begun; ISIG: the editor
  // has the terminal in its raw mode, where Ctrl-C is a key rather than the line discipline's interrupt).
  bool LocalFlagOff(tcflag_t flag) {
    return testing::Eventually([&] {
      termios t;
      return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & flag) == 0;
    });
  }

  int master_ = -1;
  int slave_ = -1;
  std::string shown_;
};

TEST_F(PtyTest, PasswordIsNotEchoed) {
  auto ed = OpenOn(slave_, slave_);
  ASSERT_NE(ed, nullptr);
  ASSERT_TRUE(ed->Editing());
  auto pw = std::async(std::launch::async, [&] { return ed->ReadPassword(); });
  ASSERT_TRUE(LocalFlagOff(ECHO));
  Type("s3cret pw\n");
  ASSERT_EQ(pw.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pw.get().value_or("?"), "s3cret pw");
  // The next typed line is echoed again: the terminal got its settings back.
  auto answer = std::async(std::launch::async, [&] { return ed->ReadAnswer(); });
  Type("visible\n");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get().value_or("?"), "visible");
  std::string shown = ShownUntil("visible");
  EXPECT_NE(shown.find("visible"), std::string::npos);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

TEST_F(PtyTest, PromptColourAndInterruptKey) {
  auto ed = OpenOn(slave_, slave_);
  ASSERT_NE(ed, nullptr);
  EXPECT_TRUE(ed->Colors());
  auto first = std::async(std::launch::async, [&] { return ed->ReadLine({"vaxo » ", "33;1"}); });
  std::string prompt = ShownUntil("vaxo »\033[0m ");
  EXPECT_NE(prompt.find("\033[33;1mvaxo »\033[0m "), std::string::npos) << prompt;
  // The prompt can show before the editor's terminal mode is set: a Ctrl-C or Ctrl-D typed then would be
  // taken by the line discipline, so every key below waits for the mode.
  ASSERT_TRUE(LocalFlagOff(ISIG));
  Type("half typed\x03");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get().value().kind, ReadKind::Interrupt);

  auto second = std::async(std::launch::async, [&] { return ed->ReadLine({"vaxo » ", "33;1"}); });
  ShownUntil("vaxo »\033[0m ");
  ASSERT_TRUE(LocalFlagOff(ISIG));
  Type("version\r");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ReadResult r = second.get().value();
  EXPECT_EQ(r.kind, ReadKind::Line);
  EXPECT_EQ(r.text, "version");

  auto third = std::async(std::launch::async, [&] { return ed->ReadLine({"plain> ", ""}); });
  ShownUntil("plain> ");
  ASSERT_TRUE(LocalFlagOff(ISIG));
  Type("\x04");  // Ctrl-D on an empty line
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(third.get().value().kind, ReadKind::End);
}

}  // namespace
}  // namespace vaxo::platform::lineedit
