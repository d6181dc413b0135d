// A drive mounted for real for one test: a temporary home, the emulator
// with the user "ann", and `Fendo ... mount` at "<home>/drive", stopped in
// order (SIGTERM, the mount gone) when the test ends, so that no mount is
// left behind. Skips without FUSE.
//
//   struct MyFuse : zvtest::DriveFuse {};
//   TEST_F(MyFuse, X) { emu->put("/a.txt", "a"); mount(); ... }
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace zvtest {

// Polls the check until it holds; false when the deadline passes first.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds deadline = std::chrono::seconds(60));

class DriveFuse : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Mounts (again) and waits for the mount.
  void mount();
  // Stops the drive in order; nothing when it is not running.
  void unmount();
  // The drive's cache folder.
  std::string cache() const;
  // The "pull" datagram the portal's notice of a change leads to.
  void announce_change();
  // Whether the portal refused an Upload (500) since the journal was cleared.
  bool upload_refused();
  // Waits until the portal's tree is the drive's, byte for byte; "" then,
  // else the last difference.
  std::string converge();
  // "/A/x.txt" ("x") and "/C/keep.txt" on the portal, mounted and read;
  // then the portal moves /A to /C/A while a file named "C" in the cache
  // holds the drive's rename of it ("Postponing (/A)"). Removing
  // cache() + "/C" lets the rename go.
  void hold_portal_move_of_a();

  TempHome home;  // before the emulator, whose state lives under it
  std::unique_ptr<PortalEmu> emu;
  std::unique_ptr<FendoProcess> fendo;
  std::string point;
  int runs = 0;
};

}  // namespace zvtest
