// The real Fendo daemon against the emulator: the synchronised folder ends
// as the portal's drive, every path and byte, through the portal's changes,
// a kill in the middle of a download and a folder moved aside as
// unavailable; nothing the client does deletes anything on the portal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "config.h"
#include "file_info_db.h"
#include "ipc.h"
#include "main_entry.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that never repeat a block: a transfer that loses, doubles or
// shifts a piece cannot come out equal.
std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

constexpr size_t kMiB = 1024 * 1024;

struct DaemonSyncE2E : ::testing::Test {
  zvtest::TempHome home;  // before the emulator, whose state lives under it
  std::string seed = home.path("seed");
  std::string folder = home.path("Drive");
  std::unique_ptr<zvtest::PortalEmu> emu;
  zvtest::UdpRecorder app;
  std::unique_ptr<zvtest::FendoProcess> fendo;
  int runs = 0;

  void SetUp() override {
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { unsetenv("ZV_WAIT_SCALE"); }

  // The emulator with ann's drive seeded from the files (a name ending in
  // "/" is an empty folder).
  void start_portal(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) {
      if (name.back() == '/')
        std::filesystem::create_directories(seed + "/" + name);
      else
        ASSERT_TRUE(zvtest::write_file(seed + "/" + name, content));
    }
    emu = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
    ASSERT_TRUE(emu->ok()) << emu->error();
    zvtest::emu_account(*emu, "ann", "pw");  // the account's "/.proto": plain HTTP
  }

  void start_fendo() {
    fendo = std::make_unique<zvtest::FendoProcess>(
        std::vector<std::string>{emu->server(), "ann", "pw", "syncd", folder}, home.path("run" + std::to_string(++runs)));
    ASSERT_TRUE(fendo->started());
  }
  void stop_fendo() {
    fendo->stop(SIGTERM);
    EXPECT_EQ(fendo->wait_exit(), 0) << fendo->err();
  }

  // The desktop application's word that wakes the pull, sent to the
  // endpoint of the running daemon (not one a killed run left published).
  void pull_now() {
    const auto end = Clock::now() + std::chrono::seconds(30);
    int port = 0;
    while (Clock::now() < end) {
      port = get_endpoint_port(emu->server(), "ann", FENDO_PULL_IPC);
      if (port >= 100 && get_endpoint_pid(emu->server(), "ann", FENDO_PULL_IPC) == fendo->pid()) break;
      port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(port, 100) << fendo->out();
    ASSERT_EQ(app.send_to(port, "pull 1"), 0);
  }

  // Waits until the folder holds exactly the tree; the last differences.
  std::string wait_tree(const zvtest::Tree& want, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = Clock::now() + deadline;
    std::string diff;
    for (;;) {
      diff = zvtest::tree_diff(want, zvtest::local_tree(folder));
      if (diff.empty() || Clock::now() > end) return diff;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<nlohmann::json> journal_of(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (const auto& e : emu->journal())
      if (e.value("action", "") == action) out.push_back(e);
    return out;
  }
};

TEST_F(DaemonSyncE2E, DriveAndItsChangesReachTheFolderByteForByte) {
  start_portal({{"docs/a b.txt", "first version of a b"},
                {"docs/50% done_1.txt", "half"},
                {"docs/it's here.txt", "apostrophe"},
                {"Отчёт/итоги 2024.txt", "кириллица"},
                {"café/résumé été.txt", "accents"},
                {"deep/er/and/deeper/leaf.txt", "leaf"},
                {"deep/er/side.txt", "side"},
                {"empty.txt", ""},
                {"empty folder/", ""},
                {"big.bin", random_bytes(5 * kMiB + 123, 1)}});
  const zvtest::Tree seeded = zvtest::portal_tree(*emu);
  ASSERT_EQ(seeded.size(), 17u);  // 9 files and 8 folders
  start_fendo();
  EXPECT_EQ(wait_tree(seeded), "") << fendo->out();

  // Changes of every kind on the portal's side.
  emu->clear_journal();
  emu->put("/docs/a b.txt", "second version of a b, longer than the first");
  emu->put("/new folder/ñandú 100%.txt", "new");
  emu->rename("/docs/50% done_1.txt", "/docs/50% done_2.txt");
  emu->rename("/Отчёт", "/Отчёт за год");
  emu->rename("/docs/it's here.txt", "/café/it's there.txt");  // to another folder
  emu->remove("/empty.txt");
  emu->remove("/deep/er");
  const zvtest::Tree changed = zvtest::portal_tree(*emu);
  pull_now();
  EXPECT_EQ(wait_tree(changed), "") << fendo->out();

  // Renamed items were moved here, not fetched again.
  for (const auto& e : journal_of("Download")) {
    const std::string path = e.value("path", "");
    EXPECT_TRUE(path == "/docs/a b.txt" || path == "/new folder/ñandú 100%.txt") << path;
  }

  // Harder ones: a rename with new content, two names swapped, a folder
  // moved into another, a rename in letter case only.
  // The new content keeps the original time: only size and etag tell.
  const uint64_t ots = std::stoull(emu->item("/docs/a b.txt").value("originalTimestamp", "0"));
  emu->rename("/docs/a b.txt", "/docs/renamed.txt");
  emu->put("/docs/renamed.txt", "renamed and changed", "", ots);
  emu->rename("/café/résumé été.txt", "/café/swap");
  emu->rename("/café/it's there.txt", "/café/résumé été.txt");
  emu->rename("/café/swap", "/café/it's there.txt");
  emu->rename("/new folder", "/Отчёт за год/new folder");
  emu->rename("/big.bin", "/BIG.bin");
  const zvtest::Tree harder = zvtest::portal_tree(*emu);
  pull_now();
  EXPECT_EQ(wait_tree(harder), "") << fendo->out();
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
  EXPECT_EQ(zvtest::tree_diff(harder, zvtest::portal_tree(*emu)), "");
}

// A daemon killed while it fetches the new content of a file that was
// already good here leaves the good file in place (the new content is only
// in the temporary file). Started again it converges: it resumes the
// partial file; when the portal moved on meanwhile, it fetches the newer
// content, or removes a file the portal deleted, and leaves no partial file
// of the older content behind.
TEST_F(DaemonSyncE2E, KilledDuringADownloadNeverLeavesAPartialFileAndConverges) {
  std::string good = random_bytes(5 * kMiB, 2);
  start_portal({{"big.bin", good}, {"small.txt", "small"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  enum Meanwhile { kNothing, kNewerContent, kDeleted };  // on the portal, before the restart
  uint64_t seed = 3;
  for (Meanwhile meanwhile : {kNothing, kNewerContent, kDeleted}) {
    SCOPED_TRACE(meanwhile);
    // The new content comes in one cut piece, then the resume hangs: the
    // daemon dies with a partial temporary file.
    const std::string fetched = random_bytes(6 * kMiB + seed, seed);
    ++seed;
    emu->put("/big.bin", fetched);
    emu->put("/later " + std::to_string(seed) + ".txt", "new as well");
    emu->fail("action=Download&path=/big.bin&cut=1000000&count=1");
    emu->fail("action=Download&path=/big.bin&delay=60000&count=1");
    emu->clear_journal();
    pull_now();
    std::string part;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (part.empty() && Clock::now() < end) {
      for (const auto& [path, entry] : zvtest::local_tree(folder))
        if (path.rfind("/.big.bin.", 0) == 0 && entry.content.size() >= 1000000) part = path;
      if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(part.empty()) << fendo->out();
    fendo->stop(SIGKILL);
    EXPECT_EQ(fendo->wait_exit(), -1);

    // The file in place is the good one, whole; the temporary file holds
    // the start of the new content and nothing else.
    const zvtest::Tree after_kill = zvtest::local_tree(folder);
    ASSERT_TRUE(after_kill.count("/big.bin"));
    EXPECT_TRUE(after_kill.at("/big.bin").content == good) << after_kill.at("/big.bin").content.size();
    const std::string& partial = after_kill.at(part).content;
    EXPECT_EQ(partial.size(), 1000000u);
    EXPECT_TRUE(fetched.compare(0, partial.size(), partial) == 0);

    std::string latest = fetched;
    if (meanwhile == kNewerContent) {
      latest = random_bytes(4 * kMiB + seed, seed);
      ++seed;
      emu->put("/big.bin", latest);
    } else if (meanwhile == kDeleted) {
      latest.clear();  // read_file_text of a missing file
      emu->remove("/big.bin");
    }
    emu->clear_faults();
    start_fendo();
    pull_now();
    // Whenever it is looked at, the file is one version or the other, whole
    // (or gone).
    const zvtest::Tree want = zvtest::portal_tree(*emu);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string diff;
    while ((diff = zvtest::tree_diff(want, zvtest::local_tree(folder))) != "" && Clock::now() < deadline) {
      const std::string now = zvtest::read_file_text(folder + "/big.bin");
      ASSERT_TRUE(now == good || now == latest) << now.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(diff, "") << fendo->out();
    good = latest;

    // Went on from the partial file when it was still the portal's content.
    bool resumed = false;
    for (const auto& e : journal_of("Download"))
      if (e.value("path", "") == "/big.bin" && e.value("fault", "") == "" && e.value("range", "") == "bytes=1000000-" &&
          e.value("status", 0) == 206)
        resumed = true;
    EXPECT_EQ(resumed, meanwhile == kNothing) << emu->journal().dump();
  }
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
}

// Files records whose local side was marked in step with the portal's
// version, as a reader of the committed database sees them.
size_t committed_file_marks(const std::string& db_file) {
  sqlite3* db = nullptr;
  size_t n = 0;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT binn FROM files WHERE isdir = 0", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string_view blob(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                    static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        item_parts parts;
        FI_Split(blob, &parts);
        if (parts.local_info && parts.remote_info && parts.remote_info->version != 0 &&
            parts.local_info->version == parts.remote_info->version)
          ++n;
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

size_t files_in(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string()[0] != '.') ++n;
  return n;
}

// The marks of placed files are committed in batches. A kill after files
// were placed and before their marks were committed loses only the marks:
// the restart marks those files again from their metadata streams, without
// a transfer, without a backup or conflict copy, and the folder ends as the
// drive.
TEST_F(DaemonSyncE2E, KilledBetweenPlacingAndCommittingTheMarksConverges) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i)
    files.emplace_back("d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt", random_bytes(100 + i, 100 + i));
  start_portal(files);
  emu->fail("action=Download&delay=15&count=-1");  // a steady stream of placed files
  start_fendo();

  // Killed once the folder holds files whose marks are not committed yet.
  const std::string db_file = account_path(emu->server(), "ann", "/files.mdb") + ".db3";
  size_t placed = 0, marked = 0;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    placed = files_in(folder);
    if (placed >= 20 && placed < files.size()) {
      marked = committed_file_marks(db_file);
      if (marked + 5 <= placed) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(placed, marked + 5) << fendo->out();
  fendo->stop(SIGKILL);
  EXPECT_EQ(fendo->wait_exit(), -1);
  placed = files_in(folder);
  marked = committed_file_marks(db_file);
  ASSERT_LT(marked, placed);
  const zvtest::Tree before = zvtest::local_tree(folder);

  emu->clear_faults();
  emu->clear_journal();
  start_fendo();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  // Every file placed before the kill kept its bytes and was not fetched again.
  for (const auto& e : journal_of("Download")) {
    const std::string path = e.value("path", "");
    EXPECT_EQ(before.count(path), 0u) << path << " downloaded again";
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(zv::data_home() + "/Trash/files", ec) || ec) << "a placed file went to the trash";
  const auto all_marked = Clock::now() + std::chrono::seconds(30);
  while (committed_file_marks(db_file) < files.size() && Clock::now() < all_marked)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(committed_file_marks(db_file), files.size());
  stop_fendo();
}

// A folder whose device went away is moved aside and made again empty
// before the daemon starts its tasks. The empty folder is no list of
// deletes: the daemon's next run downloads the drive again and sends no
// delete; the old content stays aside untouched.
TEST_F(DaemonSyncE2E, FolderMovedAsideAsUnavailableIsFilledAgainWithoutDeletes) {
  start_portal({{"docs/a b.txt", "a b"}, {"Отчёт/it's.txt", "report"}, {"empty.txt", ""}, {"empty folder/", ""}});
  const zvtest::Tree drive = zvtest::portal_tree(*emu);
  start_fendo();
  ASSERT_EQ(wait_tree(drive), "") << fendo->out();
  stop_fendo();

  // What the start-up does when the marker's status says "no device".
  std::unique_ptr<Account> account = zvtest::emu_account(*emu, "ann", "pw");
  account->sync_dir = folder;
  ASSERT_EQ(backup_unavailable_sync_dir(*account), 0);
  ASSERT_TRUE(zvtest::local_tree(folder).empty());
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(home.root())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Drive ", 0) == 0) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());

  emu->clear_journal();
  start_fendo();
  EXPECT_EQ(wait_tree(drive), "") << fendo->out();
  stop_fendo();
  EXPECT_TRUE(journal_of("Delete").empty());
  const std::vector<nlohmann::json> snapshots = journal_of("Snapshot");
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots.front().value("version", -1), 0) << "the records were reset: a full snapshot";
  EXPECT_EQ(journal_of("Download").size(), 3u);  // every file again
  EXPECT_EQ(zvtest::tree_diff(drive, zvtest::local_tree(aside)), "");
  EXPECT_EQ(zvtest::tree_diff(drive, zvtest::portal_tree(*emu)), "");
}

}  // namespace
