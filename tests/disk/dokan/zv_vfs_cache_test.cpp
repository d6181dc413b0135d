// The drive's cache folder: cache paths of drive and server paths (nothing
// outside the folder is ever named) and the deletions of cached copies,
// which keep content that is not on the portal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

struct VfsCacheTest : zvtest::FilesDbTest {
  std::string cache;

  void SetUp() override {
    FilesDbTest::SetUp();
    cache = home.path("cache/bob@p.example");
    ASSERT_EQ(zv::make_dirs(cache), 0);
    vfs_set_cache_dir(cache + "/");  // a trailing "/" is dropped
    vfs_publish(account.get(), env);
  }
  void TearDown() override {
    vfs_publish(nullptr, nullptr);
    vfs_set_cache_dir("");
    FilesDbTest::TearDown();
  }
  std::string at(const std::string& rel) const { return cache + rel; }

  // A cached copy of what the portal holds: the record's remote side has its
  // size, and the copy the portal's time.
  void cached(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(at(rel), content));
    const zvtest::Part part = zvtest::Part{}.with_ots(kPortalTime);
    zvtest::Part sized = part;
    sized.size = content.size();
    put_synced(rel, sized);
    ASSERT_TRUE(zvtest::set_mtime_ms(at(rel), kPortalTime));
  }
  static constexpr uint64_t kPortalTime = 1700000000000;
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
  cached("/one.txt", "1");
  std::string out = zvtest::captured_stdout([] { EXPECT_EQ(vfs_delete_cache2("/one.txt"), 0); });
  EXPECT_FALSE(zvtest::path_exists(at("/one.txt")));
  EXPECT_TRUE(zvtest::contains(out, "Done (1 items)")) << out;

  cached("/Tree/a.txt", "a");
  cached("/Tree/Sub/b.txt", "b");
  cached("/Tree/Sub/Deeper/c.txt", "c");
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

// Content that is not on the portal is never freed: the only copy of a file
// made or changed on the drive is its cached copy.
TEST_F(VfsCacheTest, ContentNotOnThePortalStays) {
  cached("/F/synced.txt", "same");
  ASSERT_TRUE(zvtest::write_file(at("/F/new.txt"), "made on the drive"));  // no record
  cached("/F/grown.txt", "abc");
  ASSERT_TRUE(zvtest::write_file(at("/F/grown.txt"), "abcdef"));
  ASSERT_TRUE(zvtest::set_mtime_ms(at("/F/grown.txt"), kPortalTime));
  cached("/F/touched.txt", "abc");
  ASSERT_TRUE(zvtest::set_mtime_ms(at("/F/touched.txt"), kPortalTime + 5000));
  ASSERT_TRUE(zvtest::write_file(at("/F/gone.txt"), "x"));
  put_synced("/F/gone.txt", zvtest::Part{}.with_ots(kPortalTime).as_deleted());
  cached("/F/open.txt", "o");
  DOKAN_FILE_INFO info{};
  ZvInitCtx(&info, u"\\F\\open.txt");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ZvSetHandle(&info, fds[0]);  // held by an open of the drive

  const std::string out = zvtest::captured_stdout([] { EXPECT_EQ(vfs_delete_cache2("/F"), 0); });
  EXPECT_FALSE(zvtest::path_exists(at("/F/synced.txt")));
  const struct {
    const char* rel;
    const char* why;
  } kept[] = {{"/F/new.txt", "not on the portal"},
              {"/F/grown.txt", "changed, not uploaded"},
              {"/F/touched.txt", "changed, not uploaded"},
              {"/F/gone.txt", "not on the portal"},
              {"/F/open.txt", "open on the drive"}};
  for (const auto& k : kept) {
    EXPECT_TRUE(zvtest::path_exists(at(k.rel))) << k.rel;
    EXPECT_TRUE(zvtest::contains(out, std::string("Kept in cache (") + k.why + "): " + at(k.rel))) << out;
  }
  EXPECT_TRUE(zvtest::contains(out, "Done (1 items)")) << out;
  ZvCloseCtx(&info, "test", 0);
  close(fds[1]);
  EXPECT_EQ(vfs_copy_must_stay(at("/F/open.txt")), "") << "closed: it may go now";
}

TEST_F(VfsCacheTest, DeletingAPathOrTheWholeCache) {
  cached("/Docs/a.txt", "a");
  cached("/b.txt", "b");
  EXPECT_EQ(vfs_delete_cache("/Docs"), 0);
  EXPECT_FALSE(zvtest::path_exists(at("/Docs")));
  EXPECT_TRUE(zvtest::path_exists(at("/b.txt")));
  EXPECT_EQ(vfs_delete_cache(""), 0);
  EXPECT_FALSE(zvtest::path_exists(cache)) << "the folder itself goes too";

  // What is not on the portal keeps its folders.
  ASSERT_TRUE(zvtest::write_file(at("/Mine/only.txt"), "only here"));
  cached("/Other/x.txt", "x");
  EXPECT_EQ(vfs_delete_cache(""), 0);
  EXPECT_EQ(zvtest::read_file_text(at("/Mine/only.txt")), "only here");
  EXPECT_FALSE(zvtest::path_exists(at("/Other")));
}

}  // namespace
