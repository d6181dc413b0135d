// The real Fendo daemon carrying the folder's changes to the emulator: the
// portal ends as the folder, every path and byte, with one request per
// change; what the down-sync places never goes back up; both sides changed
// at once keep both versions; a watch that lost changes ends the daemon,
// and the next run finds them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_line.h"
#include "main_entry.h"
#include "platform/dir_watch.h"
#include "support/daemon_sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zvtest::kMiB;
using zvtest::random_bytes;

struct UpSyncDaemonE2E : zvtest::DaemonE2E {
  // Made outside the folder with an old time, then moved in: a file that
  // has been around (an edit later gets a newer time).
  void move_in(const std::string& rel, const std::string& content) {
    const std::string outside = home.path("staging") + rel;
    ASSERT_TRUE(zvtest::write_file(outside, content));
    ASSERT_TRUE(zvtest::set_mtime_ms(outside, now_ms() - 3600 * 1000));
    fs::create_directories(fs::path(folder + rel).parent_path());
    fs::rename(outside, folder + rel);
  }
  void write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(folder + rel, content));
  }
  // The folder as the portal should hold it: names the portal refuses stay
  // here only.
  zvtest::Tree wanted(const std::vector<std::string>& local_only = {}) {
    zvtest::Tree t = zvtest::local_tree(folder);
    for (const std::string& p : local_only) t.erase(p);
    return t;
  }
  // Journal entries of an action by path.
  std::map<std::string, int> counts(const std::string& action) {
    std::map<std::string, int> out;
    for (const auto& e : journal_of(action)) ++out[e.value("path", "")];
    return out;
  }
  // Every change made before it has been looked at once the sentinel is on
  // the portal: rows are walked in order.
  void sentinel(const std::string& name) {
    write("/" + name, name);
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (const auto& e : emu->tree())
        if (e.value("path", "") == "/" + name) return;
      ASSERT_LT(Clock::now(), end) << fendo->out();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(UpSyncDaemonE2E, FolderChangesReachThePortalByteForByte) {
  start_portal({{"docs/seeded.txt", "seeded"}, {"docs/other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->clear_journal();

  // New items of every kind.
  fs::create_directories(folder + "/new dir/sub dir/deep");
  write("/new dir/a b.txt", "spaces");
  write("/new dir/sub dir/50% done_1.txt", "percent and underscore");
  write("/new dir/sub dir/deep/it's Отчёт ü.txt", "apostrophe and letters");
  write("/empty.txt", "");
  const std::string big = random_bytes(5 * kMiB + 7, 11);
  write("/big.bin", big);
  write("/bad\"name.txt", "refused by the portal");
  move_in("/edited.txt", "first version");
  move_in("/moved in/inside.txt", "came with its folder");
  ASSERT_EQ(wait_portal(wanted({"/bad\"name.txt"})), "") << fendo->out();

  // An edit in place, then deletes of a file and of a folder tree.
  write("/edited.txt", "second version, longer than the first");
  fs::remove(folder + "/empty.txt");
  fs::remove_all(folder + "/new dir/sub dir");
  ASSERT_EQ(wait_portal(wanted({"/bad\"name.txt"})), "") << fendo->out();
  stop_fendo();

  // One request per change: every new file committed once (the edited one
  // twice), every new folder made once, one delete per deleted item and
  // none for what it held; nothing of the seeded files went up.
  const std::map<std::string, int> updates = counts("Update");
  const std::map<std::string, int> want_updates = {{"/new dir/a b.txt", 1},
                                                   {"/new dir/sub dir/50% done_1.txt", 1},
                                                   {"/new dir/sub dir/deep/it's Отчёт ü.txt", 1},
                                                   {"/empty.txt", 1},
                                                   {"/big.bin", 1},
                                                   {"/edited.txt", 2},
                                                   {"/moved in/inside.txt", 1}};
  EXPECT_EQ(updates, want_updates);
  const std::map<std::string, int> dirs = counts("Directory");
  const std::map<std::string, int> want_dirs = {
      {"/new dir", 1}, {"/new dir/sub dir", 1}, {"/new dir/sub dir/deep", 1}, {"/moved in", 1}};
  EXPECT_EQ(dirs, want_dirs);
  const std::map<std::string, int> deletes = counts("Delete");
  const std::map<std::string, int> want_deletes = {{"/empty.txt", 1}, {"/new dir/sub dir", 1}};
  EXPECT_EQ(deletes, want_deletes);
  EXPECT_EQ(zvtest::read_file_text(folder + "/big.bin"), big);
  EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& got) {
    for (const auto& d : got)
      if (d.data.find("disk_file_skip") != std::string::npos && d.data.find("bad\\\"name.txt") != std::string::npos)
        return true;
    return false;
  })) << testing::PrintToString(app.texts());
}

// What the down-sync places (first copies, new files, new content from the
// portal) never goes back up.
TEST_F(UpSyncDaemonE2E, WhatTheDownSyncPlacesNeverGoesBackUp) {
  start_portal({{"docs/a.txt", "a"}, {"docs/deep/b.txt", "b"}, {"big.bin", random_bytes(3 * kMiB, 3)}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->put("/docs/new.txt", "new on the portal");
  emu->put("/docs/a.txt", "changed on the portal");
  emu->mkdir("/new folder");
  pull_now();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  sentinel("sentinel.txt");
  stop_fendo();
  EXPECT_EQ(counts("Update"), (std::map<std::string, int>{{"/sentinel.txt", 1}}));
  EXPECT_TRUE(journal_of("Directory").empty());
  EXPECT_TRUE(journal_of("Delete").empty());
}

// A file changed here and on the portal while the daemon did not run: both
// versions are kept, the portal's under the name and the local one as a
// conflict copy beside it; nothing is lost on either side.
TEST_F(UpSyncDaemonE2E, BothSidesChangedKeepBothVersions) {
  start_portal({{"both.txt", "the first version"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
  write("/both.txt", "changed here");
  emu->put("/both.txt", "changed on the portal");
  start_fendo();
  pull_now();
  const auto end = Clock::now() + std::chrono::seconds(60);
  std::vector<std::string> contents;
  for (;;) {
    // Settled: the name holds the portal's version, one copy beside it the
    // local one (temporary files of a running download left aside).
    contents.clear();
    for (const auto& [path, entry] : zvtest::local_tree(folder))
      if (path.rfind("/.", 0) != 0) contents.push_back(entry.content);
    std::sort(contents.begin(), contents.end());
    if (contents == std::vector<std::string>{"changed here", "changed on the portal"} &&
        zvtest::read_file_text(folder + "/both.txt") == "changed on the portal")
      break;
    ASSERT_LT(Clock::now(), end) << testing::PrintToString(contents) << fendo->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(emu->file("/both.txt"), "changed on the portal");
  stop_fendo();
}

// Renames and moves made in the folder are moves on the portal: a file
// renamed, one moved across folders, a folder of 200 files moved into
// folders the portal does not have yet, two names swapped through a third.
// Every item keeps its id; nothing is uploaded again or deleted.
TEST_F(UpSyncDaemonE2E, LocalMovesAreMovesOnThePortal) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a"}, {"d1/x.txt", "x"}, {"d2/y.txt", "y"}, {"s1.txt", "first"}, {"s2.txt", "second"}};
  for (int i = 0; i < 200; ++i) files.emplace_back("F/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  start_portal(files);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  std::map<std::string, std::string> ids;
  for (const auto& e : emu->tree()) ids[e.value("path", "")] = e.value("id", "");
  emu->clear_journal();

  // At a person's pace: each step reaches the portal before the next.
  const auto step = [&](const std::string& from, const std::string& to) {
    fs::rename(folder + from, folder + to);
    ASSERT_EQ(wait_portal(wanted()), "") << from << " -> " << to << fendo->out();
  };
  step("/a.txt", "/b.txt");
  step("/d1/x.txt", "/d2/x.txt");
  fs::create_directories(folder + "/new/deep");
  ASSERT_EQ(wait_portal(wanted()), "") << fendo->out();
  step("/F", "/new/deep/F");
  step("/s1.txt", "/tmp.txt");
  step("/s2.txt", "/s1.txt");
  step("/tmp.txt", "/s2.txt");
  sentinel("sentinel.txt");
  stop_fendo();

  std::map<std::string, std::string> now;
  for (const auto& e : emu->tree()) now[e.value("path", "")] = e.value("id", "");
  EXPECT_EQ(now["/b.txt"], ids["/a.txt"]);
  EXPECT_EQ(now["/d2/x.txt"], ids["/d1/x.txt"]);
  EXPECT_EQ(now["/new/deep/F"], ids["/F"]);
  for (int i : {0, 77, 199}) {
    const std::string f = "/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(now["/new/deep/F" + f], ids["/F" + f]);
  }
  EXPECT_EQ(now["/s1.txt"], ids["/s2.txt"]);
  EXPECT_EQ(now["/s2.txt"], ids["/s1.txt"]);
  EXPECT_TRUE(journal_of("Delete").empty());
  EXPECT_EQ(counts("Update").size(), 6u) << "five moves of files and the sentinel";
  EXPECT_EQ(journal_of("Upload").size(), 1u) << "the sentinel only";
  EXPECT_EQ(counts("Directory"), (std::map<std::string, int>{{"/new", 1}, {"/new/deep", 1}, {"/new/deep/F", 1}}));
}

// Both sides changed and the portal's version will not come down: the
// local bytes are kept in the conflict copy, the emptied name waits for
// the portal's version, and nothing of it ever reaches the portal as a
// delete; once downloads work again the portal's version comes down.
TEST_F(UpSyncDaemonE2E, ConflictWhoseDownloadFailsIsNeverAPortalDelete) {
  start_portal({{"both.txt", "the first version"}, {"other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  // The portal moves on before the daemon hears of it; the local edit goes
  // up against the version it knew.
  emu->fail("action=Download&status=500&count=-1");
  emu->clear_journal();
  emu->put("/both.txt", "changed on the portal");
  // Saved over the name with a time later than the download's (an edit in
  // the same second would look unchanged to the walk).
  const std::string staged = home.path("staging") + "/both.txt";
  ASSERT_TRUE(zvtest::write_file(staged, "changed here"));
  ASSERT_TRUE(zvtest::set_mtime_ms(staged, now_ms() + 5000));
  fs::rename(staged, folder + "/both.txt");
  // The local bytes are in a copy beside the name.
  const auto copy_made = [&] {
    for (const auto& [path, entry] : zvtest::local_tree(folder))
      if (path != "/both.txt" && entry.content == "changed here") return true;
    return false;
  };
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!copy_made()) {
    ASSERT_LT(Clock::now(), end) << fendo->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every row queued before it has been walked, and the down-sync has
  // passed over the emptied name again.
  sentinel("sentinel.txt");
  pull_now();
  sentinel("sentinel2.txt");
  EXPECT_TRUE(journal_of("Delete").empty());
  EXPECT_EQ(emu->file("/both.txt"), "changed on the portal");

  emu->clear_faults();
  pull_now();
  const auto end2 = Clock::now() + std::chrono::seconds(60);
  while (zvtest::read_file_text(folder + "/both.txt") != "changed on the portal") {
    ASSERT_LT(Clock::now(), end2) << fendo->out();
    pull_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(copy_made());
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
  EXPECT_EQ(emu->file("/both.txt"), "changed on the portal");
}

// The watch's queue overflows: the daemon stops in order with an ERROR
// line and its own exit code; started again, it finds what it missed.
TEST_F(UpSyncDaemonE2E, OverflowEndsTheDaemonAndTheNextRunFindsWhatWasMissed) {
  const uint64_t limit = zv::watch_queue_limit();
  if (limit == 0 || limit > 1000000) GTEST_SKIP() << "queue limit " << limit;
  start_portal({{"docs/a.txt", "a"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  move_in("/kept.txt", "before");
  ASSERT_EQ(wait_portal(wanted()), "") << fendo->out();
  // In step, records and all, before the watch loses anything: the upload
  // recorded and its echo through the pull taken in.
  ASSERT_TRUE(fendo->wait_output("#UP_RES 0 0 [")) << fendo->out();
  pull_now();
  ASSERT_TRUE(fendo->wait_output("Download result=0 (/kept.txt)")) << fendo->out();

  // While the daemon is held, more changes than the queue holds, then the
  // ones that are lost with the overflow.
  fendo->stop(SIGSTOP);
  {
    std::ofstream a(folder + "/.flood1"), b(folder + "/.flood2");
    for (uint64_t i = 0; i <= limit; ++i) {
      a << 'x' << std::flush;
      b << 'y' << std::flush;
    }
  }
  write("/made while lost.txt", "missed by the watch");
  write("/kept.txt", "changed while lost");
  fs::remove(folder + "/.flood1");
  fs::remove(folder + "/.flood2");
  fendo->stop(SIGCONT);
  EXPECT_EQ(fendo->wait_exit(), FENDO_EXIT_WATCH_ENDED);
  EXPECT_NE(fendo->out().find("buffer overflow!"), std::string::npos);
  EXPECT_NE(fendo->out().find("ERROR [main_entry.cpp"), std::string::npos);
  EXPECT_NE(fendo->out().find("The directory watch ended"), std::string::npos);
  EXPECT_NE(fendo->out().find("] EXIT"), std::string::npos) << "an orderly stop";

  start_fendo();
  EXPECT_EQ(wait_portal(wanted()), "") << fendo->out();
  stop_fendo();
}

}  // namespace
