// The real Fendo daemon ("syncd") for ann against the portal emulator, in a
// temporary home, with a recorder standing in for the desktop application:
// seed the drive, start, stop or kill the daemon, wake its pull as the
// desktop application does, and wait until the folder holds a whole tree.
//
//   struct MyTest : zvtest::DaemonE2E {};
//   TEST_F(MyTest, X) {
//     start_portal({{"docs/a.txt", "a"}, {"empty/", ""}});
//     start_fendo();
//     EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
//   }
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"

namespace zvtest {

// random_bytes: temp_home.h.

constexpr size_t kMiB = 1024 * 1024;

struct DaemonE2E : ::testing::Test {
  TempHome home;  // before the emulator, whose state lives under it
  std::string seed = home.path("seed");
  std::string folder = home.path("Drive");
  std::unique_ptr<PortalEmu> emu;
  UdpRecorder app;
  std::unique_ptr<FendoProcess> fendo;
  int runs = 0;

  void SetUp() override;
  void TearDown() override;

  // The emulator with ann's drive seeded from the files (a name ending in
  // "/" is an empty folder).
  void start_portal(const std::vector<std::pair<std::string, std::string>>& files);
  void start_fendo();
  // SIGTERM, and the daemon's exit code checked.
  void stop_fendo();
  // The desktop application's word that wakes the pull, sent to the
  // endpoint of the running daemon (not one a killed run left published).
  void pull_now();
  // Waits until the folder holds exactly the tree; the last differences.
  std::string wait_tree(const Tree& want, std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the portal holds exactly the tree; the last differences.
  std::string wait_portal(const Tree& want, std::chrono::seconds deadline = std::chrono::seconds(60));
  // The journal's entries of one action.
  std::vector<nlohmann::json> journal_of(const std::string& action);
};

}  // namespace zvtest
