// Folder merging: newer files win, the other version is always kept (in the
// trash, or beside the target when the portal may lack it), a file held
// open stays, the source goes only when everything moved, a partial merge
// fails.
#include "merge_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_status.h"
#include "file_win.h"
#include "history.h"
#include "path_rules.h"
#include "platform/trash.h"
#include "support/child_process.h"
#include "support/files_db.h"
#include "support/temp_home.h"

namespace {

using zvtest::read_file_text;
using zvtest::write_file;

struct MergeFoldersTest : ::testing::Test {
  zvtest::TempHome home;
  std::string src = home.path("src");
  std::string dst = home.path("dst");

  // Writes a file with a modification time (seconds).
  void file(const std::string& path, const std::string& content, time_t mtime) {
    ASSERT_TRUE(write_file(path, content));
    ASSERT_TRUE(zvtest::set_mtime_ms(path, static_cast<uint64_t>(mtime) * 1000));
  }
  std::string trashed(const std::string& name) { return read_file_text(zv::home_trash_dir() + "/files/" + name); }
};

TEST_F(MergeFoldersTest, NewerWinsAndTheOtherVersionIsKept) {
  const struct {
    const char* name;
    const char* source;
    time_t source_mt;
    const char* target;  // nullptr: no target file
    time_t target_mt;
    const char* result;       // the target afterwards
    const char* in_trash;     // what the trash holds under the name (nullptr: nothing)
  } cases[] = {
      {"new.txt", "S", 100, nullptr, 0, "S", nullptr},
      {"older.txt", "old", 100, "newer", 200, "newer", "old"},
      {"newer.txt", "newer", 300, "old", 200, "newer", "old"},
      {"same_time.txt", "mine", 200, "theirs", 200, "mine", "theirs"},
      {"same_bytes.txt", "same", 300, "same", 200, "same", nullptr},
  };
  for (const auto& c : cases) {
    file(src + "/sub/" + c.name, c.source, c.source_mt);
    if (c.target) file(dst + "/sub/" + c.name, c.target, c.target_mt);
  }
  file(src + "/deep/er/x.txt", "x", 100);  // a folder the target lacks
  ASSERT_EQ(mkdir((src + "/empty").c_str(), 0700), 0);

  EXPECT_EQ(merge_folders(src, dst), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_text(dst + "/sub/" + c.name), c.result);
    EXPECT_EQ(trashed(c.name), c.in_trash ? c.in_trash : "");
  }
  EXPECT_EQ(read_file_text(dst + "/deep/er/x.txt"), "x");
  EXPECT_TRUE(utf8_IsDirectory((dst + "/empty").c_str()));
  EXPECT_FALSE(zvtest::path_exists(src)) << "everything moved: the source tree is gone";
}

TEST_F(MergeFoldersTest, PartialMergeFailsAndKeepsWhatStayed) {
  file(src + "/a.txt", "a", 100);
  file(src + "/blocked/b.txt", "b", 100);
  file(dst + "/blocked", "a file where the source has a folder", 100);

  std::string log;
  const int rc = [&] {
    testing::internal::CaptureStdout();
    const int r = merge_folders(src, dst);
    log = testing::internal::GetCapturedStdout();
    return r;
  }();
  EXPECT_EQ(rc, MERGE_INCOMPLETE);
  EXPECT_NE(log.find("errs: 0, 1"), std::string::npos) << log;
  EXPECT_EQ(read_file_text(dst + "/a.txt"), "a");
  EXPECT_EQ(read_file_text(src + "/blocked/b.txt"), "b") << "what could not move stays in the source";
  EXPECT_EQ(read_file_text(dst + "/blocked"), "a file where the source has a folder");
}

TEST_F(MergeFoldersTest, UnlistableSourceIsAnError) {
  ASSERT_TRUE(write_file(dst + "/keep.txt", "k"));
  EXPECT_NE(merge_folders(home.path("missing"), dst), 0);
  EXPECT_EQ(read_file_text(dst + "/keep.txt"), "k");
}

}  // namespace

namespace {

// With the account, the rule of local_guard decides what leaves a place:
// bytes the portal may lack are kept beside the target as a copy (to go up
// as a new file) instead of the trash, synced bytes go to the trash, and a
// file a program holds open is not moved at all.
struct MergeWithRuleTest : zvtest::FolderDbTest {
  void synced(const std::string& path) {
    ASSERT_EQ(FS_set_attr(path.c_str(), 0, utf8_FileSize(path.c_str()), 0, 1600000000000, 1600000000000,
                          1600000000000, "st27|501|f1", "e", "test", "", account->login.c_str(),
                          account->host.c_str(), 1),
              0);
  }
  void file(const std::string& rel, const std::string& content, time_t mtime, bool in_step) {
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    if (in_step) synced(local(rel));
    ASSERT_TRUE(zvtest::set_mtime_ms(local(rel), static_cast<uint64_t>(mtime) * 1000));
  }
};

TEST_F(MergeWithRuleTest, UnsentBytesStayBesideTheTargetAndOpenFilesStay) {
  InitGverdb(*account);
  file("/src/older synced.txt", "old synced", 100, true);
  file("/dst/older synced.txt", "newer", 200, true);
  file("/src/older edited.txt", "old edit", 100, false);
  file("/dst/older edited.txt", "newer", 200, true);
  file("/src/newer.txt", "newer", 300, true);
  file("/dst/newer.txt", "old edit here", 200, false);
  file("/src/open.txt", "open", 300, true);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const int holder = zvtest::start_child([&] {
    const int fd = open(local("/src/open.txt").c_str(), O_WRONLY);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 1;
    return read(go[0], &c, 1) == 1 ? 0 : 2;  // holds the file until the merge is over
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(merge_folders(local("/src"), local("/dst"), account.get()), MERGE_INCOMPLETE);
  EXPECT_EQ(read_file_text(local("/dst/older synced.txt")), "newer");
  EXPECT_EQ(read_file_text(zv::home_trash_dir() + "/files/older synced.txt"), "old synced");
  EXPECT_EQ(read_file_text(local("/dst/older edited.txt")), "newer");
  EXPECT_EQ(read_file_text(local("/dst/older edited_bob@p.example.txt")), "old edit");
  EXPECT_EQ(read_file_text(local("/dst/newer.txt")), "newer");
  EXPECT_EQ(read_file_text(local("/dst/newer_bob@p.example.txt")), "old edit here");
  EXPECT_EQ(read_file_text(local("/src/open.txt")), "open") << "held open: not moved";
  EXPECT_FALSE(zvtest::path_exists(local("/dst/open.txt")));
  EXPECT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(zvtest::wait_child(holder), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  CloseGverdb();
}

}  // namespace
