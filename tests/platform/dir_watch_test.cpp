#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records as "<letter> <name>": A added, R removed, M modified, O old name,
// N new name.
std::string text_of(const zv::WatchRecord& r) {
  static const char kLetters[] = "?ARMON";
  return std::string(1, kLetters[r.action >= 1 && r.action <= 5 ? r.action : 0]) + " " + r.name;
}

struct DirWatchTest : ::testing::Test {
  zvtest::TempHome home;
  std::string root = home.path("tree");
  zv::DirWatch watch;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  int last_result = 0;
  bool reading = false;
  std::thread reader;

  void SetUp() override { fs::create_directories(root); }
  void TearDown() override {
    watch.stop();
    if (reader.joinable()) reader.join();
  }

  void open() { ASSERT_EQ(watch.open(root), 0); }
  // Reads on a thread of its own until the watch ends.
  void start_reading() {
    reading = true;
    reader = std::thread([this] {
      for (;;) {
        std::vector<zv::WatchRecord> got;
        const int rc = watch.read(got);
        std::lock_guard<std::mutex> lk(mutex);
        for (const auto& r : got) seen.push_back(text_of(r));
        last_result = rc;
        changed.notify_all();
        if (rc != 0) return;
      }
    });
  }
  // Waits until the records hold the texts as one run, in this order.
  bool wait_run(const std::vector<std::string>& run, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock<std::mutex> lk(mutex);
    return changed.wait_for(lk, deadline, [&] {
      return std::search(seen.begin(), seen.end(), run.begin(), run.end()) != seen.end();
    });
  }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lk(mutex);
    return seen;
  }
  void write(const std::string& rel, const std::string& content = "x") {
    ASSERT_TRUE(zvtest::write_file(root + "/" + rel, content));
  }
};

TEST_F(DirWatchTest, MovesArePairedByCookieAndOtherChangesStayApart) {
  fs::create_directories(root + "/sub");
  open();
  start_reading();
  write("a.txt", "one");
  ASSERT_TRUE(wait_run({"A a.txt", "M a.txt"})) << testing::PrintToString(records());
  fs::rename(root + "/a.txt", root + "/sub/b.txt");
  EXPECT_TRUE(wait_run({"O a.txt", "N sub/b.txt"})) << testing::PrintToString(records());

  // A delete and an unrelated create are two plain records, never a move.
  fs::remove(root + "/sub/b.txt");
  write("c.txt");
  EXPECT_TRUE(wait_run({"R sub/b.txt", "A c.txt"})) << testing::PrintToString(records());
  for (const std::string& r : records()) EXPECT_FALSE(r == "O sub/b.txt" || r == "N c.txt") << r;

  // An editor's save: a new file renamed over the old one.
  write(".c.txt.swp", "two");
  fs::rename(root + "/.c.txt.swp", root + "/c.txt");
  EXPECT_TRUE(wait_run({"O .c.txt.swp", "N c.txt"})) << testing::PrintToString(records());
}

// Another program writing in the tree while files are renamed: its
// notices can fall between a rename's two halves, which still come out
// as one move (never a removal and an addition).
TEST_F(DirWatchTest, WritesBetweenTheHalvesOfAMoveDoNotSplitIt) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) write("f" + std::to_string(i));
  open();
  start_reading();
  std::atomic<bool> done{false};
  std::thread noise([&] {
    FILE* f = std::fopen((root + "/noise").c_str(), "w");
    ASSERT_NE(f, nullptr);
    while (!done) {
      std::fputc('x', f);
      std::fflush(f);
    }
    std::fclose(f);
  });
  for (int i = 0; i < kFiles; ++i)
    fs::rename(root + "/f" + std::to_string(i), root + "/g" + std::to_string(i));
  done = true;
  noise.join();
  ASSERT_TRUE(wait_run({"O f" + std::to_string(kFiles - 1), "N g" + std::to_string(kFiles - 1)}))
      << testing::PrintToString(records());
  const std::vector<std::string> seen = records();
  int split = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<std::string> move = {"O f" + std::to_string(i), "N g" + std::to_string(i)};
    if (std::search(seen.begin(), seen.end(), move.begin(), move.end()) == seen.end()) ++split;
  }
  EXPECT_EQ(split, 0);
}

// A folder made and filled before its watch came is reported whole, and
// changes inside it are seen from then on.
TEST_F(DirWatchTest, FolderFilledBeforeItsWatchIsReportedWhole) {
  open();
  fs::create_directories(root + "/a/b/c");
  write("a/b/c/f.txt");
  write("a/g.txt");
  start_reading();
  ASSERT_TRUE(wait_run({"A a"})) << testing::PrintToString(records());
  for (const char* want : {"A a/b", "A a/b/c", "A a/b/c/f.txt", "A a/g.txt"})
    EXPECT_TRUE(wait_run({want})) << want << " " << testing::PrintToString(records());
  const auto all = records();
  EXPECT_LT(std::find(all.begin(), all.end(), "A a/b") - all.begin(),
            std::find(all.begin(), all.end(), "A a/b/c/f.txt") - all.begin());
  write("a/b/c/later.txt");
  EXPECT_TRUE(wait_run({"A a/b/c/later.txt"})) << testing::PrintToString(records());
  EXPECT_EQ(watch.watches(), 4u);
}

TEST_F(DirWatchTest, RenamedFolderIsWatchedUnderItsNewName) {
  fs::create_directories(root + "/d/e");
  open();
  start_reading();
  fs::rename(root + "/d", root + "/z");
  ASSERT_TRUE(wait_run({"O d", "N z"})) << testing::PrintToString(records());
  write("z/e/new.txt");
  EXPECT_TRUE(wait_run({"A z/e/new.txt"})) << testing::PrintToString(records());
  EXPECT_EQ(watch.watches(), 3u);
}

// A folder moved over an empty one takes its place: the replaced folder's
// watch ends and the moved one stays watched under the name, through later
// moves too.
TEST_F(DirWatchTest, FolderMovedOverAnEmptyOneStaysWatched) {
  fs::create_directories(root + "/d/e");
  fs::create_directories(root + "/z");
  open();
  start_reading();
  fs::rename(root + "/d", root + "/z");
  ASSERT_TRUE(wait_run({"O d", "N z"})) << testing::PrintToString(records());
  write("z/one.txt");
  ASSERT_TRUE(wait_run({"A z/one.txt"})) << testing::PrintToString(records());
  fs::rename(root + "/z", root + "/y");
  ASSERT_TRUE(wait_run({"O z", "N y"})) << testing::PrintToString(records());
  write("y/two.txt");
  write("y/e/three.txt");
  EXPECT_TRUE(wait_run({"A y/two.txt"})) << testing::PrintToString(records());
  EXPECT_TRUE(wait_run({"A y/e/three.txt"})) << testing::PrintToString(records());
  EXPECT_EQ(watch.watches(), 3u);
}

// Across the tree's edge a move is a removal or an addition; a folder moved
// out is no longer watched, one moved in is watched but reported alone.
TEST_F(DirWatchTest, MovesAcrossTheEdgeAreRemovalsAndAdditions) {
  const std::string outside = home.path("outside");
  fs::create_directories(outside);
  fs::create_directories(root + "/out/inner");
  open();
  start_reading();
  fs::rename(root + "/out", outside + "/out");
  ASSERT_TRUE(wait_run({"R out"})) << testing::PrintToString(records());
  EXPECT_EQ(watch.watches(), 1u);
  ASSERT_TRUE(zvtest::write_file(outside + "/out/inner/x.txt", "x"));

  fs::rename(outside + "/out", root + "/back");
  ASSERT_TRUE(wait_run({"A back"})) << testing::PrintToString(records());
  write("back/inner/y.txt");
  ASSERT_TRUE(wait_run({"A back/inner/y.txt"})) << testing::PrintToString(records());
  for (const std::string& r : records()) {
    EXPECT_EQ(r.find("x.txt"), std::string::npos) << r;
    EXPECT_NE(r, "A back/inner");
  }
  EXPECT_EQ(watch.watches(), 3u);
}

TEST_F(DirWatchTest, QueueOverflowIsReportedAfterTheRecordsBeforeIt) {
  const uint64_t limit = zv::watch_queue_limit();
  if (limit == 0 || limit > 1000000) GTEST_SKIP() << "queue limit " << limit;
  open();
  write("first.txt");
  // Writes alternating between two files: the kernel merges only repeats of
  // the same event.
  {
    std::ofstream a(root + "/a"), b(root + "/b");
    for (uint64_t i = 0; i <= limit; ++i) {
      a << 'x' << std::flush;
      b << 'y' << std::flush;
    }
  }
  std::vector<zv::WatchRecord> got;
  int rc = 0;
  for (int reads = 0; reads < 100000 && rc == 0; ++reads) rc = watch.read(got);
  EXPECT_EQ(rc, zv::WATCH_OVERFLOW);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(text_of(got.front()), "A first.txt");
}

TEST_F(DirWatchTest, StopWakesABlockedReadAndEndsEveryLaterOne) {
  open();
  auto blocked = std::async(std::launch::async, [this] {
    std::vector<zv::WatchRecord> got;
    return watch.read(got);
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  watch.stop();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), zv::WATCH_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  write("after.txt");
  std::vector<zv::WatchRecord> got;
  EXPECT_EQ(watch.read(got), zv::WATCH_STOPPED);
}

// A read with a time limit ends without records when nothing comes, hands
// out what came, and still keeps the two halves of a move together.
TEST_F(DirWatchTest, ReadWithATimeLimit) {
  open();
  std::vector<zv::WatchRecord> got;
  EXPECT_EQ(watch.read(got, 30), zv::WATCH_TIMEOUT);
  EXPECT_TRUE(got.empty());
  write("a.txt");
  fs::rename(fs::path(root) / "a.txt", fs::path(root) / "b.txt");
  int rc = 0;
  std::vector<std::string> texts;
  while ((rc = watch.read(got, 0)) == 0) {
    for (const auto& r : got) texts.push_back(text_of(r));
    got.clear();
  }
  EXPECT_EQ(rc, zv::WATCH_TIMEOUT);
  const std::vector<std::string> move = {"O a.txt", "N b.txt"};
  EXPECT_NE(std::search(texts.begin(), texts.end(), move.begin(), move.end()), texts.end())
      << testing::PrintToString(texts);
}

TEST_F(DirWatchTest, StopBeforeTheFirstReadIsKept) {
  watch.stop();
  open();
  std::vector<zv::WatchRecord> got;
  EXPECT_EQ(watch.read(got), zv::WATCH_STOPPED);
}

TEST_F(DirWatchTest, RootThatGoesEndsTheWatch) {
  write("f.txt");
  open();
  start_reading();
  fs::remove_all(root);
  std::unique_lock<std::mutex> lk(mutex);
  ASSERT_TRUE(changed.wait_for(lk, 5s, [&] { return last_result != 0; }));
  EXPECT_EQ(last_result, ENOENT);
}

TEST_F(DirWatchTest, MissingRootIsAnError) {
  EXPECT_EQ(watch.open(home.path("missing")), ENOENT);
  ASSERT_TRUE(zvtest::write_file(home.path("file"), "x"));
  EXPECT_EQ(watch.open(home.path("file")), ENOTDIR);
}

}  // namespace
