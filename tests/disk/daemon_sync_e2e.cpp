// The real Fendo daemon against the emulator: the synchronised folder ends
// as the portal's drive, every path and byte, through the portal's changes,
// a kill in the middle of a download and a folder moved aside as
// unavailable; nothing the client does deletes anything on the portal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
#include "support/daemon_sync.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using zvtest::kMiB;
using zvtest::random_bytes;

struct DaemonSyncE2E : zvtest::DaemonE2E {};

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

namespace {

// A local edit that keeps the file's time (touch -r, cp -p, rsync -t,
// archive tools) is no synced content: when the portal changes the file,
// the edit is kept as a conflict copy beside the portal's version; when the
// portal deletes it, the edited file stays.
TEST_F(DaemonSyncE2E, LocalEditsThatKeepTheTimeAreNeverLost) {
  start_portal({{"append.txt", "first"},
                {"same size.txt", "12345"},
                {"deleted.txt", "12345"},
                {"deleted and grown.txt", "first"},
                {"untouched.txt", "first"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  const struct {
    const char* name;
    const char* edit;  // the whole content after the edit
    bool portal_deletes;
  } edits[] = {{"append.txt", "first, and more", false},
               {"same size.txt", "54321", false},
               {"deleted.txt", "54321", true},
               {"deleted and grown.txt", "first, and more", true}};
  for (const auto& e : edits) {
    const std::string path = folder + "/" + e.name;
    struct stat sb {};
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    ASSERT_TRUE(zvtest::write_file(path, e.edit));
    const timespec times[2] = {sb.st_atim, sb.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  for (const auto& e : edits) {
    if (e.portal_deletes)
      emu->remove(std::string("/") + e.name);
    else
      emu->put(std::string("/") + e.name, std::string("the portal's new content of ") + e.name);
  }
  emu->put("/untouched.txt", "second");
  pull_now();

  // Every portal change arrives; every edit is still somewhere in the
  // folder, whole.
  const auto end = Clock::now() + std::chrono::seconds(60);
  std::string missing;
  for (;;) {
    const zvtest::Tree here = zvtest::local_tree(folder);
    missing.clear();
    for (const auto& e : edits) {
      bool found = false;
      for (const auto& [path, entry] : here) found = found || entry.content == e.edit;
      if (!found) missing += std::string(" edit of ") + e.name;
      const auto at = here.find(std::string("/") + e.name);
      if (!e.portal_deletes && (at == here.end() || at->second.content != emu->file(std::string("/") + e.name)))
        missing += std::string(" portal's ") + e.name;
    }
    if (here.count("/untouched.txt") == 0 || here.at("/untouched.txt").content != "second") missing += " untouched";
    if (missing.empty() || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(missing, "") << fendo->out();
  // Edited files the portal deleted stay under their own names.
  EXPECT_EQ(zvtest::read_file_text(folder + "/deleted.txt"), "54321");
  EXPECT_EQ(zvtest::read_file_text(folder + "/deleted and grown.txt"), "first, and more");
  stop_fendo();
}

// Programs that save a file by writing a new one over it (sed -i, editors
// that keep a backup, a copy moved over it) leave the same bytes under a new
// inode, without the metadata stream of the old one. Nothing goes up, and a
// later edit on the portal replaces the file without a conflict copy.
TEST_F(DaemonSyncE2E, FilesSavedAgainWithTheirOwnBytesTakeThePortalsEditsWithoutACopy) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> save;
    bool replaced;  // a new inode: the up-sync checks and skips it
  } saves[] = {
      {"sed.txt",
       [](const std::string& path) {
         ASSERT_EQ(std::system(("sed -i 's/no such text/x/' '" + path + "'").c_str()), 0);
       },
       true},
      {"moved over.txt",
       [](const std::string& path) {
         ASSERT_TRUE(zvtest::write_file(path + ".new", zvtest::read_file_text(path)));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       true},
      {"in place.txt",
       [](const std::string& path) { ASSERT_TRUE(zvtest::write_file(path, zvtest::read_file_text(path))); },
       false},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& s : saves) files.emplace_back(s.name, std::string("the content of ") + s.name);
  start_portal(files);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  for (const auto& s : saves) s.save(folder + "/" + s.name);
  for (const auto& s : saves) {
    if (s.replaced) {
      ASSERT_TRUE(fendo->wait_output(std::string("SKIP upload: /") + s.name)) << s.name << fendo->out();
    }
  }
  for (const auto& s : saves) emu->put(std::string("/") + s.name, std::string("the portal's edit of ") + s.name);
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  std::vector<std::string> here;
  for (const auto& [path, entry] : zvtest::local_tree(folder)) here.push_back(path);
  EXPECT_EQ(here, (std::vector<std::string>{"/in place.txt", "/moved over.txt", "/sed.txt"})) << fendo->out();
  stop_fendo();
}

// A pass whose page was read before a portal change, and stored after an
// upload of ours got a newer version than that change, must not take the
// upload's version for how far it read: the portal's change would never
// come down.
TEST_F(DaemonSyncE2E, APortalChangeMadeWhileAnUploadCommitsStillComesDown) {
  start_portal({{"a.txt", "first"}, {"b.txt", "first"}});
  // A page waits for an upload in flight (up to 2 s at this scale) before
  // it is stored.
  setenv("ZV_WAIT_SCALE", "0.4", 1);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  emu->fail("action=Update&path=/b.txt&delay=1000");
  ASSERT_TRUE(zvtest::write_file(folder + "/b.txt", "edited here"));
  ASSERT_TRUE(fendo->wait_output("UPDATE FILE: /b.txt")) << fendo->out();
  // The pass's page lists c.txt only; it is stored once the upload ended.
  emu->put("/c.txt", "new on the portal");
  const size_t from = fendo->out().size();
  pull_now();
  ASSERT_TRUE(zvtest::wait_until(
      [&] {
        const std::string out = fendo->out();
        const size_t page = out.find("SNAPSHOT: ", from);
        return page != std::string::npos && out.find("c.txt", page) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << fendo->out();
  emu->put("/a.txt", "the portal's edit");  // older than the commit, which waits
  zvtest::Tree want;
  want["/a.txt"].content = "the portal's edit";
  want["/b.txt"].content = "edited here";
  want["/c.txt"].content = "new on the portal";
  EXPECT_EQ(wait_portal(want), "") << fendo->out();
  pull_now();
  EXPECT_EQ(wait_tree(want), "") << fendo->out();
  stop_fendo();
}

// A program that renames a file in the folder all the time keeps the
// up-sync busy without a pause; the portal's edits of other files still
// come down while it runs.
TEST_F(DaemonSyncE2E, PortalEditsComeDownWhileTheFolderNeverStopsChanging) {
  start_portal({{"edit.txt", "first"}, {"spin.txt", "spinning"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  std::atomic<bool> spinning{true};
  std::thread spinner([&] {
    const std::string a = folder + "/spin.txt", b = folder + "/spin2.txt";
    while (spinning.load()) {
      std::rename(a.c_str(), b.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::rename(b.c_str(), a.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(fendo->wait_output("Rename remote result")) << fendo->out();
  emu->put("/edit.txt", "the portal's edit");
  pull_now();
  const bool came = zvtest::wait_until(
      [&] { return zvtest::read_file_text(folder + "/edit.txt") == "the portal's edit"; },
      std::chrono::seconds(20));
  spinning.store(false);
  spinner.join();
  EXPECT_TRUE(came) << fendo->out();
  stop_fendo();
}

// One round of a new content and a rename of the same file, cut by a kill
// -9 at each of its steps: the first change reaches the daemon, which
// dies at the step; the second is made on the portal while it is down.
// Started again, the daemon ends with the portal's drive, every byte.
struct KillStep {
  const char* first;  // "content" or "rename"
  const char* point;  // the log text at which the daemon kills itself
};

void PrintTo(const KillStep& s, std::ostream* os) { *os << s.first << " first, killed at \"" << s.point << "\""; }

struct DaemonKillE2E : zvtest::DaemonE2E, ::testing::WithParamInterface<KillStep> {};

TEST_P(DaemonKillE2E, ConvergesAfterAKillAtEveryStepOfARenameWithNewContent) {
  const KillStep step = GetParam();
  start_portal({{"docs/a.txt", "first content"}, {"docs/other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();

  // The new content keeps the original time: only size and etag tell.
  const uint64_t ots = std::stoull(emu->item("/docs/a.txt").value("originalTimestamp", "0"));
  const bool content_first = std::string(step.first) == "content";
  if (content_first)
    emu->put("/docs/a.txt", "second content, longer", "", ots);
  else
    emu->rename("/docs/a.txt", "/docs/b.txt");
  setenv("ZV_KILL_AT", step.point, 1);
  start_fendo();
  unsetenv("ZV_KILL_AT");
  EXPECT_EQ(fendo->wait_exit(std::chrono::seconds(30)), -1);
  ASSERT_NE(fendo->out().find(step.point), std::string::npos) << "never reached\n" << fendo->out();

  if (content_first)
    emu->rename("/docs/a.txt", "/docs/b.txt");
  else
    emu->put("/docs/b.txt", "second content, longer", "", ots);
  start_fendo();
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DaemonKillE2E,
    ::testing::Values(KillStep{"content", "NEW VERSION"}, KillStep{"content", "Snapshot OK"},
                      KillStep{"content", "Downloading (/docs/a.txt)"}, KillStep{"content", "Temporary file ("},
                      KillStep{"content", "Renaming temporary file"}, KillStep{"content", "* dl_mark"},
                      KillStep{"content", "UPDATE LOCAL FILE TIMESTAMP"}, KillStep{"rename", "NEW NAME"},
                      KillStep{"rename", "is a rename of"}, KillStep{"rename", "Snapshot OK"},
                      KillStep{"rename", "Found old filename"}, KillStep{"rename", "perform local rename"},
                      KillStep{"rename", "Renamed OK"}, KillStep{"rename", "Renamed (/docs/b.txt)"},
                      KillStep{"rename", "* dl_mark"}),
    [](const ::testing::TestParamInfo<KillStep>& info) {
      std::string name = std::string(info.param.first) + "_" + std::to_string(info.index);
      return name;
    });

}  // namespace

namespace {

// Everything the daemon keeps for itself in the configuration folder (the
// account's files and databases, the cookie jar with the live session, the
// sync log, the settings) is private to the user, whatever the umask.
TEST_F(DaemonSyncE2E, PrivateFilesArePrivateWhateverTheUmask) {
  const mode_t old_umask = umask(0);
  start_portal({{"docs/a.txt", "a"}});
  start_fendo();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  emu->put("/docs/b.txt", "b");
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
  umask(old_umask);

  const std::string config = home.path("home/.config/Zelvan");
  std::string loose;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config)) {
    struct stat sb {};
    ASSERT_EQ(lstat(e.path().c_str(), &sb), 0);
    if (!S_ISREG(sb.st_mode)) continue;
    ++files;
    if ((sb.st_mode & 0777) != 0600) loose += e.path().string() + " " + std::to_string(sb.st_mode & 0777) + "\n";
  }
  EXPECT_EQ(loose, "");
  EXPECT_GT(files, 5u);
  for (const char* name : {"/.cookies", "/files.mdb.db3", "/.zvd_sync_log"})
    EXPECT_TRUE(zvtest::path_exists(config + "/Desktop/3.0/ann@127.0.0.1" + name)) << name;
}

}  // namespace
