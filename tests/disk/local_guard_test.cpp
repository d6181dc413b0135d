// The rule before a road removes local bytes: proven on the portal, kept,
// or left alone while a program has the file open.
#include "local_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config.h"
#include "file_status.h"
#include "file_win.h"
#include "history.h"
#include "md5.h"
#include "path_rules.h"
#include "support/child_process.h"
#include "support/files_db.h"

namespace {

class LocalGuardTest : public zvtest::FolderDbTest {
 protected:
  void SetUp() override {
    FolderDbTest::SetUp();
    InitGverdb(*account);
  }
  void TearDown() override {
    CloseGverdb();
    FilesDbTest::TearDown();
  }
  // The metadata stream the engine writes for bytes it synced: size, time
  // and (asked for) the hash of the file as it is now.
  void synced(const std::string& rel) {
    ASSERT_EQ(FS_set_attr(local(rel).c_str(), 0, utf8_FileSize(local(rel).c_str()), 0, 1600000000000,
                          1600000000000, 1600000000000, "st27|501|f1", "e", "test", "", account->login.c_str(),
                          account->host.c_str(), 1),
              0);
  }
  guard_target target(const std::string& rel) const {
    guard_target t;
    t.full_path = local(rel);
    t.rel_path = rel;
    t.id = "st27|501|f1";
    return t;
  }
};

TEST_F(LocalGuardTest, ProvesKeepsOrWaits) {
  const struct {
    const char* what;
    const char* content;   // the file's content (null: no file)
    bool stream;           // the engine's stream for that content
    const char* edit;      // then changed to this (null: unchanged)
    const char* portal;    // a portal content the road holds (null: none)
    guard_known known;
    int open_flags;        // another process holds it so (-1: nobody)
    guard_answer want;
  } cases[] = {
      {"synced, unchanged", "synced bytes", true, nullptr, nullptr, GUARD_LOOK, -1, GUARD_GO},
      {"synced, then edited", "synced bytes", true, "edited bytes", nullptr, GUARD_LOOK, -1, GUARD_KEEP},
      {"edited, but the portal holds it", "synced bytes", true, "edited bytes", "edited bytes", GUARD_LOOK, -1,
       GUARD_GO},
      {"edited, the portal holds another", "synced bytes", true, "edited bytes", "other bytes", GUARD_LOOK, -1,
       GUARD_KEEP},
      {"no stream, unknown time", "never synced", false, nullptr, nullptr, GUARD_LOOK, -1, GUARD_KEEP},
      {"no stream, the portal holds it", "never synced", false, nullptr, "never synced", GUARD_LOOK, -1, GUARD_GO},
      {"the road knows it is sent", "never synced", false, nullptr, nullptr, GUARD_ON_PORTAL, -1, GUARD_GO},
      {"the road knows it is unsent", "synced bytes", true, nullptr, nullptr, GUARD_UNSENT, -1, GUARD_KEEP},
      {"synced, open for writing elsewhere", "synced bytes", true, nullptr, nullptr, GUARD_LOOK, O_WRONLY,
       GUARD_WAIT},
      {"synced, open for reading elsewhere", "synced bytes", true, nullptr, nullptr, GUARD_LOOK, O_RDONLY,
       GUARD_WAIT},
      {"known sent, but open elsewhere", "x", false, nullptr, nullptr, GUARD_ON_PORTAL, O_RDWR, GUARD_WAIT},
      {"no file", nullptr, false, nullptr, nullptr, GUARD_LOOK, -1, GUARD_GONE},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "/f" + std::to_string(++n) + ".txt";
    if (c.content) {
      ASSERT_TRUE(zvtest::write_file(local(rel), c.content));
      if (c.stream) synced(rel);
      if (c.edit) {
        ASSERT_TRUE(zvtest::write_file(local(rel), c.edit));
      }
    }
    guard_target t = target(rel);
    t.known = c.known;
    if (c.portal) t.portal_md5.push_back(md5_hex(c.portal));
    zvtest::FileHolder other;
    if (c.open_flags >= 0) {
      ASSERT_TRUE(other.start(local(rel), c.open_flags));
    }
    local_guard g;
    EXPECT_EQ(guard_local_file(*account, t, "test", &g), c.want);
    EXPECT_EQ(g.answer, c.want);
    // Held exactly when the road may act on it.
    EXPECT_EQ(g.lease.held(), c.want == GUARD_GO || c.want == GUARD_KEEP);
    if (c.want == GUARD_WAIT) {
      EXPECT_FALSE(g.holder.empty());
    }
    g.release();
    if (c.open_flags >= 0) {
      EXPECT_EQ(other.finish(), 0);
    }
  }
  // A folder is no file.
  ASSERT_EQ(mkdir(local("/dir").c_str(), 0700), 0);
  local_guard g;
  EXPECT_EQ(guard_local_file(*account, target("/dir"), "test", &g), GUARD_FAIL);
  EXPECT_EQ(g.error, EISDIR);
}

// While the guard holds a file, a program that opens it for writing waits
// until the road has acted; its bytes land in the file the road moved.
TEST_F(LocalGuardTest, AWriterWaitsWhileTheRoadActs) {
  ASSERT_TRUE(zvtest::write_file(local("/f.txt"), "synced bytes"));
  synced("/f.txt");
  local_guard g;
  ASSERT_EQ(guard_local_file(*account, target("/f.txt"), "test", &g), GUARD_GO);
  const std::string path = local("/f.txt");
  const int writer = zvtest::start_child([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return 1;
    const bool ok = write(fd, " and more", 9) == 9;
    close(fd);
    return ok ? 0 : 2;
  });
  ASSERT_GT(writer, 0);
  usleep(200000);
  ASSERT_TRUE(g.still_at(path));
  ASSERT_EQ(rename(path.c_str(), local("/aside.txt").c_str()), 0);
  EXPECT_FALSE(g.still_at(path));
  g.release();
  EXPECT_EQ(zvtest::wait_child(writer), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/aside.txt")), "synced bytes and more");
}

TEST_F(LocalGuardTest, AFolderGoesOnlyWhenEverythingInItIsProvenAndClosed) {
  const auto folder = [&](const std::string& name) {
    ASSERT_TRUE(zvtest::write_file(local("/" + name + "/a.txt"), "a"));
    synced("/" + name + "/a.txt");
    ASSERT_TRUE(zvtest::write_file(local("/" + name + "/deep/b.txt"), "b"));
    synced("/" + name + "/deep/b.txt");
    ASSERT_TRUE(zvtest::write_file(local("/" + name + "/.b.txt.1700000000000.part"), "partial"));
  };
  folder("clean");
  folder("edited");
  ASSERT_TRUE(zvtest::write_file(local("/edited/deep/b.txt"), "b, edited"));
  folder("open");
  std::string first;
  EXPECT_EQ(guard_local_tree(*account, "/clean", local("/clean"), "test", &first), GUARD_GO);
  EXPECT_EQ(guard_local_tree(*account, "/edited", local("/edited"), "test", &first), GUARD_KEEP);
  EXPECT_EQ(first, local("/edited/deep/b.txt"));
  zvtest::FileHolder other;
  ASSERT_TRUE(other.start(local("/open/deep/b.txt"), O_WRONLY));
  EXPECT_EQ(guard_local_tree(*account, "/open", local("/open"), "test", &first), GUARD_WAIT);
  EXPECT_EQ(first, local("/open/deep/b.txt"));
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(guard_local_tree(*account, "/open", local("/open"), "test", &first), GUARD_GO);
  EXPECT_EQ(guard_local_tree(*account, "/missing", local("/missing"), "test", &first), GUARD_FAIL);
}

// The wait is told: once an hour per path, naming the program.
TEST_F(LocalGuardTest, AWaitIsToldNamingTheProgram) {
  local_guard g;
  g.holder = "zvwriter";
  guard_report_wait(*account, 'R', "/f.txt", local("/f.txt"), g, 1700000000000);
  guard_report_wait(*account, 'R', "/f.txt", local("/f.txt"), g, 1700000000000);
  const auto errors = [&] {
    int n = 0;
    for (const std::string& text : app.texts()) {
      const zvtest::Notice notice = zvtest::parse_notice(text);
      if (notice.name == "disk_file_error" && notice.payload.find("zvwriter") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(zvtest::wait_until([&] { return errors() >= 1; }));
  usleep(200000);
  EXPECT_EQ(errors(), 1);
}

}  // namespace
