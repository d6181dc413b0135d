/*
 * Moves files, folders and links to the trash and checks both halves of each result: the item
 * under files/ and the text under info/ that records where it came from. Each test works in a
 * TempHome, whose home trash is therefore its own; the volume test is the exception and writes to
 * a trash at the top of /dev/shm, which it has to clear by hand. The two failure tests check the
 * opposite: the item is still readable at its old place. The helpers exists and info_of do the
 * looking, so the tests read the disk and not just the return code.
 */
#include "platform/trash.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// lstat does not follow links, so a link whose target is gone still counts as existing. Any
// failure of lstat reads as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// A missing info file gives an empty text, which the orphan check relies on.
std::string info_of(const std::string& name) {
  return zvtest::read_file_text(zv::home_trash_dir() + "/info/" + name + ".trashinfo");
}

TEST(Trash, FileAndFolderLandWithTheirInfo) {
  zvtest::TempHome home;
  const std::string dir = home.path("sync/a b%");
  ASSERT_TRUE(zvtest::write_file(dir + "/f.txt", "file"));
  ASSERT_TRUE(zvtest::write_file(dir + "/sub/g", "g"));

  std::string where;
  ASSERT_EQ(zv::trash_item(dir + "/f.txt", &where), 0);
  EXPECT_FALSE(exists(dir + "/f.txt"));
  EXPECT_EQ(where, zv::home_trash_dir() + "/files/f.txt");
  EXPECT_EQ(zvtest::read_file_text(where), "file");
  std::string info = info_of("f.txt");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  // The stored path is percent-encoded but keeps its slashes: the folder "a b%" becomes
  // "a%20b%25".
  EXPECT_NE(info.find("Path=" + zv::trash_url_encode(home.root()) + "/sync/a%20b%25/f.txt\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("\nDeletionDate=20"), std::string::npos) << info;

  ASSERT_EQ(zv::trash_item(dir + "/sub/"), 0);  // a trailing "/" names the folder
  EXPECT_FALSE(exists(dir + "/sub"));
  EXPECT_EQ(zvtest::read_file_text(zv::home_trash_dir() + "/files/sub/g"), "g");
  EXPECT_NE(info_of("sub").find("/sync/a%20b%25/sub\n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(zv::home_trash_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zv::trash_item(dir + "/missing"), ENOENT);
}

TEST(Trash, SameNameNeverOverwritesAnOlderItem) {
  zvtest::TempHome home;
  // The rounds yield same.txt, same.txt.2 and same.txt.3, so the next number would be 4, which the
  // orphan then takes.
  for (int i = 0; i < 3; ++i) {
    const std::string p = home.path("d" + std::to_string(i) + "/same.txt");
    ASSERT_TRUE(zvtest::write_file(p, "v" + std::to_string(i)));
    ASSERT_EQ(zv::trash_item(p), 0);
  }
  // An orphan item without info also keeps its name.
  ASSERT_TRUE(zvtest::write_file(zv::home_trash_dir() + "/files/same.txt.4", "orphan"));
  const std::string p = home.path("d3/same.txt");
  ASSERT_TRUE(zvtest::write_file(p, "v3"));
  std::string where;
  ASSERT_EQ(zv::trash_item(p, &where), 0);
  EXPECT_EQ(where, zv::home_trash_dir() + "/files/same.txt.5");

  const std::string files = zv::home_trash_dir() + "/files/";
  EXPECT_EQ(zvtest::read_file_text(files + "same.txt"), "v0");
  EXPECT_EQ(zvtest::read_file_text(files + "same.txt.2"), "v1");
  EXPECT_EQ(zvtest::read_file_text(files + "same.txt.3"), "v2");
  EXPECT_EQ(zvtest::read_file_text(files + "same.txt.4"), "orphan");
  EXPECT_EQ(zvtest::read_file_text(files + "same.txt.5"), "v3");
  EXPECT_NE(info_of("same.txt.2").find("/d1/same.txt\n"), std::string::npos);
  // The number skipped because of the orphan must not leave an info file behind, or the orphan
  // would seem to come from d3.
  EXPECT_TRUE(info_of("same.txt.4").empty());
}

TEST(Trash, LinkGoesAloneAndLongNamesFit) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("target/keep"), "keep"));
  ASSERT_EQ(symlink(home.path("target").c_str(), home.path("link").c_str()), 0);
  std::string where;
  ASSERT_EQ(zv::trash_item(home.path("link"), &where), 0);
  // stat would follow the link and report the target folder, so only lstat can show that the link
  // itself was moved.
  struct stat st {};
  ASSERT_EQ(lstat(where.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(zvtest::read_file_text(home.path("target/keep")), "keep");

  std::string name;
  for (int i = 0; i < 60; ++i) name += "\xc3\xa9";  // 120 bytes of two-byte letters
  // With the 10 bytes of ".trashinfo" the info name would have 260 bytes, over the usual limit of
  // 255. Cutting at 245 would keep 115 bytes of the two-byte letters, an odd number, and so end
  // inside one.
  name = std::string(130, 'a') + name;                // 250 bytes
  ASSERT_TRUE(zvtest::write_file(home.path("l/" + name), "long"));
  ASSERT_EQ(zv::trash_item(home.path("l/" + name), &where), 0);
  EXPECT_EQ(zvtest::read_file_text(where), "long");
  std::string base = where.substr(where.rfind('/') + 1);
  EXPECT_LT(base.size(), name.size());
  EXPECT_EQ(name.compare(0, base.size(), base), 0);
  // A first byte such as 0xC3 gives 0xC0 under the mask, while a second byte such as 0xA9 gives
  // 0x80 and an "a" gives 0x40. Only a name ending in a first byte fails.
  EXPECT_NE((static_cast<unsigned char>(base.back()) & 0xC0), 0xC0u);  // not cut inside a letter
}

// A trash that cannot be made: the item stays and the error comes back.
TEST(Trash, FailureLeavesTheItemInPlace) {
  zvtest::TempHome home;
  const std::string item = home.path("sync/doc.txt");
  ASSERT_TRUE(zvtest::write_file(item, "doc"));
  // A plain file sits where the trash folder belongs, so no folder can be made beneath it.
  ASSERT_TRUE(zvtest::write_file(zv::home_trash_dir(), "not a folder"));
  EXPECT_EQ(zv::trash_item(item), ENOTDIR);
  EXPECT_EQ(zvtest::read_file_text(item), "doc");
}

// The item's folder refuses the move: item and trash stay as they were.
TEST(Trash, ReadOnlyParentLeavesTheItemAndNoInfo) {
  zvtest::TempHome home;
  const std::string dir = home.path("ro");
  ASSERT_TRUE(zvtest::write_file(dir + "/doc.txt", "doc"));
  // The info folder exists before the attempt, so the absence checked at the end concerns the file
  // and not a trash that was never made.
  ASSERT_EQ(zv::make_dirs(zv::home_trash_dir() + "/info"), 0);
  // Moving an entry out needs write permission on its folder, not on the file.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  int rc = zvtest::run_in_child([&] { return zv::trash_item(dir + "/doc.txt"); }, true);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(rc, EACCES);
  EXPECT_EQ(zvtest::read_file_text(dir + "/doc.txt"), "doc");
  EXPECT_FALSE(exists(zv::home_trash_dir() + "/info/doc.txt.trashinfo"));
}

TEST(Trash, OtherVolumeUsesItsTopDirTrash) {
  zvtest::TempHome home;
  struct stat shm {}, tmp {};
  if (stat("/dev/shm", &shm) != 0 || stat(home.root().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable volume at /dev/shm";
  char tmpl[] = "/dev/shm/zvtrash.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(zv::volume_top_dir(dir), "/dev/shm");
  ASSERT_TRUE(zvtest::write_file(dir + "/x.txt", "x"));
  std::string where;
  ASSERT_EQ(zv::trash_item(dir + "/x.txt", &where), 0);
  const std::string trash = "/dev/shm/.Trash-" + std::to_string(geteuid());
  EXPECT_EQ(where.rfind(trash + "/files/", 0), 0u) << where;
  EXPECT_EQ(zvtest::read_file_text(where), "x");
  const std::string name = where.substr(where.rfind('/') + 1);
  const std::string info_path = trash + "/info/" + name + ".trashinfo";
  // "/dev/shm/" has 9 characters, so the expected path starts at "zvtrash.": on another volume it
  // is relative to the top folder, where the home trash records an absolute one.
  EXPECT_NE(zvtest::read_file_text(info_path).find("\nPath=" + dir.substr(9) + "/x.txt\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unlink(where.c_str());
  unlink(info_path.c_str());
  zvtest::remove_tree(dir);
  // Leave no empty trash behind (rmdir keeps anything another program put there).
  rmdir((trash + "/files").c_str());
  rmdir((trash + "/info").c_str());
  rmdir(trash.c_str());
}

}  // namespace
