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
  // The folder's paths outside the fillers: nothing kept twice (no
  // conflict copy), nothing left behind.
  std::vector<std::string> own_paths() {
    std::vector<std::string> out;
    for (const auto& [path, entry] : zvtest::local_tree(folder))
      if (path.rfind("/fill", 0) != 0) out.push_back(path);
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
  // The first change; the commit of its upload is held a while by the
  // portal, so that the second change comes while it is in flight.
  const char* path;
  std::function<void(UpSyncOrderE2E&)> first;
  std::function<void(UpSyncOrderE2E&)> second;
  std::function<void(UpSyncOrderE2E&)> check;
  std::vector<std::string> after;  // own_paths at the end
};

// Each sequence amid files going up on the other connections: the second
// change of the item comes once the upload of the first one is on its
// way. The portal ends as the folder, every path and byte.
TEST_F(UpSyncOrderE2E, SequencesOfOneItemKeepTheirOrder) {
  std::string first_id;
  const std::vector<OrderCase> cases = {
      {"edit then rename of the same file", "/d/a.txt",
       [](UpSyncOrderE2E& t) { t.write("/d/a.txt", "edited before the rename, longer than before"); },
       [](UpSyncOrderE2E& t) { fs::rename(t.folder + "/d/a.txt", t.folder + "/d/b.txt"); },
       [&first_id](UpSyncOrderE2E& t) {
         EXPECT_EQ(t.emu->file("/d/b.txt"), "edited before the rename, longer than before");
         EXPECT_FALSE(t.emu->file_if_any("/d/a.txt"));
         EXPECT_EQ(t.portal_id("/d/b.txt"), first_id);
       },
       {"/d", "/d/b.txt", "/e.txt", "/g.txt", "/k", "/k/kept.txt", "/m", "/m/in.txt"}},
      {"a file edited twice quickly", "/e.txt", [](UpSyncOrderE2E& t) { t.write("/e.txt", "second"); },
       [](UpSyncOrderE2E& t) { t.write("/e.txt", "third, the last one"); },
       [](UpSyncOrderE2E& t) { EXPECT_EQ(t.emu->file("/e.txt"), "third, the last one"); },
       {"/d", "/d/b.txt", "/e.txt", "/g.txt", "/k", "/k/kept.txt", "/m", "/m/in.txt"}},
      {"delete right after an edit", "/g.txt",
       [](UpSyncOrderE2E& t) { t.write("/g.txt", "edited, then deleted at once"); },
       [](UpSyncOrderE2E& t) { fs::remove(t.folder + "/g.txt"); },
       [](UpSyncOrderE2E& t) { EXPECT_FALSE(t.emu->file_if_any("/g.txt")); },
       {"/d", "/d/b.txt", "/e.txt", "/k", "/k/kept.txt", "/m", "/m/in.txt"}},
      {"edit then move of its folder", "/m/in.txt",
       [](UpSyncOrderE2E& t) { t.write("/m/in.txt", "edited before its folder moved"); },
       [](UpSyncOrderE2E& t) { fs::rename(t.folder + "/m", t.folder + "/moved"); },
       [](UpSyncOrderE2E& t) {
         EXPECT_EQ(t.emu->file("/moved/in.txt"), "edited before its folder moved");
         EXPECT_FALSE(t.emu->file_if_any("/m/in.txt"));
       },
       {"/d", "/d/b.txt", "/e.txt", "/k", "/k/kept.txt", "/moved", "/moved/in.txt"}},
      {"new file then delete of its folder", "/k/new.txt",
       [](UpSyncOrderE2E& t) { t.write("/k/new.txt", "new in a folder that goes"); },
       [](UpSyncOrderE2E& t) { fs::remove_all(t.folder + "/k"); },
       [](UpSyncOrderE2E& t) {
         EXPECT_FALSE(t.emu->file_if_any("/k/new.txt"));
         EXPECT_FALSE(t.emu->file_if_any("/k/kept.txt"));
       },
       {"/d", "/d/b.txt", "/e.txt", "/moved", "/moved/in.txt"}},
  };
  start_portal(
      {{"d/a.txt", "first"}, {"e.txt", "first"}, {"g.txt", "first"}, {"m/in.txt", "first"}, {"k/kept.txt", "k"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  first_id = portal_id("/d/a.txt");
  int round = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    emu->clear_journal();
    emu->fail(std::string("action=Update&path=") + c.path + "&delay=1500&count=1");
    fillers("/fill" + std::to_string(round++), 12);
    c.first(*this);
    // The walk has sent it: its commit is held now.
    const std::string path = c.path;
    const std::string decided = path == "/k/new.txt" ? "UPLOAD NEW FILE (" + path + ")" : "] (" + path + ") <";
    ASSERT_TRUE(fendo->wait_output(decided)) << fendo->out();
    c.second(*this);
    fillers("/fill" + std::to_string(round++), 12);
    ASSERT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();
    c.check(*this);
    EXPECT_EQ(own_paths(), c.after);
    emu->clear_faults();
  }
  stop_fendo();
}

// The portal renames or moves a file while the upload of its local edit is
// on its way: the commit held by the portal, or the upload waiting for a
// sender behind others while the pull stores the move. The portal's move
// stands: the edit ends under the new name on both sides, nothing is left
// (or sent) under the old one, and no copy is made.
TEST_F(UpSyncOrderE2E, APortalMoveDuringTheUploadOfAnEditStands) {
  enum class InFlight { kCommitHeld, kWaitingForASender };
  const struct {
    const char* name;
    const char* dir;
    const char* to;  // below dir
    InFlight how;
  } cases[] = {
      {"rename while the commit is held", "/c1", "g.txt", InFlight::kCommitHeld},
      {"move while the commit is held", "/c2", "sub/f.txt", InFlight::kCommitHeld},
      {"rename while it waits for a sender", "/c3", "g.txt", InFlight::kWaitingForASender},
      {"move while it waits for a sender", "/c4", "sub/f.txt", InFlight::kWaitingForASender},
  };
  std::vector<std::pair<std::string, std::string>> seed = {{"q/s.txt", "s"}};
  for (const auto& c : cases) {
    seed.emplace_back(std::string(c.dir + 1) + "/f.txt", "base");
    seed.emplace_back(std::string(c.dir + 1) + "/sub/", "");
  }
  start_portal(seed);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.dir, from = dir + "/f.txt", to = dir + "/" + c.to;
    const std::string edit = dir + ": edited here while the portal moved it";
    if (c.how == InFlight::kCommitHeld) {
      emu->fail("action=Update&path=" + from + "&delay=1500&count=1");
      write(from, edit);
      ASSERT_TRUE(fendo->wait_output("UPDATE FILE: " + from + " (")) << fendo->out();
    } else {
      // Every sender holds a commit; the edit's upload waits for one.
      emu->fail("action=Update&delay=2500&count=4");
      const std::string q = "/q/r" + std::to_string(round++) + "_";
      for (int i = 0; i < 4; ++i) write(q + std::to_string(i) + ".txt", zvtest::random_bytes(100 + i, i));
      for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(fendo->wait_output("UPDATE FILE: " + q + std::to_string(i) + ".txt (")) << fendo->out();
      write(from, edit);
      ASSERT_TRUE(fendo->wait_output("] (" + from + ") <")) << fendo->out();
    }
    emu->rename(from, to);
    pull_now();
    EXPECT_TRUE(zvtest::wait_until(
        [&] {
          return emu->file_if_any(to) == std::optional<std::string>(edit) && !emu->file_if_any(from) &&
                 zvtest::read_file_text(folder + to) == edit && !fs::exists(folder + from) &&
                 zvtest::tree_diff(zvtest::portal_tree(*emu), zvtest::local_tree(folder)).empty();
        },
        std::chrono::seconds(30)))
        << fendo->out();
    std::vector<std::string> files;
    for (const auto& [path, entry] : zvtest::local_tree(folder))
      if (path.rfind(dir + "/", 0) == 0 && entry.kind == zvtest::TreeEntry::kFile) files.push_back(path);
    EXPECT_EQ(files, std::vector<std::string>{to});
    emu->clear_faults();
  }
  stop_fendo();
}

// A new folder with files inside, made in one burst: each folder is made
// once on the portal, the files inside go up after it.
TEST_F(UpSyncOrderE2E, NewFolderWithFilesInside) {
  start_portal({{"seeded.txt", "seeded"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->clear_journal();
  emu->fail("action=Update&delay=1000&count=2");
  fs::create_directories(folder + "/new/sub");
  for (int i = 0; i < 12; ++i) write("/new/n" + std::to_string(i) + ".txt", "new " + std::to_string(i));
  write("/new/sub/deep.txt", "deep");
  fillers("/new/sub/more", 12);
  ASSERT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();
  const std::map<std::string, int> dirs = counts("Directory");
  const std::map<std::string, int> want = {{"/new", 1}, {"/new/sub", 1}, {"/new/sub/more", 1}};
  EXPECT_EQ(dirs, want);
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
