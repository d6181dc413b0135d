// The drive's commands of the context menu against a mounted on-demand
// drive (`Fendo ... mount`): free space makes the drive drop a cached copy
// that is on the portal, always keep adds a keep-local subscription, both
// through the drive's RPC endpoint.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "ipc.h"
#include "process.h"
#include "subscr.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

namespace fs = std::filesystem;

struct MenuDriveFuse : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::unique_ptr<zvtest::PortalEmu> emu;
  zvtest::UdpRecorder app;

  void SetUp() override {
    if (!zvtest::fuse_usable()) GTEST_SKIP() << zvtest::NO_FUSE;
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    ASSERT_TRUE(zvtest::write_file(home.path("seed/docs/report.txt"), "quarterly"));
    emu = std::make_unique<zvtest::PortalEmu>(
        zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(home.path("seed")));
    ASSERT_TRUE(emu->ok()) << emu->error();
    zvtest::emu_account(*emu, "ann", "pw");
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }
};

int collect(void* arg, int argc, char** argv, char**) {
  if (argc > 0 && argv[0]) static_cast<std::vector<std::string>*>(arg)->push_back(argv[0]);
  return 0;
}

TEST_F(MenuDriveFuse, FreeSpaceAndAlwaysKeepActOnTheDrive) {
  const std::string mount = home.path("Drive");
  fs::create_directories(mount);
  zvtest::FendoProcess fendo({emu->server(), "ann", "pw", "mount", mount}, home.path("run"));
  ASSERT_TRUE(fendo.started());
  ASSERT_TRUE(zvtest::wait_mount_type(mount, zvtest::DRIVE_FS_TYPE)) << fendo.out() << fendo.err();
  // The running drive's endpoint, published once every task has started.
  ASSERT_TRUE(zvtest::wait_until([&] {
    return get_endpoint_pid(emu->server(), "ann", FENDO_EDIT_IPC) == fendo.pid() &&
           get_endpoint_pid(emu->server(), "ann", FENDO_RPC) == fendo.pid();
  })) << fendo.out();

  // What the desktop application leaves for an on-demand account.
  const std::string host = host_of(emu->server());
  ASSERT_TRUE(zvtest::write_tabs({"http://" + emu->server() + "/?login=ann"}));
  ASSERT_EQ(RG_Set("disk_status_ann@" + host, "\"elastic\""), 0);
  ASSERT_TRUE(zvtest::write_account_file(emu->server(), "ann", "/.mountPoint", mount + "\n"));
  zvtest::FendoRun reg = zvtest::run_regsvr32({SHELLEXT_LIB});
  ASSERT_EQ(reg.code, 0) << reg.out << reg.err;

  // A cached copy of the portal's version (same size, not newer).
  std::string cache;
  ASSERT_EQ(get_vfs_cache_dir(cache, host, "ann"), 0);
  const std::string copy = cache + "/docs/report.txt";
  ASSERT_TRUE(zvtest::write_file(copy, "quarterly"));
  ASSERT_TRUE(zvtest::set_mtime_ms(copy, 1000000000000ULL));

  // The pull brings the records: the menu then offers free space.
  const std::string file = mount + "/docs/report.txt";
  zvtest::FendoRun menu;
  ASSERT_TRUE(zvtest::wait_until([&] {
    menu = zvtest::run_explorer({"--menu", file});
    return menu.out.find("\tFree space\t") != std::string::npos;
  })) << menu.out << fendo.out();
  EXPECT_NE(zvtest::run_explorer({"--menu", mount + "/docs"}).out.find("\tAlways keep on this device\t"),
            std::string::npos);

  zvtest::FendoRun r = zvtest::run_explorer({"--menu", file, "--invoke", "11"});
  EXPECT_NE(r.out.find("InvokeCommand(11): 0x00000000"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fendo.wait_output("Free up space: /docs/report.txt")) << fendo.out();
  EXPECT_TRUE(zvtest::wait_until([&] { return !fs::exists(copy); }));

  r = zvtest::run_explorer({"--menu", mount + "/docs", "--invoke", "12"});
  EXPECT_NE(r.out.find("InvokeCommand(12): 0x00000000"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fendo.wait_output("Always keep: /docs")) << fendo.out();
  auto account = account_new(emu->server(), "ann", "pw");
  std::vector<std::string> kept;
  EXPECT_EQ(ForEachElasticSubscription(*account, collect, &kept), 0);
  EXPECT_EQ(kept, std::vector<std::string>{"/docs"});

  fendo.stop(SIGTERM);
  EXPECT_EQ(fendo.wait_exit(), 0) << fendo.err();
}

}  // namespace
