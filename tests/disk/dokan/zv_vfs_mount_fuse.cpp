// `Fendo ... mount` against the emulator, mounted for real: the drive shows
// the cache folder (listing, bytes, new files land in the cache), unmounts
// in order on a stop signal with the outcome notice, refuses a busy or
// non-empty mount point with a non-zero exit, and removes the stale mount a
// killed run left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "ipc.h"
#include "main_entry.h"
#include "platform/paths.h"
#include "support/files_db.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"
#include "support/web_client.h"
#include "ws.h"

namespace {

using namespace std::chrono_literals;

// Whether the texts occur in the output in this order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct DriveMountE2E : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::unique_ptr<zvtest::PortalEmu> emu;
  zvtest::UdpRecorder app;
  int runs = 0;

  void SetUp() override {
    if (!zvtest::fuse_usable()) GTEST_SKIP() << zvtest::NO_FUSE;
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    emu = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw", "bob:pw"}));
    ASSERT_TRUE(emu->ok()) << emu->error();
    zvtest::emu_account(*emu, "ann", "pw");
    zvtest::emu_account(*emu, "bob", "pw");
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // The drive's cache folder for the login.
  std::string cache(const std::string& login = "ann") const {
    return zv::cache_home() + "/zv_disk_cache/" + login + "@127.0.0.1";
  }

  std::unique_ptr<zvtest::FendoProcess> mount(const std::string& login, const std::string& point = "") {
    std::vector<std::string> args{emu->server(), login, "pw", "mount"};
    if (!point.empty()) args.push_back(point);
    auto p = std::make_unique<zvtest::FendoProcess>(args, home.path("run" + std::to_string(++runs)));
    EXPECT_TRUE(p->started());
    return p;
  }

  // A drive at the folder (made here), mounted.
  std::unique_ptr<zvtest::FendoProcess> mounted_at(const std::string& point) {
    std::filesystem::create_directories(point);
    auto fendo = mount("ann", point);
    EXPECT_TRUE(zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) << fendo->out() << fendo->err();
    return fendo;
  }

  // An endpoint's port once this run has published it.
  int endpoint_port(const zvtest::FendoProcess& fendo, const char* endpoint) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const int p = get_endpoint_port(emu->server(), "ann", endpoint);
      if (p >= 100 && get_endpoint_pid(emu->server(), "ann", endpoint) == fendo.pid()) return p;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  // The RPC port once every task of the drive has started (the edit task
  // comes last), as the desktop application finds a running drive.
  int rpc_port(const zvtest::FendoProcess& fendo) {
    return endpoint_port(fendo, FENDO_EDIT_IPC) >= 100 ? endpoint_port(fendo, FENDO_RPC) : 0;
  }
  std::string ask(zvtest::UdpRecorder& client, int port, const std::string& word) {
    client.clear();
    EXPECT_EQ(client.send_to(port, word), 0);
    if (!client.wait_count(1, 20s)) return "(no reply)";
    return client.texts()[0];
  }

  // The "disk_message" notices received so far, as JSON.
  std::vector<nlohmann::json> outcome_notices() {
    std::vector<nlohmann::json> out;
    for (const std::string& text : app.texts()) {
      const zvtest::Notice n = zvtest::parse_notice(text);
      if (n.name == "disk_message") out.push_back(nlohmann::json::parse(n.payload, nullptr, false));
    }
    return out;
  }
};

TEST_F(DriveMountE2E, DefaultMountShowsTheCacheAndUnmountsInOrderOnSigterm) {
  const std::string top = zvtest::random_bytes(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE(zvtest::write_file(cache() + "/top.bin", top));
  ASSERT_TRUE(zvtest::write_file(cache() + "/Docs/inner.txt", "inner text"));

  // Without a mount point the drive goes to the default folder in the home.
  const std::string point = zv::home_dir() + "/ZelvoraDrive";
  auto fendo = mount("ann");
  ASSERT_TRUE(zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) << fendo->out() << fendo->err();

  const std::vector<std::string> expected{"Docs", "top.bin"};
  EXPECT_EQ(names_in(point), expected);
  EXPECT_TRUE(zvtest::read_file_text(point + "/top.bin") == top) << "the file read through the drive differs";
  EXPECT_EQ(zvtest::read_file_text(point + "/Docs/inner.txt"), "inner text");
  // A file made on the drive is a file of the cache.
  ASSERT_TRUE(zvtest::write_file(point + "/Docs/new.txt", "made on the drive"));
  EXPECT_EQ(zvtest::read_file_text(cache() + "/Docs/new.txt"), "made on the drive");

  ASSERT_GE(endpoint_port(*fendo, FENDO_EDIT_IPC), 100) << "every task started";
  // Its local web server serves the cache folder and tells the desktop
  // application where the drive is.
  const int web = endpoint_port(*fendo, WS_PORT_SETTING);
  ASSERT_GE(web, 100) << fendo->out();
  EXPECT_EQ(zvtest::http_get(web, "/Docs/inner.txt").body, "inner text");
  {
    zvtest::WsClient ws(web);
    ASSERT_TRUE(ws.wait_messages(1)) << ws.error();
    const nlohmann::json join = nlohmann::json::parse(ws.messages()[0], nullptr, false);
    EXPECT_EQ(join["dir"], point);
    EXPECT_EQ(join["is_elastic"], true);
  }
  // A file held open over the stop: its open ends with the drive, cleanly.
  const int held = open((point + "/Docs/inner.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  char c;
  ASSERT_EQ(pread(held, &c, 1, 0), 1);

  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");
  close(held);
  EXPECT_TRUE(in_order(fendo->out(), {"Mounting '" + point + "' as elastic drive...", "Signal 15: stopping",
                                      "Close handle", "Success (exit)", "Mount OK, " + point, "Shutting down...",
                                      "WS stopped by HTTP-command", "EXIT: 0"}))
      << fendo->out();
  EXPECT_FALSE(zvtest::contains(fendo->out(), "did not stop")) << "every task ended before the teardown";
  ASSERT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& all) {
    for (const auto& d : all)
      if (d.data.find("disk_message") != std::string::npos) return true;
    return false;
  }));
  const auto notices = outcome_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].dump(), nlohmann::json::parse(R"({"action":"unmount","status":"success","mount_point":")" +
                                                     point + R"(","portal":")" + emu->server() + R"("})")
                                   .dump());
  // The cache stays for the next run.
  EXPECT_EQ(zvtest::read_file_text(cache() + "/Docs/inner.txt"), "inner text");
}

TEST_F(DriveMountE2E, BusyOrNonEmptyMountPointFailsNonZero) {
  const std::string point = home.path("mnt");
  std::filesystem::create_directories(point);
  auto first = mount("ann", point);
  ASSERT_TRUE(zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) << first->out() << first->err();

  auto second = mount("bob", point);
  EXPECT_EQ(second->wait_exit(), 6) << second->err();
  EXPECT_NE(second->err().find("mount point " + point + " is busy: the drive of process"), std::string::npos)
      << second->err();
  EXPECT_NE(second->err().find("err=-6, Mount point error, " + point), std::string::npos);
  bool told = false;
  for (const auto& n : outcome_notices())
    if (n.value("action", "") == "mount" && n.value("status", "") == "error" && n.value("code", 0) == -6 &&
        n.value("message", "") == "Mount point error" && n.value("mount_point", "") == point)
      told = true;
  EXPECT_TRUE(told) << "the failure reaches the desktop application";
  EXPECT_EQ(zvtest::mount_type_at(point), zvtest::DRIVE_FS_TYPE) << "the first drive stays";

  const std::string full = home.path("full");
  ASSERT_TRUE(zvtest::write_file(full + "/mine.txt", "x"));
  auto third = mount("bob", full);
  EXPECT_EQ(third->wait_exit(), 6);
  EXPECT_NE(third->err().find("mount point " + full + " is not empty"), std::string::npos) << third->err();
  EXPECT_EQ(zvtest::read_file_text(full + "/mine.txt"), "x");

  first->stop(SIGINT);
  EXPECT_EQ(first->wait_exit(), 0) << first->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");
}

TEST_F(DriveMountE2E, RpcShutdownUnmountsInOrder) {
  const std::string point = home.path("mnt");
  auto fendo = mounted_at(point);
  ASSERT_EQ(zvtest::mount_type_at(point), zvtest::DRIVE_FS_TYPE);
  const int port = rpc_port(*fendo);
  ASSERT_GE(port, 100) << fendo->out();
  zvtest::UdpRecorder client;
  EXPECT_EQ(ask(client, port, "shutdown"), "OK (1)");
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");
  const std::string out = fendo->out();
  EXPECT_TRUE(in_order(out, {"Got 'shutdown' signal", "Unmounting: " + point, "Success (exit)", "Mount OK, " + point,
                             "Shutting down...", "Shutting down returned", "EXIT: 0"}))
      << out;
  EXPECT_FALSE(zvtest::contains(out, "did not stop")) << out;
}

// reset empties the cache and unmounts; what was made on the drive and is
// not on the portal (its upload failed) stays in the cache.
TEST_F(DriveMountE2E, RpcResetKeepsWhatIsNotOnThePortal) {
  const std::string point = home.path("mnt");
  emu->fail("action=Upload&status=500&count=100000");
  auto fendo = mounted_at(point);
  ASSERT_EQ(zvtest::mount_type_at(point), zvtest::DRIVE_FS_TYPE);
  ASSERT_TRUE(zvtest::write_file(point + "/Notes/only-here.txt", "not uploaded"));
  // The close has tried to send it.
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < end) {
    for (const auto& r : emu->journal())
      if (r.value("action", "") == "Upload" && r.value("status", 0) == 500) refused = true;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(refused);
  const int port = rpc_port(*fendo);
  ASSERT_GE(port, 100) << fendo->out();
  zvtest::UdpRecorder client;
  EXPECT_EQ(ask(client, port, "reset"), "OK");
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");
  EXPECT_EQ(zvtest::read_file_text(cache() + "/Notes/only-here.txt"), "not uploaded");
  // Kept as not on the portal, or as open while its upload was still tried.
  const std::string out = fendo->out();
  const std::string kept = "): " + cache() + "/Notes/only-here.txt";
  const size_t at = out.find(kept);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t line = out.rfind('\n', at);
  EXPECT_NE(out.substr(line + 1, at - line).find("Kept in cache ("), std::string::npos) << out;
}

TEST_F(DriveMountE2E, StaleMountOfAKilledRunIsRemovedAtTheNextStart) {
  const std::string point = home.path("mnt");
  std::filesystem::create_directories(point);
  ASSERT_TRUE(zvtest::write_file(cache() + "/kept.txt", "kept"));
  auto crashed = mount("ann", point);
  ASSERT_TRUE(zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) << crashed->err();
  crashed->stop(SIGKILL);
  crashed->wait_exit();
  EXPECT_EQ(zvtest::mount_type_at(point), zvtest::DRIVE_FS_TYPE) << "left behind";

  auto again = mount("ann", point);
  ASSERT_TRUE(again->wait_output("Mount")) << again->err();
  // The stale mount goes before the new one comes: exactly one drive there.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (zvtest::read_file_text(point + "/kept.txt") != "kept" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(zvtest::read_file_text(point + "/kept.txt"), "kept") << again->err();
  again->stop(SIGHUP);
  EXPECT_EQ(again->wait_exit(), 0) << again->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");
}

// One drive per account: a second one, even at the first one's own mount
// point (whose stale mount it would remove), ends at once and leaves the
// first mounted. A password the portal refuses ends a drive in order, its
// mount gone, with its own code.
TEST_F(DriveMountE2E, OneDrivePerAccountAndARefusedPasswordEndsIt) {
  const std::string point = home.path("mnt");
  auto first = mounted_at(point);
  const std::string busy =
      "Fendo: another Fendo (pid " + std::to_string(first->pid()) + ") runs for ann@127.0.0.1; this one ends";
  for (const std::string& at : {point, home.path("other")}) {
    std::filesystem::create_directories(at);
    zvtest::FendoRun r = zvtest::run_fendo({emu->server(), "ann", "pw", "mount", at}, 30s);
    EXPECT_EQ(r.code, FENDO_EXIT_ACCOUNT_BUSY) << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), busy) << err;
    EXPECT_EQ(zvtest::mount_type_at(point), zvtest::DRIVE_FS_TYPE) << "the first drive stays";
  }
  first->stop(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0) << first->err();
  EXPECT_EQ(zvtest::mount_type_at(point), "");

  zvtest::FendoProcess refused({emu->server(), "bob", "wrong", "mount", point}, home.path("refused"));
  EXPECT_EQ(refused.wait_exit(30s), FENDO_EXIT_LOGIN_REFUSED) << refused.out();
  std::string err = refused.err();
  while (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_EQ(err.substr(err.rfind('\n') + 1),
            "Fendo: the portal " + emu->server() + " refused the password of bob (log in again in the desktop application)");
  EXPECT_TRUE(zvtest::wait_mount_type(point, ""));
  EXPECT_FALSE(zvtest::contains(refused.out(), "did not stop")) << refused.out();
}

}  // namespace
