// Transfers never hold the whole drive: while many files arrive on their
// first reads (the portal answering slowly), a cached file reads at once
// and every first read gets its own bytes; a download the portal refuses
// answers EIO within a bound (no program hangs on it), and the next open
// tries again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

using namespace std::chrono_literals;

struct DriveTransfersFuse : zvtest::DriveFuse {};

TEST_F(DriveTransfersFuse, FirstReadsNeverHoldBackTheCachedFiles) {
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) emu->put("/f" + std::to_string(i), zvtest::random_bytes(50000 + i, i));
  emu->put("/cached.txt", "in the cache");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return zvtest::read_file_text(point + "/cached.txt") == "in the cache"; }));
  // Every download now takes its time on the portal.
  emu->fail("action=Download&delay=1500&count=-1");
  std::atomic<int> done{0};
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < kFiles; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] {
      std::string got = zvtest::read_file_text(point + "/f" + std::to_string(i));
      ++done;
      return got;
    }));
  // Several downloads run at once: three have begun before any first read
  // has ended.
  const auto begun = [&] {
    const std::string out = fendo->out();
    int n = 0;
    for (size_t at = out.find("DOWNLOAD: /f"); at != std::string::npos; at = out.find("DOWNLOAD: /f", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(zvtest::eventually([&] { return begun() >= 3 || done > 0; }, 10s));
  EXPECT_EQ(done.load(), 0) << "the downloads ran one after the other";
  // Meanwhile the cached file, and a stat of it, come first.
  struct stat st {};
  EXPECT_EQ(stat((point + "/cached.txt").c_str(), &st), 0);
  EXPECT_EQ(zvtest::read_file_text(point + "/cached.txt"), "in the cache");
  EXPECT_EQ(done.load(), 0) << "the cached file waited for first reads";
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(reads[i].get(), zvtest::random_bytes(50000 + i, i)) << "/f" << i;
  emu->clear_faults();
}

// The portal refuses the download (or the connection drops) every time:
// the open fails with EIO after a bounded number of tries, the cache holds
// no empty copy, and once the portal answers the next open gets the file.
TEST_F(DriveTransfersFuse, ARefusedDownloadAnswersEioAndTheNextOpenTriesAgain) {
  // Waits a tenth of their length: the client's own retries of a refused
  // download would keep the open for minutes.
  setenv("ZV_WAIT_SCALE", "0.1", 1);
  const char* faults[] = {"status=503", "status=500", "drop=1"};
  for (const char* fault : faults) emu->put(std::string("/") + fault + ".bin", std::string("bytes of ") + fault);
  mount();
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    const std::string path = point + "/" + fault + ".bin";
    ASSERT_TRUE(zvtest::eventually([&] { return access(path.c_str(), F_OK) == 0; }));
    emu->fail(std::string("action=Download&count=-1&") + fault);
    auto opened = std::async(std::launch::async, [&] {
      const int fd = open(path.c_str(), O_RDONLY);
      const int err = errno;
      if (fd >= 0) close(fd);
      return fd >= 0 ? 0 : err;
    });
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << "the open still waits";
    EXPECT_EQ(opened.get(), EIO);
    EXPECT_FALSE(zvtest::path_exists(cache() + "/" + fault + ".bin"));
    emu->clear_faults();
    EXPECT_EQ(zvtest::read_file_text(path), std::string("bytes of ") + fault);
  }
}

}  // namespace
