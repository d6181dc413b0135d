/*
 * Tests how the drive's cache follows renames and deletes, and what happens to those it cannot
 * carry out at once. A rename whose merge fails is stored as a postponed operation under its
 * source path, and later retry passes, given a trigger path and a number, carry it out, keep it or
 * drop it. File times decide whether a postponed operation may still touch a copy, and the report
 * of a close starts the wait that some operations need. The cache folder, the merge function, the
 * postponed operations and the wait scale outlive a single test, so the fixture resets them.
 */
#include "vfs_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "path_rules.h"
#include "platform/clock.h"
#include "support/temp_home.h"

namespace {

struct VfsSyncTest : ::testing::Test {
  zvtest::TempHome home;
  std::string cache;

  void SetUp() override {
    cache = home.path("cache");
    vfs_set_cache_dir(cache);
  }
  void TearDown() override {
    vfs_set_cache_dir("");
    vfs_set_merge({});
    // Operations are removed by key, so a test that postpones under a new path must add it here or
    // its operation leaks into later tests and their counts. Paths with nothing postponed are
    // passed as well.
    for (const char* p : {"/a", "/d", "/x", "/f", "/b", "/k/f", "/k/dir", "/r", "/gone"}) vfs_postponed_remove(p);
    zv::set_wait_scale(1.0);
  }
  // Retries until the path's operation is gone (the wait after a close
  // passes); false at the deadline.
  bool retried_away(const std::string& key, const std::string& trigger, int32_t value) {
    const uint64_t deadline = zv::mono_ms() + 5000;
    // At least one pass runs before the deadline is looked at. The 5000 ms limit is real time and
    // does not shrink with the wait scale.
    do {
      vfs_retry_postponed(trigger, value);
      if (!vfs_postponed_get(key)) return true;
    } while (zv::mono_ms() < deadline);
    return false;
  }
  // The cached copy's time moved by seconds (to make it newer or older).
  void shift_mtime(const std::string& path, int seconds) {
    namespace fs = std::filesystem;
    const fs::path p(cache + path);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }
  bool cached(const std::string& path) { return utf8_FileExists((cache + path).c_str()); }
};

TEST_F(VfsSyncTest, RenameMovesTheCachedCopy) {
  ASSERT_TRUE(zvtest::write_file(cache + "/a/f.txt", "x"));
  // The parent folders /new/deeper do not exist yet, so the rename has to create them.
  EXPECT_EQ(vfs_cache_rename("/a", "/new/deeper/b", "id", "e"), 0);
  EXPECT_EQ(zvtest::read_file_text(cache + "/new/deeper/b/f.txt"), "x");
  EXPECT_FALSE(cached("/a"));
  EXPECT_EQ(vfs_cache_rename("/never", "/b", "id", "e"), 0) << "nothing cached, nothing to do";
  EXPECT_EQ(vfs_postponed_count(), 0u);
}

TEST_F(VfsSyncTest, ExistingTargetFolderIsMergedOrPostponed) {
  ASSERT_TRUE(zvtest::write_file(cache + "/d/one", "1"));
  ASSERT_TRUE(zvtest::write_file(cache + "/e/two", "2"));
  // A merge that fails leaves the rename waiting as a postponed operation.
  vfs_set_merge([](const std::string&, const std::string&) { return 145; });
  // The merge's own result comes back to the caller, and the operation is filed under the source
  // path with full cache paths for both ends.
  EXPECT_EQ(vfs_cache_rename("/d", "/e", "id", "e"), 145);
  auto op = vfs_postponed_get("/d");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->operation, VFS_OP_RENAME);
  EXPECT_EQ(op->reason, "rename error");
  EXPECT_EQ(op->cache_path, cache + "/d");
  EXPECT_EQ(op->new_cache_path, cache + "/e");
  EXPECT_EQ(op->id, "id");
  // Nobody passed this flag in: it is worked out from the cached item, which is a folder here.
  EXPECT_TRUE(op->is_folder);
  // Taken out so that the check after the next rename proves that a successful merge leaves
  // nothing postponed.
  vfs_postponed_remove("/d");

  std::string merged_from, merged_to;
  // This merge reports success without moving anything, so /d and /e are still on disk for the
  // default merge further down.
  vfs_set_merge([&](const std::string& from, const std::string& to) {
    merged_from = from;
    merged_to = to;
    return 0;
  });
  EXPECT_EQ(vfs_cache_rename("/d", "/e", "id", "e"), 0);
  EXPECT_EQ(merged_from, cache + "/d");
  EXPECT_EQ(merged_to, cache + "/e");
  EXPECT_FALSE(vfs_postponed_get("/d"));

  // The default merge is the folder merge: both trees end up in the target.
  vfs_set_merge({});
  EXPECT_EQ(vfs_cache_rename("/d", "/e", "id", "e"), 0);
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/one"), "1");
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/two"), "2");
  EXPECT_FALSE(cached("/d"));
}

TEST_F(VfsSyncTest, DeleteRemovesTheCachedCopy) {
  ASSERT_TRUE(zvtest::write_file(cache + "/x/y/z.txt", "z"));
  EXPECT_EQ(vfs_cache_delete("/x"), 0);
  EXPECT_FALSE(cached("/x"));
  EXPECT_EQ(vfs_cache_delete("/x"), 0) << "nothing cached";
  EXPECT_EQ(vfs_postponed_count(), 0u);
}

TEST_F(VfsSyncTest, PathsFromThePortalStayInsideTheCache) {
  ASSERT_TRUE(zvtest::write_file(home.path("outside/keep.txt"), "k"));
  ASSERT_TRUE(zvtest::write_file(cache + "/f", "f"));
  // "/a//b" and "/a/./b" would resolve to a place inside the cache, yet they are refused too: the
  // form of the path counts, not only where it leads.
  for (const char* bad : {"/../outside", "/a/../../outside", "", "/", "relative", "/a//b", "/a/./b", "/a\nb"}) {
    EXPECT_EQ(vfs_cache_delete(bad), 22) << bad;
    // /f really is cached, so the refusal must come from the target and not from the answer 0 for
    // an item that has no copy.
    EXPECT_EQ(vfs_cache_rename("/f", bad, "id", "e"), 22) << bad;
    EXPECT_EQ(vfs_cache_rename(bad, "/g", "id", "e"), 22) << bad;
  }
  EXPECT_TRUE(utf8_FileExists(home.path("outside/keep.txt").c_str()));
  EXPECT_TRUE(cached("/f"));

  // Without a drive nothing is cached, whatever the path.
  vfs_set_cache_dir("");
  // The answer is 0 and no longer 22, and the copy stays. cached() looks in the fixture's own
  // string, so it still sees the former cache folder.
  EXPECT_EQ(vfs_cache_delete("/f"), 0);
  EXPECT_TRUE(cached("/f"));
}

TEST_F(VfsSyncTest, PostponedOperationsBlockTheirPathAndWhatIsBelow) {
  vfs_postpone_op(VFS_OP_DELETE, "/b", nullptr, cache + "/b", "delete error", nullptr, nullptr);
  // An operation counts for its own path and for paths below it: /b/x/y has /b as an ancestor and
  // gives 1, while /bc merely starts with the same letters and gives 0.
  struct { const char* path; size_t count; } cases[] = {
      {"/b", 1}, {"/b/x", 1}, {"/b/x/y", 1},
      // Only ancestors: a same-named folder elsewhere or a longer name is free.
      {"/a/b/x", 0}, {"/bc", 0}, {"/bc/x", 0}, {"/", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vfs_postponed_ops_count(c.path), c.count) << c.path;
  // Returns how many operations it dropped, hence 1 and then 0.
  EXPECT_EQ(vfs_postponed_gone("/b"), 1u);
  EXPECT_EQ(vfs_postponed_gone("/b"), 0u);
  EXPECT_EQ(vfs_postponed_ops_count("/b/x"), 0u);
}

// Which pass carries out a postponed delete of a file: a folder open does;
// the file's own close and a WebSocket message leave it; the close of
// another file does, the close of a folder does not.
TEST_F(VfsSyncTest, PostponedFileDeleteWaitsForTheRightPass) {
  ASSERT_TRUE(zvtest::write_file(cache + "/k/other", "o"));
  ASSERT_TRUE(zvtest::write_file(cache + "/k/dir/in", "i"));
  // Path and number decide together: /k/other leaves the file with 0 and deletes it with 2, while
  // /k/dir with 2 leaves it.
  struct { const char* trigger; int32_t value; bool deleted; } cases[] = {
      {"/k/f", 3, false}, {"/k/f", 0, false},     {"/.tmp/", 0, false}, {"/k/other", 0, false},
      {"/k/dir", 2, false}, {"/k/other", 2, true}, {"/k/f", -1, true},   {"/k/dir", -1, true},
  };
  for (const auto& c : cases) {
    // Each row needs the file and its operation anew, since a deleting row leaves neither. The
    // file is written first because a copy changed after the postponing would be kept.
    ASSERT_TRUE(zvtest::write_file(cache + "/k/f", "f"));
    vfs_postpone_op(VFS_OP_DELETE, "/k/f", nullptr, cache + "/k/f", "delete error", nullptr, nullptr);
    vfs_retry_postponed(c.trigger, c.value);
    EXPECT_EQ(cached("/k/f"), !c.deleted) << c.trigger << " " << c.value;
    EXPECT_EQ(vfs_postponed_get("/k/f").has_value(), !c.deleted) << c.trigger << " " << c.value;
  }
}

TEST_F(VfsSyncTest, PostponedDeleteKeepsAFileModifiedSince) {
  ASSERT_TRUE(zvtest::write_file(cache + "/k/f", "f"));
  vfs_postpone_op(VFS_OP_DELETE, "/k/f", nullptr, cache + "/k/f", "delete error", nullptr, nullptr);
  // Puts the file's time 10 seconds past the postponing without sleeping. The pass below uses -1,
  // which deletes an unchanged file, so only the time can save this one.
  shift_mtime("/k/f", 10);
  vfs_retry_postponed("/k", -1);
  EXPECT_TRUE(cached("/k/f")) << "the user's change stays";
  EXPECT_FALSE(vfs_postponed_get("/k/f")) << "and the delete is dropped";

  // A folder is deleted whatever its content's times, on another folder's close.
  ASSERT_TRUE(zvtest::write_file(cache + "/k/dir/in", "i"));
  vfs_postpone_op(VFS_OP_DELETE, "/k/dir", nullptr, cache + "/k/dir", "delete error", nullptr, nullptr);
  ASSERT_TRUE(zvtest::write_file(cache + "/x/y", "y"));
  // The number 0 left a postponed file delete waiting in the test above, but it is enough for a
  // folder.
  vfs_retry_postponed("/x", 0);
  EXPECT_FALSE(cached("/k/dir"));
  EXPECT_EQ(vfs_postponed_count(), 0u);
}

TEST_F(VfsSyncTest, PostponedRenameWaitsForTheCloseThenMoves) {
  zv::set_wait_scale(0.001);  // the wait after the last close: 5 ms
  ASSERT_TRUE(zvtest::write_file(cache + "/r", "content"));
  vfs_postpone_op(VFS_OP_RENAME, "/r", (cache + "/n/r2").c_str(), cache + "/r", "rename error", "id1", "e1");
  vfs_retry_postponed("/x", -1);
  EXPECT_TRUE(cached("/r")) << "never closed: it waits";
  vfs_postponed_closed("/r");
  vfs_postponed_closed("/never-postponed");
  // Passes are repeated because the first may come before the 5 ms since the close are over.
  ASSERT_TRUE(retried_away("/r", "/r", 0));
  EXPECT_FALSE(cached("/r"));
  EXPECT_EQ(zvtest::read_file_text(cache + "/n/r2"), "content");
  EXPECT_FALSE(vfs_postponed_get("/r"));

  // A target written after the source: the source goes, the target stays.
  ASSERT_TRUE(zvtest::write_file(cache + "/r", "old"));
  // /r was just written and would be newer than /n/r2. Moving it back 100 seconds makes the target
  // the newer one.
  shift_mtime("/r", -100);
  vfs_postpone_op(VFS_OP_RENAME, "/r", (cache + "/n/r2").c_str(), cache + "/r", "rename error", "id1", "e1");
  vfs_postponed_closed("/r");
  vfs_retry_postponed("/r", 0);
  EXPECT_FALSE(cached("/r"));
  EXPECT_EQ(zvtest::read_file_text(cache + "/n/r2"), "content");
  EXPECT_FALSE(vfs_postponed_get("/r"));
}

TEST_F(VfsSyncTest, PostponedFolderRenameMergesOrWaits) {
  ASSERT_TRUE(zvtest::write_file(cache + "/d/one", "1"));
  ASSERT_TRUE(zvtest::write_file(cache + "/e/two", "2"));
  vfs_set_merge([](const std::string&, const std::string&) { return 145; });
  // The failing merge is the way to get a folder rename postponed. Unlike the file rename above,
  // it then needs no reported close before a pass completes it.
  EXPECT_EQ(vfs_cache_rename("/d", "/e", "id", "e"), 145);
  vfs_retry_postponed("/x", -1);
  EXPECT_TRUE(vfs_postponed_get("/d")) << "a merge that fails keeps it";
  vfs_set_merge({});
  vfs_retry_postponed("/x", -1);
  EXPECT_FALSE(vfs_postponed_get("/d"));
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/one"), "1");
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/two"), "2");
}

TEST_F(VfsSyncTest, VanishedItemIsForgottenSomeTimeAfterItsLastClose) {
  zv::set_wait_scale(0.001);
  // Nothing is ever written at /gone, so only the bookkeeping is tested: a missing copy alone does
  // not end the operation, the wait after a close must pass too.
  vfs_postpone_op(VFS_OP_DELETE, "/gone", nullptr, cache + "/gone", "delete error", nullptr, nullptr);
  vfs_retry_postponed("/x", -1);
  EXPECT_TRUE(vfs_postponed_get("/gone")) << "never closed: kept";
  vfs_postponed_closed("/gone");
  EXPECT_TRUE(retried_away("/gone", "/x", -1));
}

TEST(VfsStubs, AnswerZero) {
  EXPECT_EQ(vfs_invalidate("/a"), 0);
  EXPECT_EQ(vfs_new_item("/a"), 0);
}

}  // namespace
