// The README's drive command, as it writes it, on the demo's account
// against the emulator (support/readme_commands.h).
#include <gtest/gtest.h>
#include <signal.h>

#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/readme_commands.h"
#include "support/temp_home.h"

namespace {

// Runs the README's two drive commands, one that makes the mount folder and one that mounts it,
// against an emulator seeded with one note. The mount command stays running, so the test waits for
// the mount type and then for the note to read back through it. SIGINT must then end it with exit
// code 0 and leave no mount at the point.
TEST(ReadmeFuse, TheDriveOfTheDemosAccount) {
  if (!zvtest::fuse_usable()) GTEST_SKIP() << zvtest::NO_FUSE;
  zvtest::TempHome home;
  const std::string seed = home.path("seed");
  ASSERT_TRUE(zvtest::write_file(seed + "/Documents/notes.txt", "from the portal"));
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"demo:demo"}).with_seed(seed));
  ASSERT_TRUE(emu.ok()) << emu.error();
  // Set before the commands start, and removed at the end because the environment is shared by the
  // whole test process.
  setenv("ZV_WAIT_SCALE", "0.1", 1);
  zvtest::ReadmePlaces places;
  places.demo = home.root();  // its home/ and tmp/ are the demo's
  places.port = emu.port();

  const zvtest::FendoRun made = zvtest::run_readme(zvtest::kReadmeMkdirDrive, places);
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string point = home.path("Portal");
  auto drive = zvtest::start_readme(zvtest::kReadmeMount, places, home.path("run"));
  ASSERT_TRUE(zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) << drive->out();
  EXPECT_TRUE(zvtest::wait_until([&] {
    return zvtest::read_file_text(point + "/Documents/notes.txt") == "from the portal";
  })) << drive->out();
  EXPECT_EQ(drive->err(), "") << "2>/dev/null keeps the log's second copy out";

  drive->stop(SIGINT);
  EXPECT_EQ(drive->wait_exit(), 0);
  EXPECT_TRUE(zvtest::wait_mount_type(point, ""));
  unsetenv("ZV_WAIT_SCALE");
}

}  // namespace
