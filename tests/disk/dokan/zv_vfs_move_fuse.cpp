// Renames and moves on the mounted drive reach the portal (the emulator)
// as renames, never as an upload and a delete; a rename the portal refuses
// is undone on the drive; editors that save through a temporary file
// renamed over the target, and rsync without --inplace, end with the
// portal holding what the drive shows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(command.c_str()); }

struct DriveMoveFuse : zvtest::DriveFuse {
  // Portal writes other than renames since the journal was cleared.
  std::string uploads_or_deletes() {
    std::string seen;
    for (const auto& r : emu->journal()) {
      const std::string action = r.value("action", "");
      if (action == "Upload" || action == "Delete") seen += action + " " + r.value("path", "") + "; ";
    }
    return seen;
  }
};

TEST_F(DriveMoveFuse, FilesAndFoldersMovedOnTheDriveAreRenamedOnThePortal) {
  emu->put("/A/a.txt", "a");
  emu->put("/B/keep.txt", "k");
  emu->put("/F/x.txt", "x");
  emu->put("/F/sub/y.txt", "y");
  emu->put("/plain.txt", "p");
  emu->put("/taken.txt", "t");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/A/a.txt") == "a"; }));
  ASSERT_EQ(zvtest::read_file_text(point + "/F/x.txt"), "x");
  emu->clear_journal();

  // A cached file within its folder, a file only on the portal across
  // folders, a folder partly cached into another folder.
  ASSERT_EQ(rename((point + "/A/a.txt").c_str(), (point + "/A/a2.txt").c_str()), 0) << errno;
  ASSERT_EQ(rename((point + "/plain.txt").c_str(), (point + "/B/plain.txt").c_str()), 0) << errno;
  ASSERT_EQ(rename((point + "/F").c_str(), (point + "/B/F2").c_str()), 0) << errno;
  // Never over an item when asked not to.
  errno = 0;
  EXPECT_EQ(renameat2(AT_FDCWD, (point + "/B/plain.txt").c_str(), AT_FDCWD, (point + "/taken.txt").c_str(),
                      RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);

  EXPECT_TRUE(zvtest::eventually([&] {
    const zvtest::Tree t = zvtest::portal_tree(*emu);
    return t.count("/A/a2.txt") && t.count("/B/plain.txt") && t.count("/B/F2/x.txt") && t.count("/B/F2/sub/y.txt") &&
           !t.count("/A/a.txt") && !t.count("/plain.txt") && !t.count("/F") && t.at("/taken.txt").content == "t";
  }));
  EXPECT_EQ(emu->file("/B/F2/sub/y.txt"), "y");
  EXPECT_EQ(uploads_or_deletes(), "");
  EXPECT_EQ(zvtest::read_file_text(point + "/B/F2/x.txt"), "x");
  EXPECT_EQ(zvtest::read_file_text(point + "/B/plain.txt"), "p");
  EXPECT_EQ(converge(), "");
}

TEST_F(DriveMoveFuse, ARenameThePortalRefusesIsUndone) {
  emu->put("/r.txt", "r");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/r.txt") == "r"; }));
  emu->fail("action=Update&json=access_denied&count=100000");
  errno = 0;
  EXPECT_EQ(rename((point + "/r.txt").c_str(), (point + "/r2.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(zvtest::read_file_text(point + "/r.txt"), "r");
  EXPECT_FALSE(fs::exists(point + "/r2.txt"));
  EXPECT_TRUE(fs::exists(cache() + "/r.txt"));
  emu->clear_faults();
  ASSERT_EQ(rename((point + "/r.txt").c_str(), (point + "/r2.txt").c_str()), 0) << errno;
  EXPECT_TRUE(zvtest::eventually([&] {
    const zvtest::Tree t = zvtest::portal_tree(*emu);
    return t.count("/r2.txt") && !t.count("/r.txt");
  }));
  EXPECT_EQ(converge(), "");
}

TEST_F(DriveMoveFuse, SavesThroughATemporaryFileAndRsyncReachThePortal) {
  emu->put("/doc.txt", "version 1");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/doc.txt") == "version 1"; }));
  // An editor's save: the new content in a temporary file, renamed over.
  ASSERT_TRUE(zvtest::write_file(point + "/.doc.txt.tmp", "version 2"));
  ASSERT_EQ(rename((point + "/.doc.txt.tmp").c_str(), (point + "/doc.txt").c_str()), 0) << errno;
  EXPECT_EQ(zvtest::read_file_text(point + "/doc.txt"), "version 2");
  // Another editor's: the file renamed to a backup name, written anew, the
  // backup deleted.
  ASSERT_EQ(rename((point + "/doc.txt").c_str(), (point + "/doc.txt~").c_str()), 0) << errno;
  ASSERT_TRUE(zvtest::write_file(point + "/doc.txt", "version 3"));
  ASSERT_EQ(unlink((point + "/doc.txt~").c_str()), 0);

  // rsync writes each file under a temporary name and renames it: first
  // new files, then over the files it wrote.
  const std::string other = home.path("other");
  ASSERT_TRUE(zvtest::write_file(other + "/r1.bin", zvtest::random_bytes(200000, 3)));
  ASSERT_TRUE(zvtest::write_file(other + "/sub/r2.txt", "first"));
  ASSERT_EQ(sh("rsync -a '" + other + "/' '" + point + "/Synced/'"), 0);
  ASSERT_TRUE(zvtest::write_file(other + "/sub/r2.txt", "second, longer"));
  ASSERT_EQ(sh("rsync -a '" + other + "/' '" + point + "/Synced/'"), 0);

  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_EQ(emu->file("/doc.txt"), "version 3");
  EXPECT_EQ(emu->file("/Synced/sub/r2.txt"), "second, longer");
}

// A file only on the portal moved over a cached one: the replaced file is
// set aside on the portal, and that copy goes once the move succeeded (its
// bytes are in the trash), also when its delete fails at first.
TEST_F(DriveMoveFuse, TheAsideCopyOfAReplacedFileGoesEvenWhenItsDeleteFailsAtFirst) {
  emu->put("/over_src.txt", "new");
  emu->put("/over.txt", "old");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/over.txt") == "old"; }));
  emu->fail("action=Delete&drop=1&count=-1");
  ASSERT_EQ(rename((point + "/over_src.txt").c_str(), (point + "/over.txt").c_str()), 0) << errno;
  EXPECT_EQ(zvtest::read_file_text(point + "/over.txt"), "new");
  ASSERT_TRUE(zvtest::eventually([&] { return fendo->out().find("Delete on the portal held") != std::string::npos; }))
      << fendo->out();
  EXPECT_EQ(zvtest::portal_tree(*emu).size(), 2u) << "the aside copy stays while its delete fails";
  emu->clear_faults();
  EXPECT_EQ(converge(), "") << fendo->out();
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  EXPECT_EQ(portal.size(), 1u);
  EXPECT_EQ(emu->file("/over.txt"), "new");
  EXPECT_EQ(zvtest::read_file_text(home.path("home/.local/share/Trash/files/over.txt")), "old");
}

TEST_F(DriveMoveFuse, AWriteUnderAHeldPortalRenameIsSentUnderTheNewName) {
  // The portal moves the folder; a file in the cache's way holds the rename.
  ASSERT_NO_FATAL_FAILURE(hold_portal_move_of_a());
  ASSERT_TRUE(zvtest::write_file(point + "/A/x.txt", "x2"));
  ASSERT_TRUE(zvtest::eventually([&] { return fendo->out().find("Postponed upload (/A/x.txt)") != std::string::npos; }));
  // Sent under the old name it would bring /A back on the portal.
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/A/x.txt"));
  ASSERT_EQ(unlink((cache() + "/C").c_str()), 0);
  EXPECT_TRUE(zvtest::eventually([&] {
    std::error_code ec;
    fs::directory_iterator(point, ec);
    return emu->file("/C/A/x.txt") == "x2";
  })) << fendo->out();
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/A"));
}

}  // namespace
