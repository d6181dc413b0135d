/*
 * Runs the sync daemon as a child process against the portal emulator and compares whole trees on
 * either side. SetUp must come first, then start_portal, since the daemon's arguments take the
 * server address from the emulator, then start_fendo. Changes are seen only by polling: the wait
 * functions compare snapshots until they match or time runs out, and return the differences as
 * text, so a test expects an empty string.
 */
#include "support/daemon_sync.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "config.h"
#include "ipc.h"
#include "support/client_account.h"

namespace zvtest {

using Clock = std::chrono::steady_clock;

void DaemonE2E::SetUp() {
  setenv("ZV_WAIT_SCALE", "0.01", 1);
  ASSERT_TRUE(app.ok());
  app.become_desktop_app();
  std::filesystem::create_directories(folder);
}

void DaemonE2E::TearDown() { unsetenv("ZV_WAIT_SCALE"); }

void DaemonE2E::start_portal(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    if (name.back() == '/')
      std::filesystem::create_directories(seed + "/" + name);
    else
      ASSERT_TRUE(write_file(seed + "/" + name, content));
  }
  emu = std::make_unique<PortalEmu>(PortalOptions().with_users({"ann:pw"}).with_seed(seed));
  ASSERT_TRUE(emu->ok()) << emu->error();
  emu_account(*emu, "ann", "pw");  // the account's "/.proto": plain HTTP
}

void DaemonE2E::start_fendo() {
  // Each start gets its own output folder (run1, run2), because opening the output files truncates
  // them and a restart would erase the earlier log. Stop the previous daemon first: the assignment
  // destroys the old process object only after the new one has been spawned.
  fendo = std::make_unique<FendoProcess>(std::vector<std::string>{emu->server(), "ann", "pw", "syncd", folder},
                                         home.path("run" + std::to_string(++runs)));
  ASSERT_TRUE(fendo->started());
}

void DaemonE2E::stop_fendo() {
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
}

void DaemonE2E::pull_now() {
  const auto end = Clock::now() + std::chrono::seconds(30);
  int port = 0;
  while (Clock::now() < end) {
    port = get_endpoint_port(emu->server(), "ann", FENDO_PULL_IPC);
    if (port >= 100 && get_endpoint_pid(emu->server(), "ann", FENDO_PULL_IPC) == fendo->pid()) break;
    // Forgets a port whose pid is not this daemon's. Otherwise a stale port such as 40000 would
    // survive the last round and pass the check after the loop.
    port = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(port, 100) << fendo->out();
  ASSERT_EQ(app.send_to(port, "pull 1"), 0);
}

std::string DaemonE2E::wait_tree(const Tree& want, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  std::string diff;
  for (;;) {
    diff = tree_diff(want, local_tree(folder));
    // The comparison comes before the clock, so even a zero deadline compares once and returns
    // real differences.
    if (diff.empty() || Clock::now() > end) return diff;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string DaemonE2E::wait_portal(const Tree& want, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  std::string diff;
  for (;;) {
    diff = tree_diff(want, portal_tree(*emu));
    if (diff.empty() || Clock::now() > end) return diff;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<nlohmann::json> DaemonE2E::journal_of(const std::string& action) {
  std::vector<nlohmann::json> out;
  for (const auto& e : emu->journal())
    if (e.value("action", "") == action) out.push_back(e);
  return out;
}

}  // namespace zvtest
