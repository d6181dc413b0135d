// The running-instance lock in the user-data folder.
#include "launcher/engine/process_singleton.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "support/temp_home.h"

namespace {

// Checks the lock that marks a running instance, a symbolic link named SingletonLock whose target
// holds a host name and a process id. The tests take, read and release it through the engine's
// functions, or plant a link of their own with link_to to play an ended, foreign or malformed
// owner. A search answers with the holder's process id, or 0 when nobody counts as running.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A process id that was just in use and is free now.
pid_t ended_pid() {
  // The child ends at once, but its id stays in use until waitpid collects it; only then is it
  // free.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

struct ProcessSingleton : ::testing::Test {
  zvtest::TempHome home;
  std::string dir = home.path("chromium");
  void SetUp() override { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); }
  void link_to(const std::string& target) {
    // symlink fails when the name exists, so the link of the previous round has to go first.
    unlink((dir + "/SingletonLock").c_str());
    ASSERT_EQ(symlink(target.c_str(), (dir + "/SingletonLock").c_str()), 0);
  }
};

TEST_F(ProcessSingleton, TakeFindAndRelease) {
  EXPECT_EQ(engine::FindRunningChromeWindow(dir), 0);
  ASSERT_EQ(engine::TakeSingletonLock(dir), 0);
  engine::SingletonOwner owner;
  ASSERT_TRUE(engine::ReadSingletonLock(dir, &owner));
  EXPECT_EQ(owner.host, host_name());
  EXPECT_EQ(owner.pid, getpid());
  EXPECT_EQ(engine::FindRunningChromeWindow(dir), getpid());
  // A live holder keeps it.
  EXPECT_EQ(engine::TakeSingletonLock(dir), EEXIST);
  engine::ReleaseSingletonLock(dir);
  EXPECT_FALSE(zvtest::path_exists(dir + "/SingletonLock"));
  EXPECT_EQ(engine::FindRunningChromeWindow(dir), 0);
}

TEST_F(ProcessSingleton, StaleOrForeignLinksDoNotCount) {
  const std::string self = std::to_string(getpid());
  // The last four are malformed: no number after the dash, an empty id, an empty host, and a
  // letter behind the digits.
  const std::string stale[] = {
      host_name() + "-" + std::to_string(ended_pid()),  // the process ended
      "other-host-" + self,                             // another machine
      "no-pid-here", host_name() + "-", "-" + self, host_name() + "-12x",
  };
  for (const std::string& target : stale) {
    link_to(target);
    EXPECT_EQ(engine::FindRunningChromeWindow(dir), 0) << target;
    // Taking replaces it; releasing leaves no link.
    ASSERT_EQ(engine::TakeSingletonLock(dir), 0) << target;
    EXPECT_EQ(engine::FindRunningChromeWindow(dir), getpid()) << target;
    engine::ReleaseSingletonLock(dir);
  }
}

TEST_F(ProcessSingleton, ReleaseLeavesAnotherOwnersLink) {
  // The link names another host, so this process is not its owner and must not delete it.
  link_to("other-host-1");
  engine::ReleaseSingletonLock(dir);
  EXPECT_TRUE(zvtest::path_exists(dir + "/SingletonLock"));
}

}  // namespace
