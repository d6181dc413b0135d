// The drive's start-up pieces that need no mount: the library bound by name,
// the outcome notices to the desktop application, the unmount and the
// console control handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "encoding.h"
#include "platform/stop_signal.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "zv_vfs.h"

namespace {

// Global because the Dokan import table holds plain function pointers, which cannot carry a
// capturing lambda; SetUp empties it so that one test's calls do not count in the next.
std::vector<std::string> g_removed;
BOOL record_remove(LPCWSTR point) {
  // A name that fails to convert is still recorded, as "?", so the counts below stay true to the
  // number of calls.
  g_removed.push_back(wide_to_utf8(point).value_or("?"));
  return TRUE;
}

struct VfsMountTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example:8443", "bob", "pw");
  std::unique_ptr<zvtest::DriveMode> drive;
  // Copied when the fixture is built, before a test body can replace an entry; TearDown writes the
  // whole table back.
  dokan_imports saved = g_dokan;

  void SetUp() override {
    drive = std::make_unique<zvtest::DriveMode>(*account, home);
    vfs_publish(account.get(), nullptr);
    g_removed.clear();
  }
  void TearDown() override {
    g_dokan = saved;
    // The account was published as a raw pointer. TearDown runs before the fixture's members are
    // destroyed, so it is withdrawn while the account still exists.
    vfs_publish(nullptr, nullptr);
    vfs_set_mount_point_buffer(u"");
    zv::set_console_ctrl_handler(vfs_ctrl_handler, false);
  }
};

TEST_F(VfsMountTest, TheLibraryIsBoundByName) {
  const std::string out = zvtest::captured_stdout([] { EXPECT_EQ(InitDokanImports(), 0); });
  for (const char* name : {"DokanMain", "DokanUnmount", "DokanRemoveMountPoint", "DokanRemoveMountPointEx",
                           "DokanIsNameInExpression", "DokanVersion", "DokanDriverVersion", "DokanResetTimeout",
                           "DokanOpenRequestorToken", "DokanGetMountPointList",
                           "DokanMapKernelToUserCreateFileFlags", "DokanNtStatusFromWin32"})
    EXPECT_TRUE(zvtest::contains(out, std::string(name) + "=0x")) << name << " is bound: " << out;
  EXPECT_TRUE(zvtest::contains(out, "Dokan version: 130")) << out;
  // Calls through the bound pointer, so the entry must work and not merely be printed as non-null.
  EXPECT_EQ(g_dokan.NtStatusFromWin32(32), STATUS_SHARING_VIOLATION);
}

TEST_F(VfsMountTest, OutcomeNotices) {
  MERR(-6, "Mount point error", "C:\\Users\\bob\\Drive\\");
  MOK("/home/bob/ZelvoraDrive");
  const auto notices = drive->notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].source, "p.example:8443");
  EXPECT_EQ(notices[0].name, "disk_message");
  // Keys in this order; a "\" of the mount point is shown as "/".
  EXPECT_EQ(notices[0].payload,
            R"({"action":"mount","status":"error","code":-6,"message":"Mount point error",)"
            R"("mount_point":"C:/Users/bob/Drive/","portal":"p.example:8443"})");
  EXPECT_EQ(notices[1].payload,
            R"({"action":"unmount","status":"success","mount_point":"/home/bob/ZelvoraDrive",)"
            R"("portal":"p.example:8443"})");
  // Quotes in a mount point keep the notice valid JSON.
  MOK("/home/bob/My \"Drive\"");
  // Holds one notice, not three: each call to notices() returns only what arrived since the call
  // before.
  const auto quoted = drive->notices();
  ASSERT_EQ(quoted.size(), 1u);
  // Parsing throws on an unescaped quote, and the compared value shows that the quotes survive the
  // round trip.
  EXPECT_EQ(nlohmann::json::parse(quoted[0].payload)["mount_point"], "/home/bob/My \"Drive\"");
}

TEST_F(VfsMountTest, UnmountAndConsoleEvents) {
  g_dokan.RemoveMountPoint = record_remove;
  const std::string out = zvtest::captured_stdout([] { vfs_unmount("/home/bob/Zelvora Drive"); });
  EXPECT_TRUE(zvtest::contains(out, "Unmounting: /home/bob/Zelvora Drive")) << out;
  ASSERT_EQ(g_removed, std::vector<std::string>{"/home/bob/Zelvora Drive"});

  vfs_set_mount_point_buffer(u"/mnt/drive");
  for (int event : {3, 4}) EXPECT_EQ(vfs_ctrl_handler(event), FALSE) << event;
  // The one entry is still that of the direct vfs_unmount call above.
  EXPECT_EQ(g_removed.size(), 1u) << "other events are passed on";
  // The handler is called directly here, without being registered, so each of the five events
  // unmounts once: 1 + 5 = 6 entries.
  for (int event : {zv::CTRL_C_EVENT, zv::CTRL_BREAK_EVENT, zv::CTRL_CLOSE_EVENT, zv::CTRL_LOGOFF_EVENT,
                    zv::CTRL_SHUTDOWN_EVENT})
    EXPECT_EQ(vfs_ctrl_handler(event), TRUE) << event;
  EXPECT_EQ(g_removed.size(), 6u);
  // The handler is given no path; it takes the mount point from the buffer set above.
  EXPECT_EQ(g_removed.back(), "/mnt/drive");

  // The stop signals reach the handler as their console events, while it is
  // set; it takes itself away on the first.
  g_removed.clear();
  zv::set_console_ctrl_handler(vfs_ctrl_handler, true);
  EXPECT_TRUE(zv::dispatch_console_signal(SIGTERM));
  // SIGTERM already made the handler remove itself, so SIGHUP finds none and the list keeps a
  // single entry.
  EXPECT_FALSE(zv::dispatch_console_signal(SIGHUP));
  EXPECT_EQ(g_removed, std::vector<std::string>{"/mnt/drive"});
}

}  // namespace
