#include "fs_event2_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_line.h"
#include "platform/dir_watch.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MonitorTest : ::testing::Test {
  zvtest::TempHome home;
  std::string root = home.path("Drive");
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> calls;
  std::future<int> done;  // ends after TearDown's stop

  void SetUp() override {
    fs::create_directories(root);
    monitor_stop_reset_for_tests();
  }
  void TearDown() override {
    MonitorDirectoryStop();
    if (done.valid()) done.wait();
    monitor_stop_reset_for_tests();
  }

  void watch() {
    done = std::async(std::launch::async, [this] {
      return MonitorDirectory(
          root + "/",
          [](const char* path, int flags, void* user) {
            auto* t = static_cast<MonitorTest*>(user);
            std::lock_guard<std::mutex> lk(t->mutex);
            t->calls.emplace_back(path, flags);
            return 0;
          },
          this);
    });
  }
  // Polls the calls (under the lock) until the check holds.
  bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds deadline = 5s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lk(mutex);
        if (check()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_calls(size_t n, std::chrono::milliseconds deadline = 5s) {
    return wait_until([&] { return calls.size() >= n; }, deadline);
  }
};

// Paths are the folder, "/" and the name; one flag per change, the halves
// of a move one after the other.
TEST_F(MonitorTest, ChangesArriveAsPathsAndFlags) {
  fs::create_directories(root + "/sub");
  watch();
  // The watch is in place once a change made now is seen.
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    ASSERT_TRUE(zvtest::write_file(root + "/probe", ""));
  } while (!wait_calls(1, 50ms) && std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(wait_calls(1));
  {
    std::lock_guard<std::mutex> lk(mutex);
    calls.clear();
  }
  ASSERT_TRUE(zvtest::write_file(root + "/sub/a.txt", "x"));
  fs::rename(root + "/sub/a.txt", root + "/b.txt");
  fs::remove(root + "/b.txt");
  // Not a count: the write may be seen as more than one modification.
  const std::pair<std::string, int> last{root + "/b.txt", 0x200};
  ASSERT_TRUE(wait_until([&] { return std::find(calls.begin(), calls.end(), last) != calls.end(); }));
  MonitorDirectoryStop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  std::lock_guard<std::mutex> lk(mutex);
  const std::vector<std::pair<std::string, int>> want = {
      {root + "/sub/a.txt", 0x100}, {root + "/sub/a.txt", 0x1000}, {root + "/sub/a.txt", 0x800},
      {root + "/b.txt", 0x800},     {root + "/b.txt", 0x200}};
  // The write may be seen as more than one modification.
  std::vector<std::pair<std::string, int>> got;
  for (const auto& c : calls)
    if (c.first != root + "/probe" && (got.empty() || got.back() != c)) got.push_back(c);
  EXPECT_EQ(got, want);
}

TEST_F(MonitorTest, OverflowEndsTheWatchWithTheFoldersOwnRecord) {
  const uint64_t limit = zv::watch_queue_limit();
  if (limit == 0 || limit > 1000000) GTEST_SKIP() << "queue limit " << limit;
  // The callback is held until the queue overflowed behind it.
  struct Ctx {
    std::promise<void> flooded;
    std::shared_future<void> go = flooded.get_future().share();
    std::atomic<bool> seen{false};
    std::vector<std::pair<std::string, int>> last;
  } ctx;
  std::future<int> watching = std::async(std::launch::async, [&] {
    return MonitorDirectory(
        root,
        [](const char* path, int flags, void* user) {
          auto* c = static_cast<Ctx*>(user);
          c->seen = true;
          c->go.wait();
          c->last.emplace_back(path, flags);
          return 0;
        },
        &ctx);
  });
  // However the test ends, the watch ends before what it uses goes.
  struct Release {
    Ctx& ctx;
    bool released = false;
    void now() {
      if (!released) ctx.flooded.set_value();
      released = true;
    }
    ~Release() {
      now();
      MonitorDirectoryStop();
    }
  } release{ctx};

  // Written until the first notice is in: the watch is in place.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!ctx.seen && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(zvtest::write_file(root + "/first", "x"));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ctx.seen);
  {
    // Writes alternating between two files: the kernel merges only repeats.
    std::ofstream a(root + "/a"), b(root + "/b");
    for (uint64_t i = 0; i <= limit; ++i) {
      a << 'x' << std::flush;
      b << 'y' << std::flush;
    }
  }
  release.now();
  ASSERT_EQ(watching.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(watching.get(), MONITOR_OVERFLOW);
  ASSERT_FALSE(ctx.last.empty());
  EXPECT_EQ(ctx.last.back(), std::make_pair(root, 0));
}

TEST_F(MonitorTest, StopBeforeTheWatchEndsItAtOnce) {
  MonitorDirectoryStop();
  watch();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
}

TEST_F(MonitorTest, FolderThatCannotBeWatched) {
  EXPECT_EQ(MonitorDirectory(home.path("missing"), nullptr, nullptr), 2);
}

// The user's watch limit reached: an ERROR line names the folders left
// out and the setting to raise. The limit is lowered in a user namespace of
// a child process, so nothing else on the machine feels it.
TEST_F(MonitorTest, WatchLimitIsAnErrorNamingTheSetting) {
  for (const char* d : {"/a/b", "/c", "/d"}) fs::create_directories(root + d);
  const std::string log = home.path("monitor.log");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
    auto put = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map))
      _exit(77);
    // The root and one folder below it.
    if (!put("/proc/sys/user/max_inotify_watches", "2")) _exit(77);
    FILE* out = fopen(log.c_str(), "we");
    if (!out) _exit(3);
    log_set_outputs(out, out);
    MonitorDirectoryStop();
    const int rc = MonitorDirectory(root, nullptr, nullptr);
    log_flush();
    fflush(out);
    _exit(rc == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace to lower the watch limit in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("fs.inotify.max_user_watches"), std::string::npos) << text;
  // One of the four is watched; a folder below an unwatched one is counted too.
  EXPECT_NE(text.find("and 2 more folder(s)"), std::string::npos) << text;
}

}  // namespace
