// The real daemon against the emulator, where the portal's changes meet a
// file a program holds open, or a folder the portal renamed: nothing the
// program writes and nothing the portal holds is lost, and nothing the
// down-sync does becomes a delete on the portal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "support/child_process.h"
#include "config.h"
#include "support/daemon_sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct LocalGuardE2E : zvtest::DaemonE2E {
  // The folder and the portal hold the same tree.
  std::string converge(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = Clock::now() + deadline;
    std::string diff;
    for (;;) {
      zvtest::Tree here = zvtest::local_tree(folder);
      for (auto it = here.begin(); it != here.end();) {
        const std::string name = it->first.substr(it->first.rfind('/') + 1);
        const bool partial = name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0;
        it = partial ? here.erase(it) : std::next(it);
      }
      diff = zvtest::tree_diff(zvtest::portal_tree(*emu), here);
      if (diff.empty() || Clock::now() > end) return diff;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  bool log_has(const std::string& text) { return fendo->out().find(text) != std::string::npos; }
};

// A program opens a synced file for writing and keeps it open; the portal
// gets a new version meanwhile. The daemon downloads it but does not place
// it under the writer; the program goes on writing into the same file;
// once it closes the file, the portal's version arrives under the name and
// the program's bytes are kept beside it, on both sides.
TEST_F(LocalGuardE2E, AnOpenWritersBytesSurviveAndThePortalsVersionArrivesAfterItCloses) {
  start_portal({{"w.txt", "first version"}, {"other.txt", "other"}});
  // Copies carry the user's name (a name with the login in it stays here).
  ASSERT_EQ(write_account_str(emu->server(), "ann", "/.userInfo", R"({"name":"Ann"})"), 0);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  const std::string path = folder + "/w.txt";
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // The writer: opens, waits, writes, waits, writes again and closes.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const int writer = zvtest::start_child([&] {
    close(go[1]);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || fd < 0) return 1;
    if (read(go[0], &c, 1) != 1) return 2;
    if (write(fd, ", the writer's first part", 25) != 25) return 3;
    if (read(go[0], &c, 1) != 1) return 4;
    if (write(fd, ", and its last", 14) != 14) return 5;
    return close(fd) == 0 ? 0 : 6;
  });
  ASSERT_GT(writer, 0);
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  emu->put("/w.txt", "the portal's version");
  pull_now();
  // Downloaded, and left aside while the file is open.
  ASSERT_TRUE(zvtest::wait_until([&] { return log_has("is open in"); }, std::chrono::seconds(60))) << fendo->out();
  struct stat during {};
  ASSERT_EQ(stat(path.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino);
  EXPECT_EQ(zvtest::read_file_text(path), "first version");

  // The writer writes while the new version waits, then some more.
  ASSERT_EQ(write(go[1], "1", 1), 1);
  pull_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a pass or two meet the open file
  ASSERT_EQ(stat(path.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino);
  EXPECT_EQ(zvtest::read_file_text(path), "first version, the writer's first part");
  ASSERT_EQ(write(go[1], "2", 1), 1);
  EXPECT_EQ(zvtest::wait_child(writer), 0);
  close(go[1]);
  close(ready[0]);
  close(ready[1]);

  // Closed: the portal's version takes the name, the writer's bytes stay
  // beside it, and both sides hold both.
  const std::string writers = "first version, the writer's first part, and its last";
  pull_now();
  ASSERT_TRUE(zvtest::wait_until(
      [&] {
        if (zvtest::read_file_text(path) != "the portal's version") return false;
        for (const auto& [p, e] : zvtest::local_tree(folder))
          if (e.content == writers) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << fendo->out();
  EXPECT_EQ(converge(), "") << fendo->out();
  bool on_portal = false;
  for (const auto& [p, e] : zvtest::portal_tree(*emu)) on_portal = on_portal || e.content == writers;
  EXPECT_TRUE(on_portal);
  EXPECT_EQ(emu->file("/w.txt"), "the portal's version");
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

// A folder renamed on the portal, then a change inside it under the new
// name, in one pull or in two: the file under the new name is never taken
// for the old one. The new content arrives, nothing goes to the trash and
// nothing is deleted on the portal.
struct FolderRenameE2E : LocalGuardE2E, ::testing::WithParamInterface<bool> {};

TEST_P(FolderRenameE2E, ThenAChangeInsideNeverReadsTheNewItemAsTheOld) {
  const bool one_pull = GetParam();
  start_portal({{"A/s/f.txt", "first content"}, {"A/s/g.txt", "g"}, {"B/x.txt", "x"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->rename("/A/s", "/A/t");
  if (!one_pull) {
    pull_now();
    ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  }
  // Another time than the first content's: the old record's timestamp no
  // longer matches.
  emu->put("/A/t/f.txt", "second content", "", 1600000000000);
  emu->put("/A/t/n.txt", "new beside it");
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  // Still so once the watcher's notices of it have been walked.
  ASSERT_TRUE(zvtest::write_file(folder + "/sentinel.txt", "s"));
  ASSERT_TRUE(zvtest::wait_until([&] { return emu->file_if_any("/sentinel.txt").has_value(); },
                                 std::chrono::seconds(60)))
      << fendo->out();
  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_EQ(emu->file("/A/t/f.txt"), "second content");
  EXPECT_EQ(zvtest::read_file_text(folder + "/A/t/f.txt"), "second content");
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(zv::data_home() + "/Trash/files", ec) || ec) << "trashed";
}

INSTANTIATE_TEST_SUITE_P(Pulls, FolderRenameE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnePull" : "TwoPulls");
                         });

}  // namespace

namespace {

// A portal rename that cannot be carried out here yet (a program holds the
// file), then a delete of the item under its new name: once the file is
// closed it goes to the trash from its old name, and nothing stays behind.
TEST_F(LocalGuardE2E, ARenameThenADeleteReachTheFileAtItsOldName) {
  start_portal({{"d/gone.txt", "renamed, then deleted"}, {"d/other.txt", "o"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->clear_journal();
  const std::string path = folder + "/d/gone.txt";
  zvtest::FileHolder reader;
  ASSERT_TRUE(reader.start(path, O_RDONLY));
  emu->rename("/d/gone.txt", "/d/going.txt");
  pull_now();
  ASSERT_TRUE(zvtest::wait_until([&] { return log_has("is open in"); }, std::chrono::seconds(60))) << fendo->out();
  emu->remove("/d/going.txt");
  pull_now();
  ASSERT_TRUE(zvtest::wait_until([&] { return log_has("(/d/going.txt) as DELETED"); }, std::chrono::seconds(60)))
      << fendo->out();
  EXPECT_EQ(zvtest::read_file_text(path), "renamed, then deleted");
  EXPECT_EQ(reader.finish(), 0);
  pull_now();
  EXPECT_EQ(converge(), "") << fendo->out();
  EXPECT_FALSE(zvtest::path_exists(path));
  EXPECT_EQ(zvtest::read_file_text(zv::data_home() + "/Trash/files/gone.txt"), "renamed, then deleted");
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

}  // namespace
