/*
 * Checks that the processes with a file open are found and named, using a child that opens the
 * file and waits on a pipe while the parent looks. The list must be empty before the child starts
 * and again after it has ended.
 */
#include "platform/proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// Pid and name must agree in the same entry; further holders do no harm.
bool has(const std::vector<zv::FileHolder>& v, int pid, const std::string& name) {
  for (const auto& h : v)
    if (h.pid == pid && h.name == name) return true;
  return false;
}

TEST(ProcFiles, NamesTheProgramsHoldingAFile) {
  zvtest::TempHome home;
  const std::string f = home.path("held.txt");
  ASSERT_TRUE(zvtest::write_file(f, "x"));
  EXPECT_TRUE(zv::processes_holding(f).empty());

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  int holder = zvtest::start_child([&] {
    close(done[1]);
    // Set before the ready byte is sent, so the parent cannot see the old name. The kernel keeps
    // at most 15 characters of it.
    prctl(PR_SET_NAME, "zvholder");
    int fd = open(f.c_str(), O_RDONLY);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 1;
    return read(done[0], &c, 1) == 1 ? 0 : 2;  // holds the file until the parent has looked
  });
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  // Through a link it is the same file.
  ASSERT_EQ(symlink(f.c_str(), home.path("link").c_str()), 0);
  auto holders = zv::processes_holding(home.path("link"));
  EXPECT_TRUE(has(holders, holder, "zvholder"));
  EXPECT_FALSE(has(holders, getpid(), "zvholder"));
  EXPECT_EQ(write(done[1], "g", 1), 1);
  EXPECT_EQ(zvtest::wait_child(holder), 0);
  close(ready[0]);
  close(ready[1]);
  close(done[1]);
  EXPECT_TRUE(zv::processes_holding(f).empty());
  EXPECT_TRUE(zv::processes_holding(home.path("missing")).empty());
}

}  // namespace
