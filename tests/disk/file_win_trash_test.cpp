/*
 * Checks the ways an item can leave its place: moved to the trash, deleted as a whole tree, or
 * deleted through DeleteItem. Every test works in a temporary home and looks at both sides, what
 * must be gone and what must survive, such as link targets and items whose removal failed. Results
 * are numeric codes, with 0 for success. Cases that depend on folder permissions run the call in a
 * child process and compare the code it returns.
 */
#include "file_win_trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/trash.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// Uses lstat so that a link is seen as itself; with stat, a link whose target is missing would
// look deleted.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

TEST(MoveToTrash, FileAndFolderLandInTheTrash) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("sync/a.txt"), "a"));
  ASSERT_TRUE(zvtest::write_file(home.path("sync/dir/b.txt"), "b"));
  EXPECT_EQ(utf8_MoveToTrash(home.path("sync/a.txt").c_str()), 0);
  EXPECT_EQ(utf8_MoveToTrash(home.path("sync/dir").c_str()), 0);
  EXPECT_FALSE(exists(home.path("sync/a.txt")));
  EXPECT_FALSE(exists(home.path("sync/dir")));
  const std::string trash = zv::home_trash_dir();
  // The item keeps its name under files, and a matching record with the ending .trashinfo appears
  // under info. A folder gets one record for itself and takes its contents along.
  EXPECT_EQ(zvtest::read_file_text(trash + "/files/a.txt"), "a");
  EXPECT_EQ(zvtest::read_file_text(trash + "/files/dir/b.txt"), "b");
  EXPECT_TRUE(exists(trash + "/info/a.txt.trashinfo"));
  EXPECT_TRUE(exists(trash + "/info/dir.trashinfo"));
  EXPECT_EQ(utf8_MoveToTrash(home.path("sync/a.txt").c_str()), 2);  // nothing there
}

// The trash refuses: the item stays, the result is non-zero, and nothing
// deletes it instead.
TEST(MoveToTrash, FailureNeverFallsBackToDelete) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("sync/keep.txt"), "keep"));
  // A plain file now sits where the trash folder belongs, so the trash cannot be set up there.
  ASSERT_TRUE(zvtest::write_file(zv::home_trash_dir(), "blocks the trash"));
  EXPECT_NE(utf8_MoveToTrash(home.path("sync/keep.txt").c_str()), 0);
  EXPECT_EQ(zvtest::read_file_text(home.path("sync/keep.txt")), "keep");
  // The blocker has to go before the second half, or the next failure could come from it and not
  // from the read-only folder.
  ASSERT_EQ(unlink(zv::home_trash_dir().c_str()), 0);

  const std::string ro = home.path("ro");
  ASSERT_TRUE(zvtest::write_file(ro + "/sub/f", "f"));
  // Taking an entry out of a folder needs write permission on that folder, so "sub" cannot be
  // moved away although it is itself writable.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  const int rc = zvtest::run_in_child([&] { return utf8_MoveToTrash((ro + "/sub").c_str()); }, true);
  // Write permission is restored before the checks, since a folder without it would not let its
  // contents be removed later.
  chmod(ro.c_str(), 0755);
  EXPECT_EQ(rc, 5);  // access denied
  EXPECT_EQ(zvtest::read_file_text(ro + "/sub/f"), "f");
}

TEST(HardDelete, NeverFollowsLinks) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("outside/keep.txt"), "keep"));
  ASSERT_TRUE(zvtest::write_file(home.path("outside/file.txt"), "file"));
  ASSERT_TRUE(zvtest::write_file(home.path("tree/a/b/c.txt"), "c"));
  // The links sit at two depths, one to a folder and one to a file, and a third is passed as the
  // top item. Following one of them would empty "outside".
  ASSERT_EQ(symlink(home.path("outside").c_str(), home.path("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(home.path("outside/file.txt").c_str(), home.path("tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink(home.path("outside").c_str(), home.path("toplink").c_str()), 0);

  EXPECT_EQ(delete_tree_hard(home.path("tree").c_str()), 0);
  EXPECT_FALSE(exists(home.path("tree")));
  // A trailing slash normally makes the system resolve the link to the folder behind it, so it has
  // to be dropped before the delete.
  EXPECT_EQ(delete_tree_hard(home.path("toplink/").c_str()), 0);  // the link itself, even with a "/"
  EXPECT_FALSE(exists(home.path("toplink")));
  EXPECT_EQ(zvtest::read_file_text(home.path("outside/keep.txt")), "keep");
  EXPECT_EQ(zvtest::read_file_text(home.path("outside/file.txt")), "file");

  // An empty path and the root are refused with 87 as arguments, unlike a missing item, which
  // gives 2.
  EXPECT_EQ(delete_tree_hard(""), 87);
  EXPECT_EQ(delete_tree_hard("/"), 87);
  EXPECT_EQ(delete_tree_hard(home.path("none").c_str()), 2);
}

TEST(HardDelete, OpensUpReadOnlyFolders) {
  zvtest::TempHome home;
  const std::string tree = home.path("tree");
  ASSERT_TRUE(zvtest::write_file(tree + "/ro/f", "f"));
  ASSERT_TRUE(zvtest::write_file(tree + "/closed/g", "g"));
  ASSERT_EQ(chmod((tree + "/ro").c_str(), 0555), 0);
  // Mode 0 stops even the listing of the folder, while 0555 above only stops removal of its
  // entries. The delete must change both modes before it can go on.
  ASSERT_EQ(chmod((tree + "/closed").c_str(), 0), 0);
  EXPECT_EQ(zvtest::run_in_child([&] { return delete_tree_hard(tree.c_str()); }, true), 0);
  EXPECT_FALSE(exists(tree));
}

TEST(DeleteItem, FilesFoldersAndLinks) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("d/x/y"), "y"));
  ASSERT_TRUE(zvtest::write_file(home.path("f"), "f"));
  ASSERT_TRUE(zvtest::write_file(home.path("target/t"), "t"));
  ASSERT_EQ(symlink(home.path("target").c_str(), home.path("link").c_str()), 0);
  EXPECT_EQ(DeleteItem(home.path("d").c_str()), 0);
  EXPECT_EQ(DeleteItem(home.path("f").c_str()), 0);
  EXPECT_EQ(DeleteItem(home.path("link").c_str()), 0);
  EXPECT_FALSE(exists(home.path("d")));
  EXPECT_FALSE(exists(home.path("f")));
  EXPECT_FALSE(exists(home.path("link")));
  EXPECT_EQ(zvtest::read_file_text(home.path("target/t")), "t");
  EXPECT_EQ(DeleteItem(home.path("f").c_str()), 2);

  // A folder that cannot be deleted reports the error and stays.
  const std::string ro = home.path("ro");
  ASSERT_TRUE(zvtest::write_file(ro + "/d/f", "f"));
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  const int rc = zvtest::run_in_child([&] { return DeleteItem((ro + "/d").c_str()); }, true);
  chmod(ro.c_str(), 0755);
  EXPECT_EQ(rc, 5);
  EXPECT_TRUE(exists(ro + "/d"));
}

}  // namespace
