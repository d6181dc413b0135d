#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/stop_signal.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// The daemon blocks its stop signals in every thread; a program it starts
// must not inherit that (it could not be stopped).
TEST(SpawnDetached, StartedProgramGetsTheDefaultSignalMask) {
  zvtest::TempHome home;
  const std::string copy = home.path("status");
  const int rc = zvtest::run_in_child([&] {
    zv::block_stop_signals();
    // cp reads its own status file: the mask it runs with.
    if (zv::spawn_detached({"cp", "/proc/self/status", copy}) != 0) return 10;
    for (int i = 0; i < 500; ++i) {
      if (zvtest::read_file_text(copy).find("SigIgn:") != std::string::npos) return 0;  // past SigBlk
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 11;
  });
  ASSERT_EQ(rc, 0);
  const std::string status = zvtest::read_file_text(copy);
  const size_t at = status.find("SigBlk:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(status.substr(at, status.find('\n', at) - at), "SigBlk:\t0000000000000000") << status;
}

}  // namespace

namespace {

TEST(SpawnDetached, ProgramBelongsToInitAndAMissingOneIsReported) {
  zvtest::TempHome home;
  const std::string out = home.path("ppid");
  // The program's parent is not the caller: nobody here has to reap it.
  ASSERT_EQ(zv::spawn_detached({"sh", "-c", "echo $PPID > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out}), 0);
  for (int i = 0; i < 500 && zvtest::read_file_text(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string ppid = zvtest::read_file_text(out);
  ASSERT_FALSE(ppid.empty());
  EXPECT_NE(std::stoi(ppid), static_cast<int>(getpid()));
  EXPECT_EQ(zv::spawn_detached({"no-such-program-zv"}), ENOENT);
  EXPECT_EQ(zv::spawn_detached({home.path("missing/Fendo")}), ENOENT);
  EXPECT_EQ(zv::spawn_detached({}), EINVAL);
}

TEST(SpawnWait, ExitCodeOrStoppedAfterItsTime) {
  int code = -1;
  EXPECT_EQ(zv::spawn_wait({"sh", "-c", "exit 3"}, 10000, &code), 0);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(zv::spawn_wait({"true"}, 0, &code), 0);
  EXPECT_EQ(code, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zv::spawn_wait({"sleep", "30"}, 100, &code), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(zv::spawn_wait({"no-such-program-zv"}, 100, &code), ENOENT);
}

}  // namespace

namespace {

// A started program holds none of the caller's descriptors but the standard
// three: not its log, its sockets or its databases.
TEST(Spawn, ProgramGetsOnlyTheStandardDescriptors) {
  zvtest::TempHome home;
  const int held = open("/dev/null", O_RDONLY);  // inheritable, as fopen's are
  ASSERT_GT(held, 2);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(held) + " ]";
  int code = -1;
  EXPECT_EQ(zv::spawn_wait({"sh", "-c", probe + " && exit 5 || exit 0"}, 10000, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(zv::spawn_wait({"sh", "-c", "[ -e /proc/self/fd/2 ]"}, 10000, &code), 0);
  EXPECT_EQ(code, 0);

  const std::string out = home.path("fds");
  ASSERT_EQ(zv::spawn_detached({"sh", "-c", "(" + probe + " && echo held || echo closed) > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out}), 0);
  for (int i = 0; i < 500 && zvtest::read_file_text(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zvtest::read_file_text(out), "closed\n");
  close(held);
}

}  // namespace
