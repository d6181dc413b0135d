// Keep-local on the mounted drive: ZvrAlwaysKeep of a folder brings every
// file below it into the cache and keeps it at the portal's version;
// ZvrFreeUpSpace drops the copies that are in step with the portal and
// keeps one whose upload is still pending.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ipc.h"
#include "support/drive_mount.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct DriveKeepFuse : zvtest::DriveFuse {
  zvtest::UdpRecorder client;

  // The RPC endpoint's answer to the word.
  std::string rpc(const std::string& word) {
    int port = 0;
    zvtest::eventually([&] {
      port = get_endpoint_port(emu->server(), "ann", FENDO_RPC);
      return port >= 100 && get_endpoint_pid(emu->server(), "ann", FENDO_RPC) == fendo->pid();
    });
    client.clear();
    EXPECT_EQ(client.send_to(port, word), 0);
    if (!client.wait_count(1, 20s)) return "(no reply)";
    return client.texts()[0];
  }
};

TEST_F(DriveKeepFuse, KeptFoldersFollowThePortalAndFreeingSpaceKeepsWhatIsNotUploaded) {
  emu->put("/Keep/a.txt", "alpha", "", 1700000000000);
  emu->put("/Keep/Sub/b.txt", "bravo");
  emu->put("/other.txt", "not kept");
  mount();
  ASSERT_TRUE(zvtest::eventually([&] { return fs::exists(point + "/Keep/Sub/b.txt"); }));
  EXPECT_FALSE(fs::exists(cache() + "/Keep/a.txt"));

  EXPECT_EQ(rpc("ZvrAlwaysKeep " + point + "/Keep"), "OK");
  EXPECT_TRUE(zvtest::eventually([&] {
    return zvtest::read_file_text(cache() + "/Keep/a.txt") == "alpha" &&
           zvtest::read_file_text(cache() + "/Keep/Sub/b.txt") == "bravo";
  }));
  EXPECT_FALSE(fs::exists(cache() + "/other.txt"));

  // A new version on the portal comes down by itself.
  emu->put("/Keep/a.txt", "alpha, second version", "", 1700000100000);
  announce_change();
  EXPECT_TRUE(
      zvtest::eventually([&] { return zvtest::read_file_text(cache() + "/Keep/a.txt") == "alpha, second version"; }));

  // A file whose upload fails stays when space is freed; copies in step go.
  emu->clear_journal();
  emu->fail("action=Upload&status=500&count=100000");
  ASSERT_TRUE(zvtest::write_file(point + "/Keep/mine.txt", "not on the portal yet"));
  ASSERT_TRUE(upload_refused());
  EXPECT_EQ(rpc("ZvrFreeUpSpace " + point + "/Keep"), "OK");
  EXPECT_TRUE(zvtest::eventually([&] { return !fs::exists(cache() + "/Keep/a.txt"); }));
  EXPECT_FALSE(fs::exists(cache() + "/Keep/Sub/b.txt"));
  EXPECT_EQ(zvtest::read_file_text(cache() + "/Keep/mine.txt"), "not on the portal yet");
  // The freed files are still on the drive, fetched again on open.
  EXPECT_EQ(zvtest::read_file_text(point + "/Keep/a.txt"), "alpha, second version");
  emu->clear_faults();
  EXPECT_TRUE(zvtest::eventually([&] { return zvtest::portal_tree(*emu).count("/Keep/mine.txt") != 0; }));
}

}  // namespace
