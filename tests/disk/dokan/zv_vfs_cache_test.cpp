// The drive's cache folder: cache paths of drive and server paths (nothing
// outside the folder is ever named) and the deletions of cached copies.
#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

struct VfsCacheTest : ::testing::Test {
  zvtest::TempHome home;
  std::string cache = home.path("cache/ann@p.example");

  void SetUp() override {
    ASSERT_EQ(zv::make_dirs(cache), 0);
    vfs_set_cache_dir(cache + "/");  // a trailing "/" is dropped
  }
  void TearDown() override { vfs_set_cache_dir(""); }
  std::string at(const std::string& rel) const { return cache + rel; }
};

TEST_F(VfsCacheTest, CachePathsStayInTheCacheFolder) {
  const struct {
    const char* server_path;
    const char* cache_path;  // after the cache folder; nullptr: refused
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/Docs/a.txt", "/Docs/a.txt"},
      {"/a b/c\\d", "/a b/c\\d"},
      {"/../etc/passwd", nullptr},
      {"/Docs/../../x", nullptr},
      {"/Docs//a.txt", nullptr},
      {"/Docs/./a.txt", nullptr},
      {"/Docs/", nullptr},
      {"Docs/a.txt", nullptr},
      {"/bad\x01name", nullptr},
      {"/bad\x7fname", nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = vfs_cache_path(c.server_path);
    EXPECT_EQ(got, c.cache_path ? cache + c.cache_path : std::string()) << c.server_path;
  }
  vfs_set_cache_dir("");
  EXPECT_EQ(vfs_cache_path("/a"), "") << "no drive: nothing is cached";
}

TEST_F(VfsCacheTest, DrivePathsBecomeCachePaths) {
  std::u16string out;
  ASSERT_TRUE(GetFilePath(out, u"\\"));
  EXPECT_EQ(out, std::u16string(cache.begin(), cache.end()) + u"/");
  ASSERT_TRUE(GetFilePath(out, u"\\Docs\\\u00e9t\u00e9.txt"));
  EXPECT_EQ(out, std::u16string(cache.begin(), cache.end()) + u"/Docs/\u00e9t\u00e9.txt");
  // The buffer holds 33,000 units with its terminator.
  const size_t room = VFS_CACHE_PATH_UNITS - 1 - cache.size();
  std::u16string longest = u"\\" + std::u16string(room - 1, u'a');
  EXPECT_TRUE(GetFilePath(out, longest.c_str()));
  longest += u'a';
  EXPECT_FALSE(GetFilePath(out, longest.c_str()));
  EXPECT_TRUE(out.empty());
  vfs_set_cache_dir("");
  EXPECT_FALSE(GetFilePath(out, u"\\a"));
}

TEST_F(VfsCacheTest, FreeingSpaceOfAFileOrAFolderTree) {
  ASSERT_TRUE(zvtest::write_file(at("/one.txt"), "1"));
  std::string out = zvtest::captured_stdout([] { EXPECT_EQ(vfs_delete_cache2("/one.txt"), 0); });
  EXPECT_FALSE(zvtest::path_exists(at("/one.txt")));
  EXPECT_TRUE(zvtest::contains(out, "Done (1 items)")) << out;

  ASSERT_TRUE(zvtest::write_file(at("/Tree/a.txt"), "a"));
  ASSERT_TRUE(zvtest::write_file(at("/Tree/Sub/b.txt"), "b"));
  ASSERT_TRUE(zvtest::write_file(at("/Tree/Sub/Deeper/c.txt"), "c"));
  out = zvtest::captured_stdout([] { EXPECT_EQ(vfs_delete_cache2("/Tree"), 0); });
  EXPECT_TRUE(zvtest::path_exists(at("/Tree"))) << "the folder itself stays";
  EXPECT_FALSE(zvtest::path_exists(at("/Tree/a.txt")));
  EXPECT_FALSE(zvtest::path_exists(at("/Tree/Sub")));
  EXPECT_TRUE(zvtest::contains(out, "Done (5 items)")) << "three files and two folders: " << out;

  out = zvtest::captured_stdout([] { EXPECT_EQ(vfs_delete_cache2("/never.txt"), 0); });
  EXPECT_TRUE(zvtest::contains(out, "Delete failed, err=2 (" + at("/never.txt") + ")")) << out;
  EXPECT_TRUE(zvtest::contains(out, "Done (0 items)")) << out;

  // A path that would lead out of the cache deletes nothing.
  ASSERT_TRUE(zvtest::write_file(home.path("cache/outside.txt"), "keep"));
  EXPECT_EQ(vfs_delete_cache2("/../outside.txt"), 0);
  EXPECT_EQ(vfs_delete_cache("/../outside.txt"), 0);
  EXPECT_EQ(zvtest::read_file_text(home.path("cache/outside.txt")), "keep");
}

TEST_F(VfsCacheTest, DeletingAPathOrTheWholeCache) {
  ASSERT_TRUE(zvtest::write_file(at("/Docs/a.txt"), "a"));
  ASSERT_TRUE(zvtest::write_file(at("/b.txt"), "b"));
  EXPECT_EQ(vfs_delete_cache("/Docs"), 0);
  EXPECT_FALSE(zvtest::path_exists(at("/Docs")));
  EXPECT_TRUE(zvtest::path_exists(at("/b.txt")));
  EXPECT_EQ(vfs_delete_cache(""), 0);
  EXPECT_FALSE(zvtest::path_exists(cache)) << "the folder itself goes too";
}

}  // namespace
