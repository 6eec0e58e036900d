/*
 * Runs the system's process lister against two processes whose facts are known beforehand, the
 * test itself and a child it forks, then kills that child and expects it to be gone.
 */
#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace vaxo::platform::proc {
namespace {

TEST(ProcTest, ListsThisProcessAndItsChild) {
  auto lister = System();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sleeps until a signal ends it; should pause return, _exit skips the exit handlers
    // inherited from the parent.
    pause();
    _exit(0);
  }
  auto pids = lister->Pids();
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), getpid()));
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), child));

  auto self = lister->Info(getpid());
  ASSERT_TRUE(self) << self.error().Text();
  auto exe = lister->SelfExe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(self->exe, *exe);
  EXPECT_EQ(self->parent, getppid());
  EXPECT_EQ(self->uid, lister->SelfUID());
  EXPECT_FALSE(self->name.empty());

  auto kid = lister->Info(child);
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->parent, getpid());

  ASSERT_TRUE(lister->Signal(child, SIGKILL));
  int status = 0;
  // Reaping must precede the last two checks: until then the killed child keeps its pid as a
  // zombie.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(lister->Info(child));
  EXPECT_FALSE(lister->Signal(child, SIGKILL));
}

}  // namespace
}  // namespace vaxo::platform::proc
