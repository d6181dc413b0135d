#include "platform/file_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

TEST(FileLease, HeldOnlyWhileNoOtherDescriptorIsOpen) {
  zvtest::TempHome home;
  const std::string f = home.path("file.txt");
  ASSERT_TRUE(zvtest::write_file(f, "bytes"));
  ASSERT_EQ(mkdir(home.path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(f.c_str(), home.path("link").c_str()), 0);

  const struct {
    const char* what;
    int flags;  // another process holds the file with these; -1: nobody
    int own_fd_flags;  // this process holds another descriptor; -1: none
    int want;
  } cases[] = {
      {"nobody has it open", -1, -1, 0},
      {"a writer in another process", O_WRONLY, -1, EAGAIN},
      {"a reader in another process", O_RDONLY, -1, EAGAIN},
      {"a reader and writer in another process", O_RDWR, -1, EAGAIN},
      {"another descriptor of this process", -1, O_RDWR, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::FileHolder h;
    if (c.flags >= 0) {
      ASSERT_TRUE(h.start(f, c.flags));
    }
    const int own = c.own_fd_flags >= 0 ? open(f.c_str(), c.own_fd_flags) : -1;
    zv::FileLease lease;
    EXPECT_EQ(lease.take(f), c.want);
    EXPECT_EQ(lease.held(), c.want == 0);
    if (lease.held()) {
      EXPECT_TRUE(lease.still_at(f));
    }
    lease.release();
    if (own >= 0) close(own);
    if (c.flags >= 0) {
      EXPECT_EQ(h.finish(), 0);
    }
    // Once the other descriptor is closed the lease is there.
    EXPECT_EQ(lease.take(f), 0);
  }

  zv::FileLease lease;
  EXPECT_EQ(lease.take(home.path("missing")), ENOENT);
  EXPECT_EQ(lease.take(home.path("dir")), EISDIR);
  EXPECT_EQ(lease.take(home.path("link")), ELOOP);  // never through a link
  EXPECT_FALSE(lease.held());
}

// While the lease is held nobody opens the file: an opener waits for the
// release, and the break's signal does not end this process.
TEST(FileLease, AnOpenerWaitsUntilTheLeaseIsReleased) {
  zvtest::TempHome home;
  const std::string f = home.path("file.txt");
  ASSERT_TRUE(zvtest::write_file(f, "old"));
  zv::FileLease lease;
  ASSERT_EQ(lease.take(f), 0);
  ASSERT_TRUE(lease.kernel_lease());

  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const int pid = zvtest::start_child([&] {
    const int fd = open(f.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return 1;
    const bool ok = write(fd, " appended", 9) == 9;
    close(fd);
    return write(done[1], "w", 1) == 1 && ok ? 0 : 2;
  });
  ASSERT_GT(pid, 0);
  close(done[1]);
  // The writer is stopped in its open while we hold the file.
  fcntl(done[0], F_SETFL, O_NONBLOCK);
  char c = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(read(done[0], &c, 1), -1);
    usleep(20000);
  }
  // Read through our own descriptor: an open of the path would break the
  // lease, ours as well.
  char buf[16] = {};
  EXPECT_EQ(pread(lease.fd(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old");
  // What we do under the lease is done before the writer's bytes arrive.
  ASSERT_EQ(rename(f.c_str(), home.path("moved.txt").c_str()), 0);
  EXPECT_FALSE(lease.still_at(f));
  lease.release();
  EXPECT_EQ(zvtest::wait_child(pid), 0);
  EXPECT_EQ(zvtest::read_file_text(home.path("moved.txt")), "old appended");
  close(done[0]);
}

// The lease of another process makes ours fail at once, without waiting
// for that lease's break.
TEST(FileLease, AnotherProcesssLeaseIsBusyAtOnce) {
  zvtest::TempHome home;
  const std::string f = home.path("file.txt");
  ASSERT_TRUE(zvtest::write_file(f, "x"));
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const int pid = zvtest::start_child([&] {
    close(go[1]);
    zv::FileLease theirs;
    char c = theirs.take(f) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 1;
    return read(go[0], &c, 1) == 1 ? 0 : 2;
  });
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  zv::FileLease ours;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ours.take(f), EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(zvtest::wait_child(pid), 0);
  EXPECT_EQ(ours.take(f), 0);
  close(ready[0]);
  close(ready[1]);
  close(go[1]);
}

TEST(FileLease, ProcScanFindsWritersOnly) {
  zvtest::TempHome home;
  const std::string f = home.path("file.txt");
  ASSERT_TRUE(zvtest::write_file(f, "x"));
  EXPECT_FALSE(zv::file_open_for_writing(f));
  {
    zvtest::FileHolder reader;
    ASSERT_TRUE(reader.start(f, O_RDONLY));
    EXPECT_FALSE(zv::file_open_for_writing(f));
    EXPECT_EQ(reader.finish(), 0);
  }
  zvtest::FileHolder writer;
  ASSERT_TRUE(writer.start(f, O_WRONLY));
  EXPECT_TRUE(zv::file_open_for_writing(f));
  EXPECT_EQ(writer.finish(), 0);
  const int own = open(f.c_str(), O_RDWR);
  EXPECT_TRUE(zv::file_open_for_writing(f));
  EXPECT_FALSE(zv::file_open_for_writing(f, own));
  close(own);
}

}  // namespace
