// The extension end to end: registered with regsvr32.exe, loaded by
// explorer.exe through the registered class ids, showing the state of the
// items of a real account that a running Fendo keeps against the portal
// emulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell_ids.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSynced = "00ZelvanShellExt_1";
constexpr const char* kReadOnly = "00ZelvanShellExt_3";
constexpr const char* kPending = "00ZelvanShellExt_4";
constexpr const char* kLocked = "00ZelvanShellExt_5";

struct OverlaysE2E : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::string seed = home.path("seed");
  std::string folder = home.path("Drive");
  zvtest::UdpRecorder app;

  void SetUp() override {
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // Polls explorer.exe until the path shows the overlay; the last line seen.
  zvtest::OverlayLine wait_overlay(const std::string& path, const std::string& shown,
                                   std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = Clock::now() + deadline;
    zvtest::OverlayLine line;
    for (;;) {
      line = zvtest::explorer_overlays({path})[path];
      if (line.shown == shown || Clock::now() > end) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
};

TEST_F(OverlaysE2E, FileManagerShowsEachItemsStateFromARunningAccount) {
  ASSERT_TRUE(zvtest::write_file(seed + "/synced.txt", "in step"));
  ASSERT_TRUE(zvtest::write_file(seed + "/locked.txt", "locked by a colleague"));
  ASSERT_TRUE(zvtest::write_file(seed + "/handbook/rules.txt", "read only"));
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
  ASSERT_TRUE(emu.ok()) << emu.error();
  ASSERT_EQ(emu.post("/_emu/attr?path=/handbook&permission=R").status, 200);
  ASSERT_EQ(emu.post("/_emu/attr?path=/handbook/rules.txt&permission=R").status, 200);
  ASSERT_EQ(emu.post("/_emu/lock?path=/locked.txt&by=7").status, 200);
  // Uploads stay pending: the portal refuses them for the whole test.
  emu.fail("action=Upload&status=503&count=-1");
  zvtest::emu_account(emu, "ann", "pw");

  // What the desktop application leaves for the extension: the tab list and
  // the account's synchronised folder.
  ASSERT_TRUE(zvtest::write_tabs({"http://" + emu.server() + "/?login=ann"}));
  ASSERT_TRUE(zvtest::write_account_file(emu.server(), "ann", "/.sync", folder + "\n"));

  zvtest::FendoRun reg = zvtest::run_regsvr32({SHELLEXT_LIB});
  ASSERT_EQ(reg.code, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("DllRegisterServer in "), std::string::npos) << reg.out;

  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "syncd", folder}, home.path("run"));
  ASSERT_TRUE(fendo.started());

  const std::string synced = folder + "/synced.txt";
  zvtest::OverlayLine line = wait_overlay(synced, kSynced);
  ASSERT_EQ(line.shown, kSynced) << fendo.out();
  EXPECT_EQ(zvtest::read_file_text(synced), "in step");  // Fendo reads the same "/.sync" line
  EXPECT_EQ(line.icon.substr(line.icon.rfind('/') + 1), "113.svg");
  EXPECT_TRUE(std::filesystem::exists(line.icon)) << line.icon;
  EXPECT_EQ(wait_overlay(folder + "/locked.txt", kLocked).shown, kLocked);
  EXPECT_EQ(wait_overlay(folder + "/handbook", kReadOnly).shown, kReadOnly);

  // Items Fendo has not taken up, a name the overlays leave alone, and a
  // file outside every account.
  ASSERT_TRUE(zvtest::write_file(folder + "/new report.txt", "not on the portal yet"));
  ASSERT_TRUE(zvtest::write_file(folder + "/desktop.ini", "[.ShellClassInfo]"));
  ASSERT_TRUE(zvtest::write_file(home.path("elsewhere/notes.txt"), "not synchronised"));
  const std::string pending = folder + "/new report.txt";
  const std::string rules = folder + "/handbook/rules.txt";
  const std::string ignored = folder + "/desktop.ini";
  const std::string outside = home.path("elsewhere/notes.txt");
  auto lines = zvtest::explorer_overlays({synced, pending, rules, ignored, outside, folder});
  EXPECT_EQ(lines[synced].shown, kSynced);
  EXPECT_EQ(lines[synced].all, kSynced);
  EXPECT_EQ(lines[pending].shown, kPending);
  EXPECT_EQ(lines[pending].all, kPending);
  // A read-only file in step: both claim it; the first by name is shown.
  EXPECT_EQ(lines[rules].all, std::string(kSynced) + "," + kReadOnly);
  EXPECT_EQ(lines[ignored].shown, "-");
  EXPECT_EQ(lines[outside].shown, "-");
  EXPECT_EQ(lines[folder].shown, "-");

  // The menu handler takes a selection of one item, and refuses two.
  zvtest::FendoRun menu = zvtest::run_explorer({"--menu", synced});
  EXPECT_EQ(menu.code, 0) << menu.err;
  EXPECT_NE(menu.out.find("handler " + guid_to_string(CLSID_FileContextMenuExt) + ": 0x"), std::string::npos)
      << menu.out;
  EXPECT_EQ(menu.out.find("no items"), std::string::npos) << menu.out;
  menu = zvtest::run_explorer({"--menu", synced, pending});
  EXPECT_NE(menu.out.find("no items (0x80004005)"), std::string::npos) << menu.out;

  fendo.stop(SIGTERM);
  EXPECT_EQ(fendo.wait_exit(), 0) << fendo.err();

  // Unregistered, the file manager finds no overlay to ask.
  reg = zvtest::run_regsvr32({"/u", SHELLEXT_LIB});
  ASSERT_EQ(reg.code, 0) << reg.out << reg.err;
  zvtest::FendoRun after = zvtest::run_explorer({synced});
  EXPECT_EQ(after.code, 1);
  EXPECT_NE(after.err.find("no overlay identifiers registered"), std::string::npos) << after.err;
}

}  // namespace
