#include "platform/spawn.h"

#include <gtest/gtest.h>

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
