// The stdin reader and the stdout writer on pipes.
#include <gtest/gtest.h>

#include <filesystem>

#include "vaxolink/connection.h"
#include "vaxolink/test_support.h"

namespace vaxolink {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pipe;

struct Reader {
  Pipe in, out;
  ConnectionManager cm{Config{"http://127.0.0.1:1/mcp", 1s, 1s, 100, 1s}, StdioFds{in.readFd(), out.writeFd()}};
  std::atomic<int> hooks{0};
  std::thread task;
  Reader() {
    cm.SetFatalErrorHook([this] { ++hooks; });
    task = std::thread([this] { cm.ReadFromStdin(); });
  }
  ~Reader() {
    in.CloseWrite();
    Join();
  }
  void Join() {
    if (task.joinable()) task.join();
  }
  std::optional<std::string> Next() { return cm.stdinChan().Recv(cm.context()); }
};

TEST(StdioTest, LinesUpToOneMebibyteWithTheirLineFeed) {
  LogCapture log;
  Reader r;
  const std::string longest(kMaxStdinLine - 1, 'a');
  std::thread writer([&] {
    r.in.Write("first\r\n\r\n\n  \n");
    r.in.Write(longest + "\n");
    r.in.Write("last without line feed");
    r.in.CloseWrite();
  });
  EXPECT_EQ(r.Next(), "first");
  EXPECT_EQ(r.Next(), "  ");  // blanks are not empty; the CR-only and empty lines were skipped
  auto got = r.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), longest.size());
  EXPECT_EQ(r.Next(), "last without line feed");
  writer.join();
  r.Join();
  // The end of input is no error.
  EXPECT_EQ(r.cm.errorChan().TryRecv(), std::nullopt);
  EXPECT_EQ(r.hooks, 0);
}

TEST(StdioTest, AnOverLongLineIsAFatalError) {
  LogCapture log;
  for (const char* end : {"\n", ""}) {
    Reader r;
    std::thread writer([&] {
      r.in.Write(std::string(kMaxStdinLine, 'b') + end);
      r.in.CloseWrite();
    });
    ASSERT_TRUE(log.WaitCount("Stdin scanner error", 1));
    writer.join();
    r.Join();
    EXPECT_EQ(r.cm.errorChan().TryRecv(), "token too long");
    EXPECT_EQ(r.hooks, 1);
    EXPECT_EQ(r.cm.stdinChan().TryRecv(), std::nullopt);
    std::filesystem::resize_file(log.path(), 0);
  }
}

TEST(StdioTest, EveryMessageIsOneWholeLine) {
  Pipe in, out;
  ConnectionManager cm(Config{"http://127.0.0.1:1/mcp", 1s, 1s, 100, 1s}, StdioFds{in.readFd(), out.writeFd()});
  std::thread writer([&] { cm.WriteToStdout(); });
  ASSERT_TRUE(cm.sseOutputChan().Send(cm.context(), "one"));
  ASSERT_TRUE(cm.sseOutputChan().Send(cm.context(), "two\n"));
  cm.sendErrorResponse("{\"id\":3}", -32000, "x");
  ASSERT_TRUE(cm.sseOutputChan().Send(cm.context(), "three"));
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(out.ReadLine().value_or("<none>"));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two",
                                             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"x"}})"}));
  cm.Shutdown();
  writer.join();
}

}  // namespace
}  // namespace vaxolink
