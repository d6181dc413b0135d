// Portal renames carried out by the real daemon: several renames, moves and
// deletes in one pull (nested folders, an item moved out of a renamed
// folder, a delete in one), and a rename of a file whose new content never
// reached the disk. The folder ends as the portal's drive, every path and
// byte, with nothing stale left beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "support/daemon_sync.h"
#include "support/tree_snapshot.h"

namespace {

struct PortalChanges {
  const char* name;
  std::function<void(zvtest::PortalEmu&)> change;
};
void PrintTo(const PortalChanges& c, std::ostream* os) { *os << c.name; }

struct RenamesInOnePull : zvtest::DaemonE2E, ::testing::WithParamInterface<PortalChanges> {};

TEST_P(RenamesInOnePull, FolderEndsAsThePortalsDrive) {
  start_portal({{"A/z.txt", "z"},
                {"A/B/x.txt", "x"},
                {"A/B/y.txt", "y"},
                {"A/B/C/v.txt", "v"},
                {"A/B/C/w.txt", "w"},
                {"C/keep.txt", "keep"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  emu->clear_journal();
  GetParam().change(*emu);
  const zvtest::Tree want = zvtest::portal_tree(*emu);
  pull_now();
  EXPECT_EQ(wait_tree(want), "") << fendo->out();
  // What moved was moved, not fetched again.
  for (const auto& e : journal_of("Download")) EXPECT_EQ(e.value("path", ""), "/zA/zB/new.txt");
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RenamesInOnePull,
    ::testing::Values(
        PortalChanges{"NestedFolders",
                      [](zvtest::PortalEmu& emu) {
                        emu.rename("/A/B", "/A/zB");
                        emu.rename("/A", "/zA");
                        emu.put("/zA/zB/new.txt", "new");
                      }},
        PortalChanges{"FileAndItsFolder",
                      [](zvtest::PortalEmu& emu) {
                        emu.rename("/A/z.txt", "/A/z2.txt");
                        emu.rename("/A", "/zA");
                      }},
        PortalChanges{"MoveOutOfARenamedFolder",
                      [](zvtest::PortalEmu& emu) {
                        emu.rename("/A/B/x.txt", "/C/x.txt");
                        emu.rename("/A", "/A2");
                      }},
        PortalChanges{"DeleteInAFolderRenamedToAnEarlierName",
                      [](zvtest::PortalEmu& emu) {
                        emu.remove("/A/B/x.txt");
                        emu.rename("/A", "/0A");
                      }},
        PortalChanges{"DeleteInAFolderRenamedToALaterName",
                      [](zvtest::PortalEmu& emu) {
                        emu.remove("/A/B/C");
                        emu.rename("/A/B", "/A/zB");
                      }}),
    [](const ::testing::TestParamInfo<PortalChanges>& info) { return std::string(info.param.name); });

// New content of a file reaches the pull, then the file is renamed before
// its download ran (here the daemon is stopped while the download waits):
// the renamed file gets the new content, not the old bytes under the new
// version's name.
struct RenameBeforeDownload : zvtest::DaemonE2E {};

TEST_F(RenameBeforeDownload, RenamedFileGetsTheNewContent) {
  start_portal({{"A/z.txt", "old content"}, {"A/other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  emu->put("/A/z.txt", "new content!");  // same size as the old one
  emu->fail("action=Download&path=/A/z.txt&delay=60000&count=1");
  emu->clear_journal();
  pull_now();
  ASSERT_TRUE(fendo->wait_output("Downloading (/A/z.txt)")) << fendo->out();
  for (int i = 0; i < 600 && journal_of("Download").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_fendo();
  emu->clear_faults();

  emu->rename("/A/z.txt", "/A/z2.txt");
  start_fendo();
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
}

}  // namespace
