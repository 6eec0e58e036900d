#include "platform/chan/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/chan/chan.h"

namespace vaxo::platform::chan {
namespace {

using base::Duration;

TEST(TaskTest, NamedTaskStopsWhenAsked) {
  Chan<std::string> names(1);
  Task task = Task::Start("collector-tcpcsv-main", [&](std::stop_token stop) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    names.Send(std::string(name));
    Chan<int> never;
    never.Receive(stop);
  });
  EXPECT_EQ(task.Name(), "collector-tcpcsv-main");
  EXPECT_EQ(names.Receive(), "collector-tcpcs") << "the thread carries the first 15 bytes";
  EXPECT_FALSE(task.Finished());
  EXPECT_TRUE(task.StopAndJoin(Duration::Seconds(10)));
  EXPECT_TRUE(task.Finished());
}

// The name shows as soon as Start returns, before the thread has run at all: what counts a process's
// threads by name (top -H, a test of which lanes run) sees it at once.
TEST(TaskTest, TheNameShowsOnceStartReturns) {
  Chan<int> go;
  Task task = Task::Start("named-at-once", [&](std::stop_token stop) { (void)go.Receive(stop); });
  auto named = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(e.path() / "comm");
      std::string name;
      std::getline(f, name);
      n += name == "named-at-once" ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(named(), 1);
  EXPECT_TRUE(task.StopAndJoin(Duration::Seconds(10)));
  // A joined thread leaves the process's list a moment later (under emulation, noticeably later).
  EXPECT_TRUE(Eventually([&] { return named() == 0; }));
}

TEST(TaskTest, JoinGivesUpOnATaskThatDoesNotStop) {
  Chan<int> release;
  Task task = Task::Start("stubborn", [&](std::stop_token) { release.Receive(); });
  EXPECT_FALSE(task.StopAndJoin(Duration::Milliseconds(5)));
  EXPECT_FALSE(task.Finished());
  release.Close();
  EXPECT_TRUE(task.JoinFor(Duration::Seconds(10)));

  Task none;
  EXPECT_TRUE(none.Finished());
  EXPECT_TRUE(none.JoinFor(Duration{}));
}

TEST(TaskTest, ReassigningStopsTheOldTask) {
  std::atomic<bool> first_stopped{false};
  Task task = Task::Start("first", [&](std::stop_token stop) {
    Chan<int> never;
    never.Receive(stop);
    first_stopped = true;
  });
  task = Task::Start("second", [](std::stop_token) {});
  EXPECT_TRUE(first_stopped);
  EXPECT_EQ(task.Name(), "second");
  EXPECT_TRUE(task.JoinFor(Duration::Seconds(10)));
}

// A task runs on the stack it asks for; one that asks for none gets the process default.
TEST(TaskTest, StackSizeIsTheOneAskedFor) {
  const auto stack_of = [](size_t asked) {
    Chan<size_t> sizes(1);
    Task task = Task::Start("stack", [&](std::stop_token) {
      pthread_attr_t attr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      sizes.Send(size);
    }, asked);
    auto size = sizes.Receive();
    EXPECT_TRUE(task.JoinFor(Duration::Seconds(10)));
    return size.value_or(0);
  };
  const size_t small = stack_of(kSmallStack);
  EXPECT_GE(small, kSmallStack);
  EXPECT_LT(small, kSmallStack + 64 * 1024);
  const size_t deep = stack_of(kDeepStack);
  EXPECT_GE(deep, kDeepStack);

  pthread_attr_t attr;
  size_t process_default = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &process_default);
  pthread_attr_destroy(&attr);
  EXPECT_GE(stack_of(0), process_default);
}

}  // namespace
}  // namespace vaxo::platform::chan
