// The daemon's shared operations: log rotation at its limit, the orderly
// stop (stop words, the web server's stop route, bounded waits), the wait
// for the stop and the task runners.
#include "main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "ipc.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/stop_signal.h"
#include "process.h"
#include "sdb.h"
#include "encoding.h"
#include "zv_vfs.h"
#include "support/child_process.h"
#include "support/http_recorder.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

// These two values are also spelled out in the file prefix of sync_logs and in the setting keys of
// publish, so a change here has to be made there too.
constexpr const char* kServer = "p.example";
constexpr const char* kLogin = "bob";

// Log files of the daemon in the config dir.
std::vector<std::string> sync_logs() {
  // With the error_code overload a config dir that cannot be opened gives an end iterator instead
  // of an exception, so the result is then an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(get_config_dir(), ec)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the name is left open.
    if (name.rfind("fendo_sync_bob@p.example_", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Runs the rotation at the limit and one byte above it. The order of the sizes matters: the pass
// at the limit must leave no log file behind, so that the second pass can expect exactly one.
TEST(LogRotate, MovesOnlyPastTenMillionBytes) {
  zvtest::TempHome home;
  ASSERT_EQ(zv::make_dirs(get_config_dir()), 0);
  auto account = account_new(kServer, kLogin, "pw");
  for (uint64_t size : {LOG_ROTATE_LIMIT, LOG_ROTATE_LIMIT + 1}) {
    SCOPED_TRACE(size);
    const std::string log = home.path("current.log");
    // The child's standard output is a file of that size; the rotation
    // moves it (or not) and writes one line after.
    const int rc = zvtest::run_in_child([&] {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // ftruncate gives the file its size without writing ten million bytes. The seek to the end
      // is needed because dup2 shares the file offset: without it the child's output would
      // overwrite the start of the file instead of following the old content.
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || lseek(fd, 0, SEEK_END) < 0) return 10;
      dup2(fd, 1);
      close(fd);
      if (log_rotate(*account) != 0) return 11;
      printf("after\n");
      return 0;
    });
    ASSERT_EQ(rc, 0);
    const std::vector<std::string> logs = sync_logs();
    // substr throws when the file is shorter than size, so this line also fails the test if the
    // rotation cut the old file.
    const std::string old_tail = zvtest::read_file_text(log).substr(static_cast<size_t>(size));
    if (size == LOG_ROTATE_LIMIT) {
      EXPECT_TRUE(logs.empty());
      EXPECT_NE(old_tail.find("Log size: 10000000"), std::string::npos) << old_tail;
      EXPECT_NE(old_tail.find("after\n"), std::string::npos);
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(old_tail.find("Rotating log..."), std::string::npos) << old_tail;
      EXPECT_EQ(old_tail.find("after"), std::string::npos);
      const std::string fresh = zvtest::read_file_text(logs[0]);
      EXPECT_EQ(fresh.rfind("Fendo [18-Aug-2026 24.0.27.91]", 0), 0u) << fresh;  // the banner first
      EXPECT_NE(fresh.find("Log rotated."), std::string::npos);
      EXPECT_NE(fresh.find("after\n"), std::string::npos);
    }
  }
}

TEST(LogRotate, KeepsTheOldFileWhenNoNewOneCanBeMade) {
  zvtest::TempHome home;
  // A file where the config dir should be: no log file can be made in it.
  ASSERT_TRUE(zvtest::write_file(get_config_dir(), "x"));
  auto account = account_new(kServer, kLogin, "pw");
  const std::string log = home.path("current.log");
  const int rc = zvtest::run_in_child([&] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(LOG_ROTATE_LIMIT + 1)) != 0 || lseek(fd, 0, SEEK_END) < 0) return 10;
    dup2(fd, 1);
    close(fd);
    // The rotation has to report failure here and leave descriptor 1 on the old file, which the
    // line printed next then proves.
    if (log_rotate(*account) == 0) return 11;
    printf("still here\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_NE(zvtest::read_file_text(log).find("still here\n"), std::string::npos);
}

// Base for the tests of Shutdown. The two flags are process-wide and Shutdown leaves them set, so
// they are cleared both before and after a test; the small wait scale keeps the bounded waits
// short.
struct ShutdownTest : zvtest::FilesDbTest {
  void SetUp() override {
    FilesDbTest::SetUp();
    set_shutting_down(0);
    set_sync_paused(0);
    zv::set_wait_scale(0.01);
  }
  void TearDown() override {
    set_shutting_down(0);
    set_sync_paused(0);
    FilesDbTest::TearDown();
  }
  // Stores an endpoint as a pair of settings, the port under the name and the owner under the name
  // with "_pid" added, for example "fendo_http" and "fendo_http_pid". Shutdown uses the pid to
  // tell its own endpoints from those of another process.
  void publish(const char* name, int port, int pid) {
    set_account_setting("p.example", "bob", name, std::to_string(port));
    set_account_setting("p.example", "bob", std::string(name) + "_pid", std::to_string(pid));
  }
  std::string run_shutdown() {
    // The check sits inside the captured action, so a failing Shutdown marks the test as failed
    // while its output still reaches the caller.
    return zvtest::captured_stdout([&] { EXPECT_EQ(Shutdown(*account, env), 0); });
  }
};

// The web server's stop route is asked for by the end-to-end test of the
// daemon's stop (the request goes through the HTTP layer).
TEST_F(ShutdownTest, StopsTheEndpointsOfThisProcess) {
  zvtest::UdpRecorder sync, pull, edit, rpc;
  publish(FENDO_SYNC_IPC, sync.port(), getpid());
  publish(FENDO_PULL_IPC, pull.port(), getpid());
  publish(FENDO_EDIT_IPC, edit.port(), getpid());
  publish(FENDO_RPC, rpc.port(), getpid() + 1);  // another process's endpoint: left alone
  const std::string out = run_shutdown();

  // Datagrams arrive asynchronously, so the count is awaited before the texts are compared.
  EXPECT_TRUE(sync.wait_count(2));
  EXPECT_EQ(sync.texts(), (std::vector<std::string>{"stop ", "stop "}));  // twice, as the down-sync wants
  EXPECT_TRUE(pull.wait_text("stop "));
  EXPECT_TRUE(edit.wait_text("stop "));
  // Silence can only be shown by waiting, hence the short limit instead of the default one.
  EXPECT_FALSE(rpc.wait_count(1, std::chrono::milliseconds(100)));
  EXPECT_TRUE(zvtest::contains(out, "fendo_rpc:2")) << out;
  EXPECT_TRUE(zvtest::contains(out, "Http port is unknown")) << out;
  EXPECT_TRUE(is_shutting_down());
  EXPECT_TRUE(is_sync_paused());
  EXPECT_EQ(env->connection, nullptr) << "no task runs: the database is closed";
  EXPECT_TRUE(zvtest::contains(out, "EXIT"));
}

TEST_F(ShutdownTest, WebServerOfAnotherProcessOrUnknownGetsNoRequest) {
  zvtest::HttpRecorder web([](const zvtest::RecordedRequest&, size_t) { return zvtest::RecorderReply{}; });
  // The first row needs a real port number; a small one like the 13 of the second row would be
  // reported as unknown and the pid would not decide the outcome.
  ASSERT_GT(web.port(), 100);
  const struct {
    int port, pid;
    const char* line;
  } cases[] = {
      {web.port(), static_cast<int>(getpid()) + 1, "Http pid is from another process"},
      {13, static_cast<int>(getpid()), "Http port is unknown"},  // an error number stored, not a port
  };
  for (const auto& c : cases) {
    // The previous run left the flag set, and each row has to start as a fresh stop.
    set_shutting_down(0);
    publish("fendo_http", c.port, c.pid);
    const std::string out = run_shutdown();
    EXPECT_TRUE(zvtest::contains(out, c.line)) << out;
  }
  EXPECT_TRUE(web.requests().empty());
}

// The replacement hook is a plain function without captures, so it records its calls in a global.
std::vector<std::string> g_unmounted;
BOOL record_unmount(LPCWSTR point) {
  g_unmounted.push_back(wide_to_utf8(point).value_or("?"));
  return TRUE;
}

TEST_F(ShutdownTest, DriveModeUnmountsTheDrive) {
  // The import table is shared by the whole process and is put back below. Only EXPECT checks
  // stand in between, as an ASSERT would return early and leave the hook in place.
  const dokan_imports saved = g_dokan;
  g_dokan.RemoveMountPoint = record_unmount;
  account->mount_point = "/home/bob/ZelvoraDrive";
  std::string out = run_shutdown();
  EXPECT_TRUE(g_unmounted.empty()) << "folder mode has no drive";
  account->mode = 1;
  set_shutting_down(0);
  vfs_publish_hooks();  // as the drive's start does
  out = run_shutdown();
  vfs_clear_hooks();
  g_dokan = saved;
  // One entry for two shutdowns: the run in folder mode added nothing.
  EXPECT_EQ(g_unmounted, std::vector<std::string>{"/home/bob/ZelvoraDrive"});
  EXPECT_TRUE(zvtest::contains(out, "Unmounting: /home/bob/ZelvoraDrive")) << out;
}

TEST_F(ShutdownTest, ATaskThatDoesNotEndKeepsTheDatabaseOpenAndTheWaitIsBounded) {
  // The task blocks on this promise until the test releases it, so it is certain to be running for
  // the whole of Shutdown.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  task_record stuck;
  start_task(&stuck, [go](task_record*) { go.wait(); }, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const std::string out = run_shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(task_stop_bound_ms()) + std::chrono::seconds(5));
  EXPECT_NE(env->connection, nullptr) << "a task may still use it";
  EXPECT_TRUE(zvtest::contains(out, "Tasks still running")) << out;
  // The task is released and joined before the test returns, because its record lives on this
  // stack and the fixture is torn down next.
  release.set_value();
  EXPECT_EQ(join_tasks(10000), 0u);
}

// Here the one running task is the caller of Shutdown itself. If it counted as still running, the
// database would stay open as in the test above.
TEST_F(ShutdownTest, RunOnATaskItDoesNotWaitForItself) {
  std::promise<void> done;
  task_record rpc_like;
  start_task(&rpc_like, [&](task_record*) {
    testing::internal::CaptureStdout();
    Shutdown(*account, env);
    testing::internal::GetCapturedStdout();
    done.set_value();
  }, nullptr);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(env->connection, nullptr);
  EXPECT_EQ(join_tasks(10000), 0u);
}

TEST(WaitForStop, SignalFlagOrTime) {
  zvtest::TempHome home;
  // ShutdownTest sets this process-wide scale to 0.01, so it is set back to full length here.
  zv::set_wait_scale(1.0);
  set_shutting_down(0);
  // A stop signal (in a child: the signal mask and the unblocking are
  // process state).
  for (int sig : {SIGINT, SIGTERM}) {
    const int rc = zvtest::run_in_child([sig] {
      // Blocking has to come before the thread starts, since a new thread inherits the mask. A
      // thread that left the signal unblocked could take it, and the default action would end the
      // child.
      zv::block_stop_signals();
      std::thread t([sig] { kill(getpid(), sig); });
      const daemon_stop got = wait_for_stop(UINT64_MAX);
      t.join();
      return got == DAEMON_STOP_SIGNAL ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << sig;
  }
  // The flag set by another thread (the RPC endpoint's "shutdown").
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_shutting_down(1);
  });
  // With the largest possible time, a return can only come from the flag.
  EXPECT_EQ(wait_for_stop(UINT64_MAX), DAEMON_STOP_FLAG);
  setter.join();
  set_shutting_down(0);
  // Both the flag and the stop state are reset, or the last wait could report an old stop instead
  // of the elapsed time.
  zv::reset_stop_for_tests();
  // Neither: the time passes.
  EXPECT_EQ(wait_for_stop(20), DAEMON_RUNNING);
}

// True when out holds the line pattern; "%" stands for the line number
// between "main.cpp:" and the function, which is not pinned.
bool has_log_line(const std::string& out, const std::string& pattern) {
  // The text before "%" is found first and the text after it is searched from there on, so "TRACE
  // [main.cpp:" and ":PullTask] PullTask: exit code 7" match with any number between them. Without
  // a "%", pct + 1 wraps to 0 and the whole pattern is searched.
  const size_t pct = pattern.find('%');
  const size_t head = out.find(pattern.substr(0, pct));
  return head != std::string::npos && out.find(pattern.substr(pct + 1), head) != std::string::npos;
}

TEST(TaskRunner, LogsTheBodysEndUnderTheTasksName) {
  Account account;
  struct Case {
    void* context;
    std::function<int(Account&)> body;
    const char* line;  // with the function field of the log prefix
  };
  // The second body would return 0, yet the missing account must be logged as an error. The third
  // shows that an exception is logged and does not leave run_task_body.
  const Case cases[] = {
      {&account, [](Account&) { return 7; }, "TRACE [main.cpp:%:PullTask] PullTask: exit code 7"},
      {nullptr, [](Account&) { return 0; }, "ERROR [main.cpp:%:PullTask] PullTask: account unknown!"},
      {&account, [](Account&) -> int { throw std::runtime_error("boom"); },
       "ERROR [main.cpp:%:PullTask] PullTask: exception!"},
  };
  for (const Case& c : cases) {
    task_record record;
    record.context = c.context;
    const std::string out = zvtest::captured_stdout([&] { run_task_body(&record, "PullTask", c.body); });
    EXPECT_TRUE(has_log_line(out, c.line)) << out;
  }
  // Each stop operation logs under its own name.
  const std::string out = zvtest::captured_stdout([&] {
    // The code selects the wording: TASK_CANCELED gives CANCELED and an extra empty line, 0 gives
    // STOPPED.
    PullTaskStop(&account, TASK_CANCELED);
    SyncTaskStop(&account, 0);
    EditTaskStop(&account, TASK_CANCELED);
  });
  for (const char* line : {"TRACE [main.cpp:%:PullTaskStop] PULL task CANCELED\n\n",
                           "TRACE [main.cpp:%:SyncTaskStop] SYNC task STOPPED\n",
                           "TRACE [main.cpp:%:EditTaskStop] EDIT task CANCELED\n\n"})
    EXPECT_TRUE(has_log_line(out, line)) << line << "\n" << out;
}

}  // namespace
