// Which of the eight overlays claim an item, from the account's mode, the
// on-demand cache and the item's records in the files database that Fendo
// keeps (open for writing here while the extension reads it).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config.h"
#include "credentials.h"
#include "fileprop.h"
#include "overlay_ext.h"
#include "process.h"
#include "shell_ids.h"
#include "shell_module.h"
#include "support/files_db.h"
#include "support/shell_ext.h"

namespace {

using zvtest::Part;

// The fixture sets up one account, bob on p.example, whose folder is Drive, next to the files
// database that put() fills. It holds config_lock during a test. The mutex is recursive, so
// overlays called on the same thread can take it again.
struct OverlayTest : zvtest::FilesDbTest {
  std::string folder = home.path("Drive");
  std::unique_lock<std::recursive_mutex> lock;

  void SetUp() override {
    zvtest::FilesDbTest::SetUp();
    ASSERT_EQ(shell_module_attach(nullptr, "/opt/filemanager/explorer.exe"), 1);
    lock = std::unique_lock(config_lock());
    // The records are shared by the whole process, so those of an earlier test must go before this
    // account is written. Discovery itself waits for the first request, which lets a test still
    // change the account files.
    forget_accounts();
    ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob"}));
    ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.sync", folder + "\n"));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    // The records are dropped while the lock is still held. unlock() throws if the lock is not
    // owned, so a test that releases it must take it back before it ends.
    forget_accounts();
    lock.unlock();
    zvtest::FilesDbTest::TearDown();
  }

  // The indexes of the overlays that claim the path, as "1,3" ("" for none).
  std::string members(const std::string& path) {
    std::string out;
    // Each index gets a new overlay, and Release() gives back the reference it was made with.
    // Folders are asked about with FILE_ATTRIBUTE_NORMAL too, so their answers below do not rest
    // on that argument.
    for (int index = 1; index <= OVERLAY_COUNT; ++index) {
      auto* overlay = new FileIconOverlayExt(index);
      if (overlay->IsMemberOf(path.c_str(), FILE_ATTRIBUTE_NORMAL) == S_OK)
        out += (out.empty() ? "" : ",") + std::to_string(index);
      overlay->Release();
    }
    return out;
  }
};

TEST_F(OverlayTest, SynchronisedFolderItemsByTheirRecords) {
  const Part file;
  const Part dir = Part().as_dir();
  // put() takes the remote part first and the local part second. Equal parts mean the item is in
  // step, and std::nullopt leaves a side out.
  put("/synced.txt", file, file);
  put("/changed.txt", file, file.with_version(4000));
  put("/touched.txt", file, file.with_ots(3000));
  put("/locked.txt", file.as_locked(1700), file.as_locked(1700));
  put("/locked-remote.txt", file.as_locked(1700, true), file);
  // Read-only is independent of the sync state: here the parts agree in version, giving "1,3",
  // while the next item also differs in version and gives "3,4".
  put("/ro-remote.txt", file.with_perms("R"), file);
  put("/ro-local.txt", file.with_version(1), file.with_perms("RW"));
  put("/dir", dir, dir);
  put("/ro-dir", dir.with_perms("R"), dir);
  put("/shared-dir", dir.as_shared(), dir);
  put("/link.txt", file, file.as_link());
  // A record with only one side claims no overlay, unlike an item with no record at all, which
  // counts as waiting for upload.
  put("/remote-only.txt", file, std::nullopt);
  put("/local-only.txt", std::nullopt, file);
  // Only this new item exists on disk. The new files in the cases do not, so their "4" comes from
  // the missing record alone.
  std::filesystem::create_directories(folder + "/new-dir");

  struct Case {
    const char* rel;
    const char* overlays;
  } cases[] = {
      {"/synced.txt", "1"},
      {"/changed.txt", "4"},
      {"/touched.txt", "4"},
      {"/locked.txt", "5"},
      {"/locked-remote.txt", "5"},
      {"/ro-remote.txt", "1,3"},  // the file manager shows the first by name
      {"/ro-local.txt", "3,4"},
      {"/dir", ""},
      {"/ro-dir", "3"},
      {"/shared-dir", "2"},
      {"/link.txt", "2"},
      {"/remote-only.txt", ""},
      {"/local-only.txt", ""},
      {"/new.txt", "4"},  // no record: waiting to be uploaded
      {"/new-dir", "4"},
      {"/sub/deeper/new.txt", "4"},
      // Names the overlays leave alone, with or without a record.
      {"/desktop.ini", ""},
      {"/Thumbs.db", ""},
      {"/a.lnk", ""},
      {"/B.BAK", ""},
      {"/~lock.docx", ""},
      {"/what?.txt", ""},
      {"/.hidden/a.txt", ""},
      {"/x/..", ""},
      {"/my_file@host.txt", ""},
      {"/wait....txt", ""},
      {"/Группа", ""},
      {"/Группа проекта/a.txt", "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(members(folder + c.rel), c.overlays) << c.rel;

  // The folder itself, a sibling with the same beginning, and paths of no account.
  EXPECT_EQ(members(folder), "");
  EXPECT_EQ(members(folder + "/"), "");
  EXPECT_EQ(members(folder + "2/a.txt"), "");
  EXPECT_EQ(members("/etc/passwd"), "");
}

// The name rules apply only below the account's root. ".local" and "Drive~1" would be left alone
// as items, but here they are part of the root itself.
TEST_F(OverlayTest, FolderBelowAHiddenFolderStillShowsItsItems) {
  const std::string hidden = home.path(".local/Drive~1");
  ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.sync", hidden + "\n"));
  put("/synced.txt", Part(), Part());
  EXPECT_EQ(members(hidden + "/synced.txt"), "1");
  EXPECT_EQ(members(hidden + "/new.txt"), "4");
}

TEST_F(OverlayTest, OnDemandItemsByTheirCachedCopies) {
  // The status and mount point must be set before the first members() call, since that is when the
  // account is discovered.
  ASSERT_EQ(RG_Set("disk_status_bob@p.example", "\"elastic\""), 0);
  const std::string mount = home.path("mnt");
  ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.mountPoint", mount + "\n"));
  std::string cache;
  ASSERT_EQ(get_vfs_cache_dir(cache, "p.example", "bob"), 0);
  // Only this file gets a cached copy, which is what separates "7" from "6" for two items with the
  // same kind of record.
  ASSERT_TRUE(zvtest::write_file(cache + "/cached.txt", "x"));
  std::filesystem::create_directories(cache + "/cached-dir");

  const Part file;
  const Part dir = Part().as_dir();
  put("/cached.txt", file, file);
  put("/online.txt", file, file);
  put("/online-dir", dir, dir);
  put("/cached-dir", dir, dir);
  // The versions differ, but without a cached copy the item still shows as online, "6", and not as
  // changed, "4".
  put("/online-changed.txt", file, file.with_version(1));

  struct Case {
    const char* rel;
    const char* overlays;
  } cases[] = {
      {"/cached.txt", "7"},
      {"/online.txt", "6"},
      {"/online-dir", ""},
      {"/cached-dir", ""},
      {"/online-changed.txt", "6"},
      {"/unknown.txt", "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(members(mount + c.rel), c.overlays) << c.rel;
  // The cache folder itself is not the account's root.
  EXPECT_EQ(members(cache + "/cached.txt"), "");
}

TEST_F(OverlayTest, WithoutAReadableDatabaseNothingIsShown) {
  ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob", "https://q.example/?login=carl"}));
  const std::string qfolder = home.path("QDrive");
  ASSERT_TRUE(zvtest::write_account_file("q.example", "carl", "/.sync", qfolder + "\n"));
  EXPECT_EQ(members(qfolder + "/new.txt"), "");  // no database yet

  // Fendo makes the database: the next request finds it.
  db_env_close();
  env = db_open(account_path("q.example", "carl", "/files.mdb"), account.get(), "test");
  ASSERT_NE(env, nullptr);
  put("/synced.txt", Part(), Part());
  EXPECT_EQ(members(qfolder + "/synced.txt"), "1");
  EXPECT_EQ(members(qfolder + "/new.txt"), "4");

  // A damaged database shows nothing either, and never stops the host.
  forget_accounts();
  db_env_close();
  env = nullptr;
  // The database layer adds ".db3" to the base path given to db_open(), so this is the file on
  // disk.
  const std::string file = account_path("q.example", "carl", "/files.mdb.db3");
  // SQLite keeps recent writes in the "-wal" file and its index in "-shm". Both go, so that only
  // the damaged file is left to read.
  std::filesystem::remove(file + "-wal");
  std::filesystem::remove(file + "-shm");
  // The content must not be empty: SQLite takes a file of zero length for a valid new database,
  // while 8192 bytes of "x" have no valid header.
  ASSERT_TRUE(zvtest::write_file(file, std::string(8192, 'x')));
  EXPECT_EQ(members(qfolder + "/synced.txt"), "");
  EXPECT_EQ(members(qfolder + "/new.txt"), "");
}

TEST_F(OverlayTest, ANewTabListIsFollowed) {
  put("/synced.txt", Part(), Part());
  // This first request discovers the old folder, so the later ones have to notice the change by
  // themselves.
  EXPECT_EQ(members(folder + "/synced.txt"), "1");
  const std::string moved = home.path("Moved");
  ASSERT_TRUE(zvtest::write_account_file("p.example", "bob", "/.sync", moved + "\n"));
  ASSERT_TRUE(zvtest::write_tabs({"https://p.example/?login=bob", "https://q.example/?login=carl"}));
  // The new folder alone would go unnoticed, because the identity holds only the time of the tab
  // list in whole seconds. A fixed time keeps it from matching the list written in SetUp.
  ASSERT_TRUE(zvtest::set_mtime_ms(get_config_dir() + "/tabs.txt", 1600000000000ULL));
  EXPECT_EQ(members(moved + "/synced.txt"), "1");
  EXPECT_EQ(members(folder + "/synced.txt"), "");
}

TEST_F(OverlayTest, ThreadsAskTogetherWhileFendoWritesTheRecords) {
  const Part file;
  put("/flip.txt", file, file);
  const std::string remote = file.bytes(false), local = file.bytes(true), behind = file.with_version(1).bytes(true);
  const std::string in_step = FI_MakeState(&remote, &local);
  const std::string changed = FI_MakeState(&remote, &behind);
  const std::string path = folder + "/flip.txt";
  members(path);  // discovery on this thread first
  lock.unlock();  // the overlays below take config_lock themselves

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, odd{0};
  std::thread writer([&] {
    // Even rounds store the state in step, odd ones the changed state, so the right answer keeps
    // switching between overlays 1 and 4.
    for (int i = 0; !stop; ++i) db_put2(env, DB_FILES, "/flip.txt", i % 2 ? changed : in_step, "id1", 0, 0, "test");
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Adding the thread number makes the threads ask different overlays in the same round. For
        // i = 6 and t = 3, with eight overlays, the index is 1 + 9 % 8 = 2.
        auto* overlay = new FileIconOverlayExt(1 + (i + t) % OVERLAY_COUNT);
        const HRESULT hr = overlay->IsMemberOf(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        overlay->Release();
        ++answers;
        // S_OK and S_FALSE are both right while the record flips, so only another result, such as
        // an error, counts as odd.
        if (hr != S_OK && hr != S_FALSE) ++odd;
      }
    });
  // The writer is stopped only after the askers are done, so writes go on during all their
  // requests. The lock is taken back after both joins: holding it earlier would block the askers,
  // and the join would never return.
  for (auto& a : askers) a.join();
  stop = true;
  writer.join();
  lock.lock();
  EXPECT_EQ(answers, 400);
  EXPECT_EQ(odd, 0);
  // The writer may have ended on either state, so a known record is stored before the last check.
  put("/flip.txt", file, file);
  EXPECT_EQ(members(path), "1");
}

}  // namespace
