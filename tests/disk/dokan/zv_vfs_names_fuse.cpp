// What ordinary tools meet on the drive beyond reads and writes: a name
// written in decomposed Unicode is one item; deleting a tree of files asks
// the portal for its changes once per burst, not once per file; chmod
// keeps what the portal can keep (the write bits) and refuses the rest as
// a Linux file system without modes does; fallocate works or changes
// nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

struct DriveNamesFuse : zvtest::DriveFuse {};

// "é" written as "e" and a combining accent (as some systems store it) is
// the same name as the composed "é" the portal keeps: one entry, opened by
// either form.
TEST_F(DriveNamesFuse, ANameInDecomposedFormIsOneItem) {
  const std::string composed = "Caf\xC3\xA9.txt";     // U+00E9
  const std::string decomposed = "Cafe\xCC\x81.txt";  // e + U+0301
  const std::string other_composed = "\xC3\x9C" "ber.txt";   // U+00DC
  const std::string other_decomposed = "U\xCC\x88" "ber.txt";  // U + U+0308
  emu->put("/N/" + other_composed, "from the portal");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return names_in(point + "/N").size() == 1; }));
  ASSERT_TRUE(zvtest::write_file(point + "/N/" + decomposed, "written decomposed"));
  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_EQ(names_in(point + "/N").size(), 2u) << testing::PrintToString(names_in(point + "/N"));
  for (const std::string& name : {composed, decomposed})
    EXPECT_EQ(zvtest::read_file_text(point + "/N/" + name), "written decomposed") << name;
  for (const std::string& name : {other_composed, other_decomposed})
    EXPECT_EQ(zvtest::read_file_text(point + "/N/" + name), "from the portal") << name;
  EXPECT_EQ(zvtest::portal_tree(*emu).size(), 3u);
}

// rm -rf of a tree: the portal gets one Delete per item and the drive asks
// for the portal's changes a few times, not once per file.
TEST_F(DriveNamesFuse, DeletingATreeAsksForChangesOncePerBurst) {
  for (int i = 0; i < 120; ++i) emu->put("/T/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return names_in(point + "/T").size() == 4; }));
  emu->clear_journal();
  ASSERT_EQ(sh("rm -rf '" + point + "/T'"), 0);
  EXPECT_EQ(converge(), "") << fendo->out();
  int snapshots = 0, deletes = 0;
  for (const auto& r : emu->journal()) {
    if (r.value("action", "") == "Snapshot") ++snapshots;
    if (r.value("action", "") == "Delete") ++deletes;
  }
  EXPECT_GE(deletes, 120);
  EXPECT_LE(snapshots, 10) << "one pull per delete";
}

// The portal keeps one mode bit of a file: read-only or not, and only its
// owner reaches the mount. chmod keeps the owner's write bit, takes the
// group's and others' bits without keeping them, and refuses anything
// else with EPERM (as vfat mounted with umask 077 does), so no program
// believes it made a file executable.
TEST_F(DriveNamesFuse, ChmodKeepsWhatThePortalCanKeep) {
  emu->put("/m.txt", "m");
  mount();
  const std::string f = point + "/m.txt";
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(f) == "m"; }));
  const struct {
    mode_t mode;
    int err;
    mode_t shown;  // the permission bits afterwards
  } cases[] = {
      {0444, 0, 0400}, {0644, 0, 0600}, {0400, 0, 0400}, {0600, 0, 0600}, {0664, 0, 0600},
      {0755, EPERM, 0600}, {0700, EPERM, 0600}, {04644, EPERM, 0600}, {0200, EPERM, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    errno = 0;
    EXPECT_EQ(chmod(f.c_str(), c.mode) == 0 ? 0 : errno, c.err);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.shown);
  }
}

// fallocate makes room as on any file system (the file grows, zero bytes,
// and the portal gets them); what it cannot do fails and changes nothing.
TEST_F(DriveNamesFuse, FallocateWorksOrChangesNothing) {
  emu->put("/keep.bin", "0123456789");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/keep.bin") == "0123456789"; }));
  ASSERT_EQ(sh("fallocate -l 100000 '" + point + "/new.bin'"), 0);
  EXPECT_NE(sh("fallocate -p -o 2 -l 4 '" + point + "/keep.bin' 2>/dev/null"), 0) << "holes are not kept";
  ASSERT_EQ(sh("fallocate -n -l 1000000 '" + point + "/keep.bin'"), 0) << "room without a new size";
  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_EQ(emu->file("/new.bin"), std::string(100000, '\0'));
  EXPECT_EQ(emu->file("/keep.bin"), "0123456789");
}

}  // namespace
