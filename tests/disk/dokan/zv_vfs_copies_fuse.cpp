// Whatever a program wrote through the drive ends on the portal or in a
// kept copy, whatever happens meanwhile: the portal changes or deletes the
// file while its upload fails, the portal renames a folder while a file in
// it is open, a newer portal version carries an older time, the drive is
// killed, a file is moved over another. Each case checks the portal and
// the drive afterwards (every path and byte), and the copies kept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The paths of the tree's files holding the content.
std::vector<std::string> holding(const zvtest::Tree& tree, const std::string& content) {
  std::vector<std::string> out;
  for (const auto& [path, e] : tree)
    if (e.kind == zvtest::TreeEntry::kFile && e.content == content) out.push_back(path);
  return out;
}

struct DriveKeepsWritesFuse : zvtest::DriveFuse {
  // Waits until the drive shows the file with this content (the first
  // pull after a mount takes a moment).
  bool shows(const std::string& path, const std::string& content) {
    return zvtest::eventually([&] { return zvtest::read_file_text(point + path) == content; });
  }
  bool logged(const std::string& text) {
    return zvtest::eventually([&] { return fendo->out().find(text) != std::string::npos; });
  }
  // Every upload fails until clear_faults.
  void fail_uploads() { emu->fail("action=Upload&status=500&count=-1"); }
  // A file written on the drive whose upload failed: pending.
  void write_pending(const std::string& path, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(point + path, content));
    ASSERT_TRUE(logged("pending (" + path + ")")) << fendo->out();
  }
  // Portal changes, announced, and waited for until the drive's records
  // hold them.
  void portal_put(const std::string& path, const std::string& content, uint64_t ots = 0) {
    const nlohmann::json item = emu->put(path, content, "", ots);
    announce_change();
    ASSERT_TRUE(logged("First seen version " + std::to_string(item.value("version", uint64_t{0})) + " (" + path + ")"))
        << fendo->out();
  }
  void portal_remove(const std::string& path) {
    const std::string id = emu->item(path).value("id", "");
    emu->remove(path);
    announce_change();
    ASSERT_TRUE(logged("Item by id [" + id + "] : " + path)) << fendo->out();
  }
  void portal_rename(const std::string& from, const std::string& to) {
    emu->rename(from, to);
    announce_change();
    ASSERT_TRUE(logged("(" + to + ") is a rename of (" + from + ")")) << fendo->out();
  }
  // The drive ends killed, its mount left behind.
  void kill_drive() {
    fendo->stop(SIGKILL);
    fendo->wait_exit();
    fendo.reset();
  }
  // The drive and the portal agree, byte for byte; the portal's tree.
  zvtest::Tree settled() {
    const std::string diff = converge();
    EXPECT_EQ(diff, "") << fendo->out();
    return zvtest::portal_tree(*emu);
  }
};

// A file whose upload failed (so its bytes are not on the portal) meets a
// newer portal version or a portal delete, read on the drive meanwhile or
// not: once the portal takes uploads again, the portal holds both
// versions (the drive's as a conflict copy beside the portal's), or the
// drive's file comes back.
TEST_F(DriveKeepsWritesFuse, APendingEditOutlivesThePortalsChanges) {
  const struct {
    const char* path;
    bool portal_deletes;  // else: a newer version
    bool read_meanwhile;
  } cases[] = {
      {"/newer_read.txt", false, true},
      {"/newer_unread.txt", false, false},
      {"/deleted_read.txt", true, true},
      {"/deleted_unread.txt", true, false},
  };
  for (const auto& c : cases) emu->put(c.path, "original");
  mount();
  for (const auto& c : cases) ASSERT_TRUE(shows(c.path, "original")) << c.path;
  fail_uploads();
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(write_pending(c.path, std::string("mine: ") + c.path));
  for (const auto& c : cases) {
    if (c.portal_deletes) {
      ASSERT_NO_FATAL_FAILURE(portal_remove(c.path));
    } else {
      ASSERT_NO_FATAL_FAILURE(portal_put(c.path, std::string("theirs: ") + c.path));
    }
  }
  // Read meanwhile: the drive's own bytes, never replaced.
  for (const auto& c : cases) {
    if (c.read_meanwhile) {
      EXPECT_EQ(zvtest::read_file_text(point + c.path), std::string("mine: ") + c.path);
    }
  }
  emu->clear_faults();
  const zvtest::Tree portal = settled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string mine = std::string("mine: ") + c.path;
    EXPECT_EQ(holding(portal, mine).size(), 1u);
    if (c.portal_deletes) {
      EXPECT_EQ(holding(portal, mine), std::vector<std::string>{c.path});
    } else {
      EXPECT_EQ(emu->file(c.path), std::string("theirs: ") + c.path);
    }
  }
}

// The version decides what is newer, not the time: a newer portal version
// with an older original time, or a copy touched into the future, is
// fetched at the next open, and an edit then builds on it.
TEST_F(DriveKeepsWritesFuse, ANewerPortalVersionIsFetchedWhateverItsTime) {
  const uint64_t day = 86400000;
  const uint64_t base = 1700000000000;
  emu->put("/older_time.txt", "v1", "", base + 10 * day);
  emu->put("/future_copy.txt", "v1", "", base);
  mount();
  ASSERT_TRUE(shows("/older_time.txt", "v1"));
  ASSERT_TRUE(shows("/future_copy.txt", "v1"));
  ASSERT_EQ(sh("touch -d 2037-01-01 '" + point + "/future_copy.txt'"), 0);
  ASSERT_NO_FATAL_FAILURE(portal_put("/older_time.txt", "v2, newer", base + 5 * day));
  ASSERT_NO_FATAL_FAILURE(portal_put("/future_copy.txt", "v2, newer", base + 5 * day));
  for (const char* path : {"/older_time.txt", "/future_copy.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(zvtest::read_file_text(point + path), "v2, newer");
    ASSERT_EQ(sh(std::string("printf ' +edit' >> '") + point + path + "'"), 0);
  }
  const zvtest::Tree portal = settled();
  for (const char* path : {"/older_time.txt", "/future_copy.txt"}) EXPECT_EQ(emu->file(path), "v2, newer +edit");
  EXPECT_TRUE(holding(portal, "v1").empty());
}

// Writes through an open file reach the portal under the name the file has
// when it is closed, whoever renamed it or a folder above it meanwhile.
TEST_F(DriveKeepsWritesFuse, OpenFilesFollowRenames) {
  const struct {
    const char* opened;
    const char* renamed_from;
    const char* renamed_to;
    bool by_portal;
    const char* closed_as;
  } cases[] = {
      {"/E/g.txt", "/E", "/E2", false, "/E2/g.txt"},
      {"/h.txt", "/h.txt", "/H/h2.txt", false, "/H/h2.txt"},
      {"/P/p.txt", "/P", "/Q/P2", true, "/Q/P2/p.txt"},
      {"/R/deep/r.txt", "/R", "/R2", true, "/R2/deep/r.txt"},
  };
  for (const auto& c : cases) emu->put(c.opened, "old");
  mount();
  for (const auto& c : cases) ASSERT_TRUE(shows(c.opened, "old")) << c.opened;
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(open((point + c.opened).c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(fds.back(), 0) << c.opened << " " << errno;
    ASSERT_EQ(write(fds.back(), " one", 4), 4);
  }
  for (const auto& c : cases) {
    if (c.by_portal) {
      ASSERT_NO_FATAL_FAILURE(portal_rename(c.renamed_from, c.renamed_to));
    } else {
      fs::create_directories(fs::path(point + c.renamed_to).parent_path());
      ASSERT_EQ(rename((point + c.renamed_from).c_str(), (point + c.renamed_to).c_str()), 0) << c.renamed_from;
    }
  }
  for (int fd : fds) {
    ASSERT_EQ(write(fd, " two", 4), 4);
    EXPECT_EQ(close(fd), 0);
  }
  const zvtest::Tree portal = settled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    EXPECT_EQ(emu->file_if_any(c.closed_as).value_or("(none)"), "old one two");
    EXPECT_FALSE(portal.count(c.opened));
  }
  EXPECT_EQ(holding(portal, "old one two").size(), std::size(cases));
}

// A portal rename onto the name of a file that exists only on the drive
// (its upload failed) never replaces that file: both contents end on the
// portal.
TEST_F(DriveKeepsWritesFuse, APortalRenameNeverReplacesAFileNotSentYet) {
  emu->put("/a.txt", "from the portal");
  mount();
  ASSERT_TRUE(shows("/a.txt", "from the portal"));
  fail_uploads();
  ASSERT_NO_FATAL_FAILURE(write_pending("/b.txt", "only on the drive"));
  ASSERT_NO_FATAL_FAILURE(portal_rename("/a.txt", "/b.txt"));
  EXPECT_EQ(zvtest::read_file_text(point + "/b.txt"), "only on the drive");
  emu->clear_faults();
  // The drive's bytes go up as a conflict copy once the portal takes
  // uploads again; until then the trees may agree without it.
  EXPECT_TRUE(zvtest::eventually(
      [&] { return holding(zvtest::portal_tree(*emu), "only on the drive").size() == 1; }));
  const zvtest::Tree portal = settled();
  EXPECT_EQ(holding(portal, "only on the drive").size(), 1u);
  EXPECT_EQ(holding(portal, "from the portal").size(), 1u);
  EXPECT_FALSE(portal.count("/a.txt"));
  if (HasFailure()) ADD_FAILURE() << "the drive's output:\n" << fendo->out();
}

// The drive killed (kill -9) while a close-time upload runs, or while a
// file is open for writing: after the next mount the written bytes reach
// the portal.
TEST_F(DriveKeepsWritesFuse, WritesOutliveAKilledDrive) {
  emu->put("/open.txt", "before");
  setenv("ZV_KILL_AT", "UPLOAD FILE: /closed.txt", 1);
  mount();
  unsetenv("ZV_KILL_AT");
  ASSERT_TRUE(shows("/open.txt", "before"));
  const int fd = open((point + "/open.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, " written", 8), 8);
  // Closed: its upload starts, and the drive dies in it.
  ASSERT_TRUE(zvtest::write_file(point + "/closed.txt", "sent when killed"));
  ASSERT_EQ(fendo->wait_exit(), -1) << "the drive was not killed: " << fendo->out();
  fendo.reset();
  close(fd);
  EXPECT_FALSE(zvtest::portal_tree(*emu).count("/closed.txt"));
  mount();
  const zvtest::Tree portal = settled();
  EXPECT_EQ(emu->file_if_any("/closed.txt").value_or("(none)"), "sent when killed");
  EXPECT_EQ(emu->file("/open.txt"), "before written");

  // And killed from outside while a file is open and written.
  const int again = open((point + "/open.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(again, 0);
  ASSERT_EQ(write(again, " again", 6), 6);
  kill_drive();
  close(again);
  mount();
  settled();
  EXPECT_EQ(emu->file("/open.txt"), "before written again");
}

// A file moved over a file of the portal: the move never costs a version
// the drive did not show (the source's newer portal version, the target's
// newer portal version), and a move the portal refuses leaves both.
TEST_F(DriveKeepsWritesFuse, AMoveOverAPortalFileKeepsEveryVersion) {
  emu->put("/stale_src.txt", "src 1");
  emu->put("/dst1.txt", "dst 1");
  emu->put("/src2.txt", "src 2");
  emu->put("/stale_dst.txt", "dst 2");
  emu->put("/online_src.txt", "online src");
  emu->put("/online_dst.txt", "online dst");
  mount();
  ASSERT_TRUE(shows("/stale_src.txt", "src 1"));
  ASSERT_TRUE(shows("/dst1.txt", "dst 1"));
  ASSERT_TRUE(shows("/src2.txt", "src 2"));
  ASSERT_TRUE(shows("/stale_dst.txt", "dst 2"));
  ASSERT_NO_FATAL_FAILURE(portal_put("/stale_src.txt", "src 1, newer on the portal"));
  ASSERT_NO_FATAL_FAILURE(portal_put("/stale_dst.txt", "dst 2, newer on the portal"));
  ASSERT_EQ(rename((point + "/stale_src.txt").c_str(), (point + "/dst1.txt").c_str()), 0) << errno;
  ASSERT_EQ(rename((point + "/src2.txt").c_str(), (point + "/stale_dst.txt").c_str()), 0) << errno;
  // The portal refuses renames: the move fails, and both files stay.
  emu->fail("action=Update&status=500&count=-1");
  EXPECT_NE(rename((point + "/online_src.txt").c_str(), (point + "/online_dst.txt").c_str()), 0);
  emu->clear_faults();
  const zvtest::Tree portal = settled();
  for (const char* kept : {"src 1, newer on the portal", "dst 2, newer on the portal", "src 2", "online src",
                           "online dst"})
    EXPECT_EQ(holding(portal, kept).size(), 1u) << kept;
  EXPECT_EQ(emu->file("/online_dst.txt"), "online dst");
  EXPECT_EQ(emu->file("/online_src.txt"), "online src");
}

}  // namespace
