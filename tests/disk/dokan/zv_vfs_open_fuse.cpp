// The mounted drive against the emulator: the portal's whole tree lists
// before any download, each file arrives on its first open (one Download)
// and is read from the cache afterwards, a portal change is fetched again,
// a failed download fails the open with EIO and leaves no empty copy, and
// ordinary tools (ls, find, stat, cat) agree with the portal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a shell command wrote to standard output; exit status in *status.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::string shell_word(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The paths below a folder of the drive, as a listing shows them (no file
// is opened).
std::set<std::string> listed_paths(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().string().substr(root.size()));
  return out;
}

struct DriveOpenFuse : zvtest::DriveFuse {
  // Downloads of the journal, per path.
  std::map<std::string, int> downloads() {
    std::map<std::string, int> out;
    for (const auto& r : emu->journal())
      if (r.value("action", "") == "Download") ++out[r.value("path", "")];
    return out;
  }

  // Waits until the drive lists every path of the portal's tree.
  void wait_listed(const zvtest::Tree& portal) {
    std::set<std::string> want;
    for (const auto& [path, entry] : portal) want.insert(path);
    std::set<std::string> got;
    ASSERT_TRUE(zvtest::eventually([&] {
      got = listed_paths(point);
      return got == want;
    })) << "listed " << got.size() << " of " << want.size() << " paths";
  }
};

TEST_F(DriveOpenFuse, WholeTreeListsBeforeAnyDownloadAndEachFileArrivesOnFirstOpen) {
  const std::string big = zvtest::random_bytes(20 * 1024 * 1024 + 3, 7);
  emu->put("/Docs/Deep/er/note.txt", "deep note");
  emu->put("/Docs/empty.bin", "");
  emu->put("/big.bin", big);
  emu->put("/odd names/a b %41_x 'q'.txt", "odd");
  emu->put("/odd names/Čtvrtek ünïcødé.txt", "non-ascii");
  emu->mkdir("/Empty Folder");
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  emu->clear_journal();
  mount();

  wait_listed(portal);
  EXPECT_TRUE(downloads().empty()) << "listing fetched files";
  // Sizes of the listing are the portal's, still without a download.
  struct stat st{};
  ASSERT_EQ(stat((point + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat((point + "/Empty Folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(downloads().empty()) << "a stat fetched a file";
  EXPECT_FALSE(fs::exists(cache() + "/big.bin"));

  // Every byte on first open; one Download per file with content.
  EXPECT_EQ(zvtest::tree_diff(portal, zvtest::local_tree(point)), "");
  const auto first = downloads();
  for (const auto& [path, entry] : portal) {
    if (entry.kind != zvtest::TreeEntry::kFile || entry.content.empty()) continue;
    EXPECT_EQ(first.count(path) ? first.at(path) : 0, 1) << path;
  }
  // Afterwards the cache serves them.
  EXPECT_EQ(zvtest::tree_diff(portal, zvtest::local_tree(point)), "");
  EXPECT_EQ(downloads(), first);
  EXPECT_EQ(zvtest::read_file_text(cache() + "/big.bin"), big);
}

TEST_F(DriveOpenFuse, OrdinaryToolsAgreeWithThePortal) {
  emu->put("/Docs/a.txt", "alpha");
  emu->put("/Docs/Sub/b b.txt", "bravo bravo");
  emu->put("/top 'x'.bin", zvtest::random_bytes(70000, 3));
  const zvtest::Tree portal = zvtest::portal_tree(*emu);
  mount();
  wait_listed(portal);

  int rc = -1;
  // find: every path, nothing else.
  std::set<std::string> found;
  std::istringstream lines(run("cd " + shell_word(point) + " && find . -mindepth 1", &rc));
  ASSERT_EQ(rc, 0);
  for (std::string line; std::getline(lines, line);) found.insert(line.substr(1));
  std::set<std::string> want;
  for (const auto& [path, entry] : portal) want.insert(path);
  EXPECT_EQ(found, want);
  // stat: the portal's sizes and kinds, before any download.
  for (const auto& [path, entry] : portal) {
    const std::string out = run("stat -c '%F %s' " + shell_word(point + path), &rc);
    ASSERT_EQ(rc, 0) << path;
    if (entry.kind == zvtest::TreeEntry::kFolder)
      EXPECT_EQ(out.substr(0, 10), "directory ") << path;
    else
      EXPECT_EQ(out, "regular file " + std::to_string(entry.content.size()) + "\n") << path;
  }
  // ls -lR names every item and fails on none.
  const std::string ls = run("ls -lR " + shell_word(point) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << ls;
  for (const char* name : {"a.txt", "b b.txt", "top 'x'.bin", "Sub"}) EXPECT_NE(ls.find(name), std::string::npos) << name;
  // cat: the bytes.
  for (const auto& [path, entry] : portal) {
    if (entry.kind != zvtest::TreeEntry::kFile) continue;
    EXPECT_TRUE(run("cat " + shell_word(point + path), &rc) == entry.content) << path;
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(DriveOpenFuse, PortalChangesFailuresAndDeletesReachTheDrive) {
  emu->put("/a.txt", "first", "", 1700000000000);
  emu->put("/gone.txt", "soon deleted");
  mount();
  wait_listed(zvtest::portal_tree(*emu));
  ASSERT_EQ(zvtest::read_file_text(point + "/a.txt"), "first");

  // A newer version on the portal is fetched on the next open.
  emu->put("/a.txt", "second, longer", "", 1700000100000);
  announce_change();
  EXPECT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/a.txt") == "second, longer"; }));

  // The portal fails the download: the open fails with EIO, and neither the
  // drive nor the cache shows an empty file.
  emu->put("/b.txt", "bravo");
  announce_change();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/b.txt"); }));
  emu->fail("action=Download&status=500&count=1000");
  errno = 0;
  const int fd = open((point + "/b.txt").c_str(), O_RDONLY);
  const int err = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, EIO);
  EXPECT_FALSE(fs::exists(cache() + "/b.txt"));
  struct stat st{};
  ASSERT_EQ(stat((point + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  emu->clear_faults();
  EXPECT_EQ(zvtest::read_file_text(point + "/b.txt"), "bravo");

  // A file deleted on the portal leaves the listing.
  emu->remove("/gone.txt");
  announce_change();
  EXPECT_TRUE(zvtest::eventually([&] { return !listed_paths(point).count("/gone.txt"); }));
}

}  // namespace
