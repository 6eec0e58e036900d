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
  static nlohmann::json Json(const std::optional<std::string>& line) {
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }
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

TEST(StdioTest, LinesUpToTheLimitWithTheirLineFeed) {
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

TEST(StdioTest, AnOverLongLineIsAnsweredAndReadingGoesOn) {
  LogCapture log;
  Reader r;
  const std::string pad(kMaxStdinLine, 'b');
  // The id is found wherever the host put it (the TypeScript SDK writes it last); a line that is no
  // object, or whose id is neither a number nor a text, is answered with id null.
  struct Case {
    std::string line;
    std::string id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"first","method":"tools/call","params":{"content":")" + pad + R"("}})", R"("first")"},
      {R"({"method":"tools/call","params":{"id":1,"content":")" + pad + R"(\"}"},"jsonrpc":"2.0","id":12})", "12"},
      {R"({"method":"tools/call","params":{"content":")" + pad + R"("},"id":{"x":1}})", "null"},
      {"[" + pad + "]", "null"},
  };
  std::thread writer([&] {
    for (const Case& c : cases) r.in.Write(c.line + "\r\n");
    r.in.Write("{\"id\":2}\n");
    r.in.Write(R"({"id":"end","pad":")" + pad + "\"}");  // over-long and cut off by the end of input
    r.in.CloseWrite();
  });
  for (const Case& c : cases) {
    std::string size = std::to_string(c.line.size() + 2);
    EXPECT_EQ(r.out.ReadLine(), R"({"jsonrpc":"2.0","id":)" + c.id +
                                    R"(,"error":{"code":-32000,"message":"message too large: )" + size +
                                    " bytes, more than the 8388608 bytes one line may hold\"}}");
  }
  EXPECT_EQ(r.Next(), "{\"id\":2}");
  EXPECT_EQ(Reader::Json(r.out.ReadLine())["id"], "end");
  writer.join();
  r.Join();
  EXPECT_EQ(r.cm.errorChan().TryRecv(), std::nullopt);
  EXPECT_EQ(r.hooks, 0);
  EXPECT_EQ(log.With("Stdin line too long").size(), 5u);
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
