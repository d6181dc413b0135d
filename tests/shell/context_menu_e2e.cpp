// The context menu end to end: the extension registered with regsvr32.exe,
// its menu shown and its commands run by explorer.exe, for an account that
// a running Fendo keeps against the portal emulator. Lock and unlock reach
// the portal through Fendo's command modes, the public link lands on the
// clipboard, portal pages reach the desktop application's stand-in through
// the user's handler of "zv" links (xdg-open, then Zelvora), and the
// drive's requests reach Fendo's RPC endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "ipc.h"
#include "platform/clipboard.h"
#include "platform/paths.h"
#include "process.h"
#include "support/daemon_sync.h"
#include "support/shell_ext.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct MenuE2E : zvtest::DaemonE2E {
  void SetUp() override {
    zvtest::DaemonE2E::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_portal({{"docs/report.txt", "quarterly"}, {"Мои файлы/план года.txt", "план"}}));
    // What the desktop application leaves: the tab list, the folder, the
    // saved password that "@2" stands for. (Fendo writes the portal's page
    // paths.)
    ASSERT_TRUE(zvtest::write_tabs({"http://" + emu->server() + "/?login=ann"}));
    ASSERT_TRUE(zvtest::write_account_file(emu->server(), "ann", "/.sync", folder + "\n"));
    ASSERT_EQ(SetDomData(host_of(emu->server()), "app2", "pw"), 0);
    zvtest::FendoRun reg = zvtest::run_regsvr32({SHELLEXT_LIB});
    ASSERT_EQ(reg.code, 0) << reg.out << reg.err;
    start_fendo();
    ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  }

  // The menu's items as "offset text" lines, in order ("-" for separators).
  std::vector<std::string> menu(const std::string& path, zvtest::FendoRun* run = nullptr) {
    zvtest::FendoRun r = zvtest::run_explorer({"--menu", path});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> items;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cols;
      size_t pos = 0;
      for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1)
        cols.push_back(line.substr(pos, tab - pos));
      cols.push_back(line.substr(pos));
      if (cols.size() == 2 && cols[1] == "----") items.push_back("-");
      if (cols.size() == 5) items.push_back(std::to_string(std::stoi(cols[1]) - 1) + " " + cols[2]);
    }
    if (run) *run = std::move(r);
    return items;
  }
  // Asks for the menu (waking the pull) until it is the one wanted.
  bool wait_menu(const std::string& path, const std::vector<std::string>& want, std::vector<std::string>* last) {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      *last = menu(path);
      if (*last == want) return true;
      pull_now();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  zvtest::FendoRun invoke(const std::string& path, const std::string& what) {
    zvtest::FendoRun r = zvtest::run_explorer({"--menu", path, "--invoke", what});
    EXPECT_NE(r.out.find("InvokeCommand(" + what + "): 0x00000000"), std::string::npos) << r.out << r.err;
    return r;
  }
  // Every log the extension wrote in this test (one file per host process).
  std::string extension_logs() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(zv::temp_dir()))
      if (entry.path().filename().string().rfind("zv_", 0) == 0) all += zvtest::read_file_text(entry.path());
    return all;
  }
};

TEST_F(MenuE2E, LockUnlockAndThePublicLinkGoThroughFendo) {
  const std::string report = folder + "/docs/report.txt";
  std::vector<std::string> items;
  const std::vector<std::string> full = {"-", "2 Zelvora: Get Public URL", "3 Discuss in Zelvora", "6 Open in Zelvora",
                                         "9 Lock for edit", "-"};
  ASSERT_TRUE(wait_menu(report, full, &items)) << ::testing::PrintToString(items);

  // The portal's switches come with the next pull.
  ASSERT_EQ(emu->post("/_emu/settings?lockEnabled=false&externalLinkEnabled=false").status, 200);
  ASSERT_TRUE(wait_menu(report, {"-", "3 Discuss in Zelvora", "6 Open in Zelvora", "-"}, &items))
      << ::testing::PrintToString(items);
  ASSERT_EQ(emu->post("/_emu/settings?lockEnabled=true&externalLinkEnabled=true").status, 200);
  ASSERT_TRUE(wait_menu(report, full, &items)) << ::testing::PrintToString(items);

  // Lock: Fendo's lock mode, started without waiting, locks it on the portal.
  invoke(report, "9");
  ASSERT_TRUE(zvtest::wait_until([&] { return emu->item("/docs/report.txt", "ann").contains("lock"); }))
      << emu->item("/docs/report.txt", "ann").dump();
  const std::string id = emu->item("/docs/report.txt", "ann").value("id", "");
  const std::string program = fs::path(SHELLEXT_LIB).parent_path().parent_path().string() + "/Fendo/Fendo";
  EXPECT_EQ(trim_line_end(read_account_file(emu->server(), "ann", "/.lock_cmd")),
            program + " " + emu->server() + " ann @2 lock " + id);
  const std::vector<std::string> locked = {"-", "2 Zelvora: Get Public URL", "3 Discuss in Zelvora",
                                           "6 Open in Zelvora", "10 Unlock", "-"};
  ASSERT_TRUE(wait_menu(report, locked, &items)) << ::testing::PrintToString(items);
  invoke(report, "10");
  ASSERT_TRUE(zvtest::wait_until([&] { return !emu->item("/docs/report.txt", "ann").contains("lock"); }));
  ASSERT_TRUE(wait_menu(report, full, &items)) << ::testing::PrintToString(items);

  // The public link: the portal's link, on the clipboard.
  ASSERT_EQ(zv::clipboard_set_text("before"), 0);
  invoke(report, "zvlink");
  const std::string link = zv::clipboard_get_text();
  EXPECT_EQ(link.rfind("http://" + emu->server() + "/pub/", 0), 0u) << link << "\n" << extension_logs();
  EXPECT_EQ(trim_line_end(read_account_file(emu->server(), "ann", "/.lastlink")), link);
  EXPECT_NE(read_account_file(emu->server(), "ann", "/.plink_cmd").find(" ann @2 plink " + id), std::string::npos);

  // The portal refuses the link: the clipboard keeps what it had.
  ASSERT_EQ(zv::clipboard_set_text("before"), 0);
  emu->fail("action=GetPublicLink&status=403&count=-1");
  invoke(report, "zvlink");
  EXPECT_EQ(zv::clipboard_get_text(), "before");
  EXPECT_NE(extension_logs().find("plink failed"), std::string::npos);
}

TEST_F(MenuE2E, SendToCopiesAnOutsideItemIntoTheAccountsFolder) {
  const std::string notes = home.path("elsewhere/my notes.txt");
  ASSERT_TRUE(zvtest::write_file(notes, "mine"));
  zvtest::FendoRun run;
  EXPECT_EQ(menu(notes, &run), std::vector<std::string>{"1 Send to Zelvora"}) << run.out;
  EXPECT_NE(run.out.find("\tZvAction\t"), std::string::npos) << run.out;
  invoke(notes, "zvaction");
  invoke(notes, "1");
  EXPECT_EQ(zvtest::read_file_text(folder + "/my notes.txt"), "mine");
  EXPECT_EQ(zvtest::read_file_text(folder + "/my notes (2).txt"), "mine");
  EXPECT_EQ(zvtest::read_file_text(notes), "mine");
}

// The user's handler of "zv" links, as a desktop registers it: a desktop
// entry that runs Zelvora with the link, which hands it to the running
// desktop application (here the recorder on ipc_port).
struct PortalPagesE2E : MenuE2E {
  void SetUp() override {
    MenuE2E::SetUp();
    const std::string handler = home.path("bin/zv-handler");
    ASSERT_TRUE(zvtest::write_file(handler, std::string("#!/bin/sh\nexec '") + ZELVORA_BIN +
                                                "' \"--protocolhandler=$1\"\n"));
    ASSERT_EQ(chmod(handler.c_str(), 0755), 0);
    const std::string data = std::getenv("XDG_DATA_HOME");
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(zvtest::write_file(data + "/applications/zelvan-test.desktop",
                                   "[Desktop Entry]\nType=Application\nName=Zelvora links\nExec=" + handler +
                                       " %u\nMimeType=x-scheme-handler/zv;\nNoDisplay=true\n"));
    ASSERT_TRUE(zvtest::write_file(config + "/mimeapps.list",
                                   "[Default Applications]\nx-scheme-handler/zv=zelvan-test.desktop\n"));
    // A desktop session with no desktop of its own: xdg-open's generic ways.
    setenv("DISPLAY", ":0", 1);
    for (const char* var : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                            "WAYLAND_DISPLAY", "BROWSER"})
      unsetenv(var);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    MenuE2E::TearDown();
  }

  bool wait_link(const std::string& link) {
    return app.wait_text("[] ZvProtocolUrl " + link, 30s);
  }
};

TEST_F(PortalPagesE2E, OpenAndDiscussHandTheirLinksToTheDesktopApplication) {
  if (system("command -v xdg-open >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
  const std::string host = emu->server();
  const std::string report = folder + "/docs/report.txt";
  const std::string number = emu->item("/docs/report.txt", "ann").value("id", "");
  const std::string object = number.substr(number.rfind("|f") + 2);
  const std::string discuss = trim_line_end(read_account_file(host, "ann", "/.pathToDiscuss"));
  std::string user_lib = trim_line_end(read_account_file(host, "ann", "/.pathToUserLib"));
  ASSERT_GT(user_lib.size(), 1u);
  user_lib.pop_back();

  invoke(report, "zvopen");
  EXPECT_TRUE(wait_link("zv://v3/open/http://" + host +
                        "/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=" + object))
      << ::testing::PrintToString(app.texts()) << extension_logs();
  invoke(report, "ZvDiscuss");
  EXPECT_TRUE(wait_link("zv://v3/open/http://" + host + discuss + "?WFILES[]=" + object))
      << ::testing::PrintToString(app.texts());
  // A folder: its path below the account, every part percent-encoded.
  invoke(folder + "/Мои файлы", "zvopen");
  EXPECT_TRUE(wait_link("zv://v3/open/http://" + host + user_lib + "/%D0%9C%D0%BE%D0%B8%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B"))
      << ::testing::PrintToString(app.texts());
  // Share is a folder's item, invoked by its offset.
  const std::string dir_id = emu->item("/Мои файлы", "ann").value("id", "");
  invoke(folder + "/Мои файлы", "5");
  EXPECT_TRUE(wait_link("zv://v3/open/http://" + host + "/zelvan/tools/disk/focus.php?objectId=" +
                        dir_id.substr(dir_id.rfind('|') + 2) + "&cmd=share&action=showObjectInGrid&ncc=1"))
      << ::testing::PrintToString(app.texts());
}

TEST_F(MenuE2E, DriveRequestsReachFendosEndpoint) {
  // The account as an on-demand drive: its items below the mount point,
  // cached copies in the drive's cache folder.
  const std::string mount = home.path("mnt");
  fs::create_directories(mount);
  ASSERT_EQ(RG_Set("disk_status_ann@" + host_of(emu->server()), "\"elastic\""), 0);
  ASSERT_TRUE(zvtest::write_account_file(emu->server(), "ann", "/.mountPoint", mount + "\n"));
  std::string cache;
  ASSERT_EQ(get_vfs_cache_dir(cache, host_of(emu->server()), "ann"), 0);
  fs::create_directories(cache + "/docs");
  fs::copy_file(folder + "/docs/report.txt", cache + "/docs/report.txt");
  fs::last_write_time(cache + "/docs/report.txt", fs::last_write_time(folder + "/docs/report.txt"));
  ASSERT_TRUE(zvtest::write_file(cache + "/Мои файлы/план года.txt", "changed on the drive"));

  std::vector<std::string> items = menu(mount + "/docs/report.txt");
  EXPECT_EQ(items, (std::vector<std::string>{"-", "2 Zelvora: Get Public URL", "3 Discuss in Zelvora",
                                             "6 Open in Zelvora", "9 Lock for edit", "11 Free space", "-"}));
  items = menu(mount + "/Мои файлы/план года.txt");
  EXPECT_EQ(std::count(items.begin(), items.end(), "11 Free space"), 0) << ::testing::PrintToString(items);
  items = menu(mount + "/docs");
  EXPECT_EQ(items.back(), "-");
  EXPECT_EQ(items[items.size() - 2], "12 Always keep on this device");

  // Fendo answers: no drive runs in it, so it frees nothing; the extension
  // then deletes the copy, which is the portal's version.
  ASSERT_TRUE(zvtest::wait_until([&] { return get_endpoint_pid(emu->server(), "ann", FENDO_RPC) == fendo->pid(); }))
      << fendo->out();
  invoke(mount + "/docs/report.txt", "11");
  invoke(mount + "/docs", "12");
  EXPECT_TRUE(fendo->wait_output("Free up space: the on-demand drive does not run in this process (/docs/report.txt)"))
      << fendo->out();
  EXPECT_TRUE(fendo->wait_output("Always keep: the on-demand drive does not run in this process (/docs)"));
  const std::string logs = extension_logs();
  EXPECT_NE(logs.find("ZvrFreeUpSpace /docs/report.txt -> "), std::string::npos) << logs;
  EXPECT_NE(logs.find("reply=[ERR]"), std::string::npos) << logs;
  EXPECT_FALSE(fs::exists(cache + "/docs/report.txt"));
  EXPECT_EQ(zvtest::read_file_text(cache + "/Мои файлы/план года.txt"), "changed on the drive");
}

}  // namespace
