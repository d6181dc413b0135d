// The lock of one process per account: held until its holder ends, however
// it ends, and naming the holder to the one refused.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// A child that takes the lock, says so through the pipe and waits to be
// ended.
int hold_in_child(const std::string& path, int* pipe_read) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const int pid = zvtest::start_child([&] {
    close(p[0]);
    int holder = 0;
    const int rc = zv::hold_instance_lock(path, &holder);
    const char c = rc == 0 ? 'y' : 'n';
    (void)!write(p[1], &c, 1);
    pause();
    return 0;
  });
  close(p[1]);
  *pipe_read = p[0];
  return pid;
}

TEST(InstanceLock, HeldUntilTheHolderEndsEvenByKill) {
  zvtest::TempHome home;
  const std::string path = home.path("cfg/ann@host/.fendo_lock");  // folders made as needed
  int from_child = -1;
  const int pid = hold_in_child(path, &from_child);
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(read(from_child, &c, 1), 1);
  close(from_child);
  ASSERT_EQ(c, 'y');

  int holder = -1;
  EXPECT_EQ(zv::hold_instance_lock(path, &holder), EWOULDBLOCK);
  EXPECT_EQ(holder, pid);

  // kill -9: no code of the holder runs, the kernel lets go.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(zv::hold_instance_lock(path, &holder), 0);
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(zv::hold_instance_lock(path, &holder), 0) << "taken again by its holder";
  EXPECT_EQ(zvtest::read_file_text(path), std::to_string(getpid()) + "\n");

  // Now this process holds it: a lock of the file's own (what another
  // process takes) is refused.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(InstanceLock, ALockFileThatCannotBeMadeIsAnError) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("file"), "x"));
  int holder = -1;
  EXPECT_EQ(zv::hold_instance_lock(home.path("file/.fendo_lock"), &holder), ENOTDIR);
  EXPECT_EQ(holder, 0);
}

}  // namespace
