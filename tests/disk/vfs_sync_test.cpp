#include "vfs_sync.h"

#include <gtest/gtest.h>

#include "path_rules.h"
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
    for (const char* p : {"/a", "/d", "/x", "/f"}) vfs_postponed_remove(p);
  }
  bool cached(const std::string& path) { return utf8_FileExists((cache + path).c_str()); }
};

TEST_F(VfsSyncTest, RenameMovesTheCachedCopy) {
  ASSERT_TRUE(zvtest::write_file(cache + "/a/f.txt", "x"));
  EXPECT_EQ(vfs_rename_in_cache("/a", "/new/deeper/b", "id", "e"), 0);
  EXPECT_EQ(zvtest::read_file_text(cache + "/new/deeper/b/f.txt"), "x");
  EXPECT_FALSE(cached("/a"));
  EXPECT_EQ(vfs_rename_in_cache("/never", "/b", "id", "e"), 0) << "nothing cached, nothing to do";
  EXPECT_EQ(vfs_postponed_count(), 0u);
}

TEST_F(VfsSyncTest, ExistingTargetFolderIsMergedOrPostponed) {
  ASSERT_TRUE(zvtest::write_file(cache + "/d/one", "1"));
  ASSERT_TRUE(zvtest::write_file(cache + "/e/two", "2"));
  // A merge that fails leaves the rename waiting as a postponed operation.
  vfs_set_merge([](const std::string&, const std::string&) { return 145; });
  EXPECT_EQ(vfs_rename_in_cache("/d", "/e", "id", "e"), 145);
  auto op = vfs_postponed_get("/d");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, "rename");
  EXPECT_EQ(op->reason, "rename error");
  EXPECT_EQ(op->new_path, "/e");
  vfs_postponed_remove("/d");

  std::string merged_from, merged_to;
  vfs_set_merge([&](const std::string& from, const std::string& to) {
    merged_from = from;
    merged_to = to;
    return 0;
  });
  EXPECT_EQ(vfs_rename_in_cache("/d", "/e", "id", "e"), 0);
  EXPECT_EQ(merged_from, cache + "/d");
  EXPECT_EQ(merged_to, cache + "/e");
  EXPECT_FALSE(vfs_postponed_get("/d"));

  // The default merge is the folder merge: both trees end up in the target.
  vfs_set_merge({});
  EXPECT_EQ(vfs_rename_in_cache("/d", "/e", "id", "e"), 0);
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/one"), "1");
  EXPECT_EQ(zvtest::read_file_text(cache + "/e/two"), "2");
  EXPECT_FALSE(cached("/d"));
}

TEST_F(VfsSyncTest, DeleteRemovesTheCachedCopy) {
  ASSERT_TRUE(zvtest::write_file(cache + "/x/y/z.txt", "z"));
  EXPECT_EQ(vfs_delete_in_cache("/x"), 0);
  EXPECT_FALSE(cached("/x"));
  EXPECT_EQ(vfs_delete_in_cache("/x"), 0) << "nothing cached";
  EXPECT_EQ(vfs_postponed_count(), 0u);
}

TEST_F(VfsSyncTest, PathsFromThePortalStayInsideTheCache) {
  ASSERT_TRUE(zvtest::write_file(home.path("outside/keep.txt"), "k"));
  ASSERT_TRUE(zvtest::write_file(cache + "/f", "f"));
  for (const char* bad : {"/../outside", "/a/../../outside", "", "/", "relative", "/a//b", "/a/./b", "/a\nb"}) {
    EXPECT_EQ(vfs_delete_in_cache(bad), 22) << bad;
    EXPECT_EQ(vfs_rename_in_cache("/f", bad, "id", "e"), 22) << bad;
    EXPECT_EQ(vfs_rename_in_cache(bad, "/g", "id", "e"), 22) << bad;
  }
  EXPECT_TRUE(utf8_FileExists(home.path("outside/keep.txt").c_str()));
  EXPECT_TRUE(cached("/f"));

  // Without a drive nothing is cached, whatever the path.
  vfs_set_cache_dir("");
  EXPECT_EQ(vfs_delete_in_cache("/f"), 0);
  EXPECT_TRUE(cached("/f"));
}

TEST(VfsStubs, AnswerZero) {
  EXPECT_EQ(vfs_invalidate("/a"), 0);
  EXPECT_EQ(vfs_new_item("/a"), 0);
}

}  // namespace
