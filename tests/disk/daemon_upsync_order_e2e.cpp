// The real Fendo daemon sending its uploads on four connections: changes
// of one item made in one burst reach the portal in their order while
// other files go up beside them, and one upload that fails or hangs never
// holds the others back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "credentials.h"
#include "support/daemon_sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct UpSyncOrderE2E : zvtest::DaemonE2E {
  void SetUp() override {
    zvtest::DaemonE2E::SetUp();
    ASSERT_EQ(RG_Set("upload_connections", "4"), 0);
  }
  void write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(folder + rel, content));
  }
  // Files that keep the senders busy around the sequence under test.
  void fillers(const std::string& dir, int n) {
    fs::create_directories(folder + dir);
    for (int i = 0; i < n; ++i) write(dir + "/f" + std::to_string(i) + ".txt", zvtest::random_bytes(3000 + i, i));
  }
  std::map<std::string, int> counts(const std::string& action) {
    std::map<std::string, int> out;
    for (const auto& e : journal_of(action)) ++out[e.value("path", "")];
    return out;
  }
  std::string portal_id(const std::string& path) {
    for (const auto& e : emu->tree())
      if (e.value("path", "") == path) return e.value("id", "");
    return "";
  }
};

struct OrderCase {
  const char* name;
  // Armed before the burst: the first change's request stays in flight
  // while the rows behind it are judged.
  const char* fault;
  std::function<void(UpSyncOrderE2E&)> burst;
  std::function<void(UpSyncOrderE2E&)> check;
};

// Each sequence in one burst, amid files going up on the other
// connections; the portal ends as the folder, every path and byte.
TEST_F(UpSyncOrderE2E, SequencesOfOneItemKeepTheirOrder) {
  std::string first_id;
  const std::vector<OrderCase> cases = {
      {"edit then rename of the same file", "action=Update&path=/d/a.txt&delay=1500&count=1",
       [](UpSyncOrderE2E& t) {
         t.write("/d/a.txt", "edited before the rename, longer than before");
         fs::rename(t.folder + "/d/a.txt", t.folder + "/d/b.txt");
       },
       [&first_id](UpSyncOrderE2E& t) {
         EXPECT_EQ(t.emu->file("/d/b.txt"), "edited before the rename, longer than before");
         EXPECT_FALSE(t.emu->file_if_any("/d/a.txt"));
         EXPECT_EQ(t.portal_id("/d/b.txt"), first_id);
       }},
      {"new folder and files inside", "action=Update&delay=1500&count=2",
       [](UpSyncOrderE2E& t) {
         fs::create_directories(t.folder + "/new/sub");
         for (int i = 0; i < 6; ++i) t.write("/new/n" + std::to_string(i) + ".txt", "new " + std::to_string(i));
         t.write("/new/sub/deep.txt", "deep");
       },
       [](UpSyncOrderE2E& t) {
         const std::map<std::string, int> dirs = t.counts("Directory");
         EXPECT_EQ(dirs.count("/new"), 1u);
         for (const char* dir : {"/new", "/new/sub"}) {
           if (dirs.count(dir)) {
             EXPECT_EQ(dirs.at(dir), 1) << dir;
           }
         }
         EXPECT_EQ(t.emu->file("/new/sub/deep.txt"), "deep");
       }},
      {"a file edited twice quickly", "action=Update&path=/e.txt&delay=1500&count=1",
       [](UpSyncOrderE2E& t) {
         t.write("/e.txt", "second");
         t.write("/e.txt", "third, the last one");
       },
       [](UpSyncOrderE2E& t) { EXPECT_EQ(t.emu->file("/e.txt"), "third, the last one"); }},
      {"delete right after an edit", "action=Update&path=/g.txt&delay=1500&count=1",
       [](UpSyncOrderE2E& t) {
         t.write("/g.txt", "edited, then deleted at once");
         fs::remove(t.folder + "/g.txt");
       },
       [](UpSyncOrderE2E& t) { EXPECT_FALSE(t.emu->file_if_any("/g.txt")); }},
      {"edit then move of its folder", "action=Update&path=/m/in.txt&delay=1500&count=1",
       [](UpSyncOrderE2E& t) {
         t.write("/m/in.txt", "edited before its folder moved");
         fs::rename(t.folder + "/m", t.folder + "/moved");
       },
       [](UpSyncOrderE2E& t) {
         EXPECT_EQ(t.emu->file("/moved/in.txt"), "edited before its folder moved");
         EXPECT_FALSE(t.emu->file_if_any("/m/in.txt"));
       }},
  };
  start_portal({{"d/a.txt", "first"}, {"e.txt", "first"}, {"g.txt", "first"}, {"m/in.txt", "first"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  int round = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("rename") != std::string::npos) first_id = portal_id("/d/a.txt");
    emu->clear_journal();
    emu->fail(c.fault);
    fillers("/fill" + std::to_string(round++), 12);
    c.burst(*this);
    fillers("/fill" + std::to_string(round++), 12);
    ASSERT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();
    c.check(*this);
    emu->clear_faults();
  }
  stop_fendo();
}

// One file's commit keeps failing while the others go up beside it; once
// the portal takes it again it goes up too. A file whose commit hangs
// holds no other, and the stop does not wait for it.
TEST_F(UpSyncOrderE2E, OneUploadFailingOrHangingHoldsNoOther) {
  start_portal({{"seeded.txt", "seeded"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  emu->fail("action=Update&path=/fails.txt&delay=300&status=503&count=-1");
  write("/fails.txt", "goes up once the portal takes it");
  fillers("/others", 20);
  zvtest::Tree want = zvtest::local_tree(folder);
  want.erase("/fails.txt");
  ASSERT_EQ(wait_portal(want), "") << fendo->out();
  EXPECT_FALSE(emu->file_if_any("/fails.txt"));
  emu->clear_faults();
  ASSERT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();

  // A commit that hangs for two minutes: the others still go up.
  emu->fail("action=Update&path=/hangs.txt&delay=120000&count=1");
  write("/hangs.txt", "its commit hangs");
  fillers("/later", 20);
  want = zvtest::local_tree(folder);
  want.erase("/hangs.txt");
  ASSERT_EQ(wait_portal(want), "") << fendo->out();
  // Its exit is waited for a shorter time than the commit would hang.
  stop_fendo();
}

}  // namespace
