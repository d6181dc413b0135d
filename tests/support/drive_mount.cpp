/*
 * Mounts a drive through a real child process and drives changes from the portal side, so that
 * tests can compare both trees. SetUp prepares the emulator and the account but does not mount; a
 * test may first fill the portal, then call mount, and may unmount and mount again. The effects
 * arrive asynchronously, so the helpers poll through eventually instead of relying on fixed
 * sleeps.
 */
#include "support/drive_mount.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "ipc.h"
#include "platform/paths.h"
#include "support/client_account.h"
#include "support/mounts.h"
#include "support/tree_snapshot.h"

namespace zvtest {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, for a condition that came true during the final sleep.
  return check();
}

void DriveFuse::SetUp() {
  // The skip leaves SetUp at once, but googletest still runs TearDown; unmount then finds no
  // process and returns.
  if (!fuse_usable()) GTEST_SKIP() << NO_FUSE;
  setenv("ZV_WAIT_SCALE", "0.01", 1);
  emu = std::make_unique<PortalEmu>(PortalOptions().with_users({"ann:pw"}));
  ASSERT_TRUE(emu->ok()) << emu->error();
  emu_account(*emu, "ann", "pw");
  point = home.path("drive");
}

void DriveFuse::TearDown() {
  unmount();
  unsetenv("ZV_WAIT_SCALE");
}

void DriveFuse::mount() {
  std::error_code ec;  // a mount left behind by a killed drive answers ENOTCONN: the drive removes it
  std::filesystem::create_directories(point, ec);
  fendo = std::make_unique<FendoProcess>(std::vector<std::string>{emu->server(), "ann", "pw", "mount", point},
                                         home.path("run" + std::to_string(++runs)));
  ASSERT_TRUE(fendo->started());
  ASSERT_TRUE(wait_mount_type(point, DRIVE_FS_TYPE)) << fendo->out() << fendo->err();
}

void DriveFuse::unmount() {
  if (!fendo) return;
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  EXPECT_TRUE(wait_mount_type(point, ""));
  // Dropping the object makes a second call do nothing, so a test may unmount by itself before
  // TearDown does.
  fendo.reset();
}

std::string DriveFuse::cache() const { return zv::cache_home() + "/zv_disk_cache/ann@127.0.0.1"; }

void DriveFuse::announce_change() { send_to_endpoint(emu->server(), "ann", FENDO_PULL_IPC, "pull", "1"); }

void DriveFuse::hold_portal_move_of_a() {
  emu->put("/A/x.txt", "x");
  emu->put("/C/keep.txt", "k");
  mount();
  // Reading through the mount makes the drive meet /A under its old name before the portal moves
  // it. The blocking file must also be there before the change is announced, or the rename could
  // go through.
  ASSERT_TRUE(eventually([&] { return read_file_text(point + "/A/x.txt") == "x"; }));
  ASSERT_TRUE(write_file(cache() + "/C", "in the way"));
  emu->rename("/A", "/C/A");
  announce_change();
  // A failed assertion leaves only this helper, so a caller that depends on the held state should
  // check for a fatal failure.
  ASSERT_TRUE(eventually([&] { return fendo->out().find("Postponing (/A)") != std::string::npos; }));
}

bool DriveFuse::upload_refused() {
  // Returns as soon as a refusal is journalled, but a false answer takes the whole default
  // deadline of 60 seconds.
  return eventually([&] {
    for (const auto& r : emu->journal())
      if (r.value("action", "") == "Upload" && r.value("status", 0) == 500) return true;
    return false;
  });
}

std::string DriveFuse::converge() {
  std::string diff;
  eventually([&] {
    diff = tree_diff(local_tree(point), portal_tree(*emu));
    return diff.empty();
  });
  return diff;
}

}  // namespace zvtest
