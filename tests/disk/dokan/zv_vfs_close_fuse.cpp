// What programs write and delete on the mounted drive reaches the portal
// (the emulator): new files, overwrites, appends, truncation, copies of
// trees with cp and rsync, deletes of files and folder trees; an upload the
// portal fails stays pending and arrives once the portal is back, also
// after an unmount and a new mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(command.c_str()); }

struct DriveCloseFuse : zvtest::DriveFuse {};

TEST_F(DriveCloseFuse, WritesCopiesAndDeletesReachThePortal) {
  emu->put("/Docs/keep.txt", "keep me");
  emu->put("/Docs/over.txt", "old content that is longer");
  emu->put("/Docs/log.txt", "line 1\n");
  emu->put("/Docs/cut.txt", "0123456789");
  emu->put("/Old/a/x.txt", "x");
  emu->put("/Old/b.txt", "b");
  emu->put("/gone.txt", "delete me");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/Old/a/x.txt"); }));

  ASSERT_TRUE(zvtest::write_file(point + "/Docs/new.txt", "a new file"));
  ASSERT_TRUE(zvtest::write_file(point + "/Docs/over.txt", "short"));
  ASSERT_EQ(sh("printf 'line 2\\n' >> '" + point + "/Docs/log.txt'"), 0);
  ASSERT_EQ(truncate((point + "/Docs/cut.txt").c_str(), 4), 0);
  // A file emptied by an open that only truncates.
  const int fd = open((point + "/Docs/keep.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  // Times and modes of files not fetched yet change too.
  emu->put("/Docs/touched.txt", "t");
  announce_change();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/Docs/touched.txt"); }));
  ASSERT_EQ(sh("touch -d 2020-01-02 '" + point + "/Docs/touched.txt'"), 0);
  ASSERT_EQ(sh("chmod a-w '" + point + "/Docs/touched.txt' && chmod u+w '" + point + "/Docs/touched.txt'"), 0);
  ASSERT_EQ(unlink((point + "/gone.txt").c_str()), 0);
  ASSERT_EQ(sh("rm -r '" + point + "/Old'"), 0);

  // A tree of 500 small files copied in, and one rsync'd in.
  const std::string src = home.path("src");
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(zvtest::write_file(src + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                                   "file " + std::to_string(i)));
  ASSERT_EQ(sh("cp -r '" + src + "' '" + point + "/Copied'"), 0);
  const std::string other = home.path("other");
  ASSERT_TRUE(zvtest::write_file(other + "/r1.bin", zvtest::random_bytes(300000, 9)));
  ASSERT_TRUE(zvtest::write_file(other + "/sub/r2.txt", "rsync'd"));
  ASSERT_EQ(sh("rsync -a '" + other + "/' '" + point + "/Synced/'"), 0);

  EXPECT_EQ(converge(), "");
  EXPECT_EQ(emu->file("/Docs/cut.txt"), "0123");
  EXPECT_EQ(emu->file("/Docs/keep.txt"), "");
  EXPECT_EQ(emu->file("/Docs/log.txt"), "line 1\nline 2\n");
}

TEST_F(DriveCloseFuse, AFailedUploadStaysPendingAndArrivesLaterAlsoAfterARestart) {
  mount();
  emu->clear_journal();
  emu->fail("action=Upload&status=500&count=100000");
  ASSERT_TRUE(zvtest::write_file(point + "/first.txt", "written while the portal fails"));
  // The file stays on the drive and is tried again; nothing reaches the portal.
  ASSERT_TRUE(upload_refused());
  EXPECT_EQ(zvtest::read_file_text(point + "/first.txt"), "written while the portal fails");
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/first.txt"));
  emu->clear_faults();
  EXPECT_TRUE(zvtest::eventually([&] { return zvtest::portal_tree(*emu).count("/first.txt") != 0; }));
  EXPECT_EQ(emu->file("/first.txt"), "written while the portal fails");

  // Failed again, then the drive is stopped before the portal is back.
  emu->clear_journal();
  emu->fail("action=Upload&status=500&count=100000");
  ASSERT_TRUE(zvtest::write_file(point + "/second.txt", "across a restart"));
  ASSERT_TRUE(upload_refused());
  unmount();
  emu->clear_faults();
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/second.txt"));
  mount();
  EXPECT_TRUE(zvtest::eventually([&] { return zvtest::portal_tree(*emu).count("/second.txt") != 0; }));
  EXPECT_EQ(emu->file("/second.txt"), "across a restart");
}

TEST_F(DriveCloseFuse, AnFlockHeldByOneProcessMakesAnothersNonBlockingLockFail) {
  mount();
  ASSERT_TRUE(zvtest::write_file(point + "/locked.txt", "x"));
  const int a = open((point + "/locked.txt").c_str(), O_RDONLY);
  const int b = open((point + "/locked.txt").c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
  errno = 0;
  EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(flock(a, LOCK_UN), 0);
  EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), 0);
  close(a);
  close(b);
}

// A portal rename of a file open for writing moves its copy at once (the
// open follows it, as on Linux); a portal delete waits for its close.
TEST_F(DriveCloseFuse, APortalRenameOrDeleteOfAFileOpenForWritingWaitsForItsClose) {
  emu->put("/held.txt", "v1");
  emu->put("/kept.txt", "k1");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/kept.txt"); }));
  const int renamed = open((point + "/held.txt").c_str(), O_WRONLY | O_APPEND);
  const int deleted = open((point + "/kept.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(renamed, 0);
  ASSERT_GE(deleted, 0);
  emu->rename("/held.txt", "/Moved/held2.txt");
  emu->remove("/kept.txt");
  announce_change();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/Moved/held2.txt"); }));
  // The renamed copy moved with its open; the deleted one waits for its close.
  EXPECT_TRUE(zvtest::eventually([&] { return fs::exists(cache() + "/Moved/held2.txt"); })) << fendo->out();
  EXPECT_FALSE(fs::exists(cache() + "/held.txt"));
  EXPECT_TRUE(fs::exists(cache() + "/kept.txt"));
  ASSERT_EQ(write(renamed, " v2", 3), 3);
  ASSERT_EQ(write(deleted, " k2", 3), 3);
  close(renamed);
  close(deleted);
  // The writes reach the portal under the new name; the deleted file,
  // written since, comes back.
  EXPECT_TRUE(zvtest::eventually([&] {
    const zvtest::Tree t = zvtest::portal_tree(*emu);
    return t.count("/Moved/held2.txt") && t.at("/Moved/held2.txt").content == "v1 v2" && !t.count("/held.txt") &&
           t.count("/kept.txt") && t.at("/kept.txt").content == "k1 k2";
  }));
  EXPECT_FALSE(fs::exists(cache() + "/held.txt"));
  // (The kernel keeps an item's size for up to a second after a stat.)
  EXPECT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/Moved/held2.txt") == "v1 v2"; }));
}

TEST_F(DriveCloseFuse, APortalRenameThatFailsOnTheCacheIsRetriedAtAFolderOpen) {
  // A file left in the cache where the target's folder goes: the cache
  // rename fails and is postponed.
  ASSERT_NO_FATAL_FAILURE(hold_portal_move_of_a());
  EXPECT_TRUE(fs::exists(cache() + "/A/x.txt"));
  ASSERT_EQ(unlink((cache() + "/C").c_str()), 0);
  // Opening a folder of the drive retries it.
  EXPECT_TRUE(zvtest::eventually([&] {
    std::error_code ec;
    fs::directory_iterator(point, ec);
    return fs::exists(cache() + "/C/A/x.txt") && !fs::exists(cache() + "/A");
  }));
  EXPECT_EQ(zvtest::read_file_text(point + "/C/A/x.txt"), "x");
}

TEST_F(DriveCloseFuse, DfShowsThePortalsQuota) {
  ASSERT_EQ(write_account_str(emu->server(), "ann", "/.diskSpaceTotal", "10737418240"), 0);  // 10 GiB
  ASSERT_EQ(write_account_str(emu->server(), "ann", "/.diskSpaceUsed", "1073741824"), 0);    // 1 GiB
  mount();
  struct statvfs st{};
  ASSERT_EQ(statvfs(point.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_frsize, 10737418240ULL);
  EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_frsize, 9663676416ULL);
  int rc = -1;
  const std::string df = [&] {
    std::string out;
    FILE* p = popen(("df -B1 --output=size,avail '" + point + "'").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    rc = p ? pclose(p) : -1;
    return out;
  }();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(df.find("10737418240"), std::string::npos) << df;
  EXPECT_NE(df.find("9663676416"), std::string::npos) << df;
  // The quota exceeded: nothing free, nothing wrapped.
  ASSERT_EQ(write_account_str(emu->server(), "ann", "/.diskSpaceUsed", "20000000000"), 0);
  ASSERT_EQ(statvfs(point.c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(st.f_bfree, 0u);
}

}  // namespace
