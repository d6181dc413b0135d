// The down-sync's per-item decisions without a portal: portal renames
// carried out on disk, portal deletes, local deletes turned into remote
// renames or deletes, incomplete records, the sleep formula, and the
// start-up waits.
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "config.h"
#include "download.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/trash.h"
#include "postponed.h"
#include "support/files_db.h"
#include "support/udp_recorder.h"

namespace {

using zvtest::local_actions;
using zvtest::Part;

constexpr uint64_t kOts = 1700000000000;
constexpr uint64_t kVersion = 1700000005000;
constexpr uint64_t kNewVersion = 1700000009000;

class SyncItemTest : public zvtest::FolderDbTest {
 protected:
  void SetUp() override {
    FolderDbTest::SetUp();
    pending_count = 0;
  }
  void TearDown() override {
    for (const char* p : {"/docs/a.txt", "/A"}) postponed_op_remove(p);
    FilesDbTest::TearDown();
  }

  Part file_part(uint64_t size = 5) const {
    Part p;
    p.version = kVersion;
    p.ots = kOts;
    p.size = size;
    p.id = "st27|501|f1";
    p.cmd_params = "id=st27%7C501%7Cf1";
    return p;
  }

  // A local file that the engine placed: the record's time and a stream
  // that matches it.
  void synced_file(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    ASSERT_EQ(db_to_xattr(*account, env, rel, local(rel)), 0);
  }

  // Runs sync_item on the stored row, as a counting or a working pass that
  // began at pass_start (default: after every row was written); what it
  // counted.
  sync_pass_counts pass_item(const std::string& path, bool working, uint64_t pass_start = 0) {
    const sync_pass_counts before = sync_last_counts();
    set_sync_pass_counter(working ? 1 : 0);
    set_sync_pass_start(pass_start != 0 ? pass_start : now_ms() + 60000);
    const std::string state = [&] {
      item_parts p;
      auto s = FI_Read(env, path, &p, nullptr);
      EXPECT_TRUE(s);
      return s.value_or("");
    }();
    item_parts parts;
    FI_Split(state, &parts);
    EXPECT_TRUE(parts.remote_info && parts.local_info);
    if (!parts.remote_info || !parts.local_info) return {};
    sync_item(env, account.get(), path, *parts.local_blob, *parts.remote_blob, *parts.remote_info,
              *parts.local_info);
    const sync_pass_counts after = sync_last_counts();
    sync_pass_counts d;
    d.downloads = after.downloads - before.downloads;
    d.download_bytes = after.download_bytes - before.download_bytes;
    d.remote_deletes = after.remote_deletes - before.remote_deletes;
    d.remote_renames = after.remote_renames - before.remote_renames;
    d.files_total = after.files_total - before.files_total;
    d.bytes_total = after.bytes_total - before.bytes_total;
    return d;
  }

  // The portal renamed /docs/a.txt to /docs/b.txt: the pull left the old
  // record marked renamed and a new record without a local version.
  void portal_rename(uint64_t new_ots) {
    const Part old = file_part();
    put("/docs/a.txt", old.as_renamed("/docs/b.txt"), old);
    Part renamed = file_part().with_version(kNewVersion).with_ots(new_ots);
    put("/docs/b.txt", renamed, renamed.with_version(0).with_ots(0));
  }

  std::vector<std::string> notice_names() {
    Notify("p.example", "marker", "end");
    EXPECT_TRUE(app.wait_text("[p.example] marker end"));
    std::vector<std::string> out;
    for (const auto& t : app.texts()) {
      const auto n = zvtest::parse_notice(t);
      if (n.name == "marker") break;
      out.push_back(n.name);
    }
    app.clear();
    return out;
  }
  std::string trashed(const std::string& name) { return zvtest::read_file_text(zv::home_trash_dir() + "/files/" + name); }
};

TEST_F(SyncItemTest, PortalRenameBecomesALocalRenameNotADownload) {
  portal_rename(kOts);
  synced_file("/docs/a.txt", "hello");
  const sync_pass_counts counted = pass_item("/docs/b.txt", /*working=*/true);

  EXPECT_FALSE(zvtest::path_exists(local("/docs/a.txt")));
  EXPECT_EQ(zvtest::read_file_text(local("/docs/b.txt")), "hello");
  EXPECT_EQ(get("/docs/b.txt").local().version, kNewVersion) << "marked synced, nothing to download";
  EXPECT_EQ(names("st27|501|f1"), std::vector<std::string>{"/docs/b.txt"}) << "the id link moved";
  EXPECT_EQ(counted.downloads, 0u);
  EXPECT_EQ(notice_names(), std::vector<std::string>{"disk_file_rename"});
  EXPECT_EQ(FS_get_id(local("/docs/b.txt").c_str()).value_or(""), "st27|501|f1");

  // The same rename carried out again on a later pass finds nothing to do.
  pass_item("/docs/b.txt", true);
  EXPECT_EQ(zvtest::read_file_text(local("/docs/b.txt")), "hello");
}

// An original time in whole seconds may stay while the content changes: the
// file still moves, and only when its own metadata stream names the new
// record's content (same size and etag) is it the new version. The old
// record may name a version that never reached the disk (new content
// listed, then renamed before its download ran).
TEST_F(SyncItemTest, RenameWithNewContentAtTheSameTimeStillDownloads) {
  const struct {
    uint64_t size;
    const char* etag;         // the new record's
    const char* stream_etag;  // the content the old local file holds
    bool download;
  } cases[] = {{5, "e1", "e1", false}, {9, "e2", "e1", true}, {5, "e2", "e1", true}, {5, "e1", "e0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.etag + " " + c.stream_etag);
    const Part placed = file_part().with_etag(c.stream_etag).with_version(kVersion - 1000);
    put("/docs/a.txt", placed, placed);
    synced_file("/docs/a.txt", "hello");
    const Part old = file_part().with_etag("e1");
    put("/docs/a.txt", old.as_renamed("/docs/b.txt"), placed);
    const Part renamed = file_part(c.size).with_version(kNewVersion).with_etag(c.etag);
    put("/docs/b.txt", renamed, renamed.with_version(0).with_ots(0));

    EXPECT_EQ(pass_item("/docs/b.txt", /*working=*/false).downloads, c.download ? 1u : 0u);
    EXPECT_FALSE(zvtest::path_exists(local("/docs/a.txt")));
    EXPECT_EQ(zvtest::read_file_text(local("/docs/b.txt")), "hello");
    EXPECT_EQ(get("/docs/b.txt").local().version, c.download ? 0u : kNewVersion) << "synced only when the same";
    if (c.download) {
      EXPECT_EQ(FS_get_etag(local("/docs/b.txt").c_str()).value_or(""), c.stream_etag);
    }
    zvtest::remove_tree(account->sync_dir);
    db_del(env, DB_FILES, "/docs/a.txt", std::nullopt);
  }
}

TEST_F(SyncItemTest, EchoOfAnOwnRemoteRenameIsNotRepeated) {
  portal_rename(kOts);
  synced_file("/docs/a.txt", "hello");
  uint64_t ev = 0;
  ASSERT_EQ(register_action(now_ms(), "/docs/b.txt", 0x10800, "ItemIsFile ItemRenamed", false, true, kOts, 5, "", "",
                            &ev, "", "/docs/a.txt", 1, 0, "st27|501|f1", "", "", kVersion, "N", "test"),
            0);
  EXPECT_EQ(pass_item("/docs/b.txt", false).downloads, 1u) << "the new path is downloaded instead";
  EXPECT_EQ(zvtest::read_file_text(local("/docs/a.txt")), "hello");
  EXPECT_FALSE(zvtest::path_exists(local("/docs/b.txt")));
}

// Another original time at the new place: the old local copy is older
// content, trashed only when the engine synced it. An edited copy stays
// where it is as an item of its own (its record no longer names the
// portal's item) and is queued for the up-sync.
TEST_F(SyncItemTest, OldCopyOfAnotherVersionIsTrashedOnlyWithoutLocalEdits) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "synced");
    portal_rename(kOts + 5000);
    synced_file("/docs/a.txt", "hello");
    if (edited) {
      ASSERT_TRUE(zvtest::write_file(local("/docs/a.txt"), "my edit"));
      ASSERT_TRUE(zvtest::set_mtime_ms(local("/docs/a.txt"), kOts + 60000));
    }
    EXPECT_EQ(pass_item("/docs/b.txt", false).downloads, 1u);
    EXPECT_FALSE(zvtest::path_exists(local("/docs/b.txt")));
    if (edited) {
      EXPECT_EQ(zvtest::read_file_text(local("/docs/a.txt")), "my edit");
      EXPECT_FALSE(get("/docs/a.txt").found);
      EXPECT_EQ(names("st27|501|f1"), std::vector<std::string>{"/docs/b.txt"});
      EXPECT_EQ(zvtest::local_actions("S"), std::vector<std::string>{"S /docs/a.txt"});
    } else {
      EXPECT_FALSE(zvtest::path_exists(local("/docs/a.txt")));
      EXPECT_EQ(trashed("a.txt"), "hello");
      EXPECT_FALSE(get("/docs/a.txt").found);
      EXPECT_EQ(names("st27|501|f1"), std::vector<std::string>{"/docs/b.txt"});
    }
    zvtest::remove_tree(account->sync_dir);
  }
}

TEST_F(SyncItemTest, FolderRenameOntoAnExistingFolderMerges) {
  Part dir = file_part(0).as_dir();
  dir.id = "st27|501|d1";
  put("/A", dir.as_renamed("/B"), dir);
  put("/B", dir.with_version(kNewVersion), dir.with_version(0));
  ASSERT_TRUE(zvtest::write_file(local("/A/x.txt"), "x"));
  ASSERT_TRUE(zvtest::write_file(local("/B/y.txt"), "y"));

  pass_item("/B", false);
  EXPECT_FALSE(zvtest::path_exists(local("/A")));
  EXPECT_EQ(zvtest::read_file_text(local("/B/x.txt")), "x");
  EXPECT_EQ(zvtest::read_file_text(local("/B/y.txt")), "y");
  EXPECT_EQ(get("/B").local().version, kNewVersion);
  EXPECT_EQ(local_actions("X"), std::vector<std::string>{"X /A"});
  EXPECT_EQ(notice_names(), std::vector<std::string>{"disk_dir_rename"});
}

// The file moved with its folder, renamed on disk already, to the very
// place its own rename names: nothing is left to move, and the file stays.
TEST_F(SyncItemTest, FileAlreadyAtItsNewPlaceWithItsFolderStays) {
  Part dir = file_part(0).as_dir();
  dir.id = "st27|501|d1";
  put("/A/B", dir.as_renamed("/A/zB"), dir);
  put("/A/zB", dir.with_version(kNewVersion), dir.with_version(kNewVersion));
  const Part f = file_part();
  put("/A/B/x.txt", f.as_renamed("/A/zB/x.txt"), f);
  // Moved with its folder on the portal: the same version at the new name.
  put("/A/zB/x.txt", f, f.with_version(0).with_ots(0));
  synced_file("/A/zB/x.txt", "hello");

  EXPECT_EQ(pass_item("/A/zB/x.txt", /*working=*/true).downloads, 0u);
  EXPECT_EQ(zvtest::read_file_text(local("/A/zB/x.txt")), "hello");
  EXPECT_EQ(trashed("x.txt"), "") << "never trashed as its own copy";
  EXPECT_EQ(names("st27|501|f1"), std::vector<std::string>{"/A/zB/x.txt"});
}

// A rename that cannot be made (here: another file holds the new name) is
// reported once and postponed; later passes retry quietly; the first one
// that succeeds clears the postponement.
TEST_F(SyncItemTest, FailedRenameIsReportedOnceAndRetried) {
  portal_rename(kOts);
  synced_file("/docs/a.txt", "hello");
  ASSERT_TRUE(zvtest::write_file(local("/docs/b.txt"), "someone else's"));

  EXPECT_EQ(pass_item("/docs/b.txt", false).downloads, 0u);
  EXPECT_EQ(notice_names(), std::vector<std::string>{"disk_file_rename_error"});
  EXPECT_EQ(postponed_op_count(), 1u);
  EXPECT_EQ(zvtest::read_file_text(local("/docs/b.txt")), "someone else's") << "never replaced";
  EXPECT_EQ(zvtest::read_file_text(local("/docs/a.txt")), "hello");

  pass_item("/docs/b.txt", false);
  EXPECT_TRUE(notice_names().empty()) << "no second notice";

  ASSERT_EQ(utf8_unlink(local("/docs/b.txt").c_str()), 0);
  pass_item("/docs/b.txt", false);
  EXPECT_EQ(zvtest::read_file_text(local("/docs/b.txt")), "hello");
  EXPECT_EQ(postponed_op_count(), 0u);
}

TEST_F(SyncItemTest, RenamesBelowAPostponedFolderWait) {
  postponed_op_add("/A", "{}");
  Part f = file_part();
  put("/A/x.txt", f.as_renamed("/C/x.txt"), f);
  put("/C/x.txt", f.with_version(kNewVersion), f.with_version(0));
  ASSERT_TRUE(zvtest::write_file(local("/A/x.txt"), "x"));
  EXPECT_EQ(pass_item("/C/x.txt", false).downloads, 0u);
  EXPECT_EQ(zvtest::read_file_text(local("/A/x.txt")), "x");
  EXPECT_GT(pending_count.load(), 0u);
}

// A portal delete: the local copy goes to the trash only while its
// metadata stream proves it holds the bytes the engine placed; an edit that
// kept the time (or a file nothing proves) stays. The record follows what
// happened.
TEST_F(SyncItemTest, PortalDeleteTable) {
  const struct {
    const char* path;
    const char* synced;      // content the engine placed (stream written); nullptr: no stream
    const char* content;     // content at the delete; nullptr: no local file
    uint64_t mtime;          // 0: as synced
    uint64_t remote_ots;     // the portal's original time
    bool kept;
    bool local_marked_deleted;
  } cases[] = {
      {"/same.txt", "12345", "12345", 0, kOts, false, true},
      {"/newer.txt", "12345", "12345", kOts + 10000, kOts, true, false},
      {"/other_size.txt", "12345", "123456", kOts, kOts, true, false},
      {"/same_size_edit.txt", "12345", "54321", kOts, kOts, true, false},  // time kept by the editor
      {"/no_stream.txt", nullptr, "12345", 0, kOts, true, false},
      {"/marker.txt", "12345", "12345", 0, 1000, true, false},  // ots 1000: a mark, never deleted locally
      {"/gone.txt", nullptr, nullptr, 0, kOts, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Part live = file_part().with_ots(c.remote_ots);
    live.id = std::string("id") + c.path;
    if (c.synced) {
      put(c.path, live, live);
      synced_file(c.path, c.synced);
    }
    put(c.path, live.as_deleted(kNewVersion), live);
    set_record_ts(c.path, true, now_ms() - 60000);
    if (c.content) {
      ASSERT_TRUE(zvtest::write_file(local(c.path), c.content));
      ASSERT_TRUE(zvtest::set_mtime_ms(local(c.path), c.mtime ? c.mtime : c.remote_ots));
    }
    pass_item(c.path, false);
    EXPECT_EQ(zvtest::path_exists(local(c.path)), c.kept);
    if (c.kept) {
      EXPECT_EQ(zvtest::read_file_text(local(c.path)), c.content);
    }
    EXPECT_EQ(get(c.path).local().is_deleted != 0, c.local_marked_deleted);
  }
  EXPECT_EQ(trashed("same.txt"), "12345");
  EXPECT_EQ(local_actions("X"), std::vector<std::string>{"X /same.txt"}) << "our own delete, for the up-sync";
}

// A record written after the working pass began is left to the next pair
// of passes and keeps them short; a counting pass takes it at once.
TEST_F(SyncItemTest, RecordWrittenAfterTheWorkingPassBeganWaits) {
  for (const bool working : {true, false}) {
    SCOPED_TRACE(working ? "working" : "counting");
    const Part live = file_part();
    put("/late.txt", live, live);
    synced_file("/late.txt", "12345");
    put("/late.txt", live.as_deleted(kNewVersion), live);
    const uint64_t now = now_ms();
    set_record_ts("/late.txt", true, now - 5000);
    pending_count = 0;
    pass_item("/late.txt", working, now - 10000);
    EXPECT_EQ(zvtest::path_exists(local("/late.txt")), working);
    EXPECT_EQ(get("/late.txt").local().is_deleted != 0, !working);
    EXPECT_EQ(pending_count.load(), working ? 1u : 0u);
  }
}

// A local delete: another name of the same item makes it a remote rename
// (counted here; the portal's side is the end-to-end test's); without one
// it waits six seconds for the watcher, then goes to the portal.
TEST_F(SyncItemTest, LocalDeleteBecomesRenamePostponedOrRemoteDelete) {
  const Part live = file_part();
  const Part deleted = live.as_deleted(kVersion + 1);
  auto reset = [&] {
    for (const std::string& p : paths()) db_del(env, DB_FILES, p, std::nullopt);
    put("/old.txt", live, deleted);
    pending_count = 0;
  };

  // A candidate of the same id with the same time and size.
  reset();
  put("/new.txt", live, live);
  EXPECT_EQ(pass_item("/old.txt", false).remote_renames, 1u);

  // A new local item waiting for upload whose stream carries the id.
  reset();
  Part fresh = live.with_version(0).with_ots(0);
  fresh.id = "";
  put("/moved.txt", fresh, fresh.with_ots(kOts));
  ASSERT_TRUE(zvtest::write_file(local("/moved.txt"), "12345"));
  ASSERT_EQ(FS_set_attr(local("/moved.txt").c_str(), 0, 5, 0, kOts, kOts, kVersion, "st27|501|f1", "", "test", "",
                        account->login.c_str(), account->host.c_str(), 0),
            0);
  EXPECT_EQ(pass_item("/old.txt", false).remote_renames, 1u);
  // The same stream without the time: no candidate.
  reset();
  put("/moved.txt", fresh, fresh.with_ots(kOts + 60000));
  EXPECT_EQ(pass_item("/old.txt", false).remote_renames, 0u);

  // No candidate, deleted a moment ago: postponed.
  reset();
  const sync_pass_counts waiting = pass_item("/old.txt", true);
  EXPECT_EQ(waiting.remote_deletes + waiting.remote_renames, 0u);
  EXPECT_EQ(pending_count.load(), 1u);

  // No candidate, deleted long ago: a remote delete (counted here).
  reset();
  set_record_ts("/old.txt", true, now_ms() - SYNC_DELETE_SETTLE_MS - 1000);
  EXPECT_EQ(pass_item("/old.txt", false).remote_deletes, 1u);

  // The file is back: undeleted instead.
  reset();
  set_record_ts("/old.txt", true, now_ms() - SYNC_DELETE_SETTLE_MS - 1000);
  ASSERT_TRUE(zvtest::write_file(local("/old.txt"), "12345"));
  EXPECT_EQ(pass_item("/old.txt", false).remote_deletes, 0u);
  EXPECT_EQ(get("/old.txt").local().is_deleted, 0);
}

TEST_F(SyncItemTest, WalkDropsIncompleteRecordsAndCountsLiveFiles) {
  put("/half.txt", file_part(), std::nullopt);
  put("/whole.txt", file_part(11), file_part(11));
  Part dir = file_part(0).as_dir();
  dir.id = "d";
  put("/dir", dir, dir);
  set_sync_pass_counter(0);
  const sync_pass_counts before = sync_last_counts();
  db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [this](db_env* e, int kind, uint64_t i, std::string_view p, std::string_view v) {
        return sync_iterator(e, kind, i, p, v, account.get());
      },
      nullptr);
  EXPECT_FALSE(get("/half.txt").found);
  EXPECT_TRUE(get("/whole.txt").found);
  EXPECT_EQ(sync_last_counts().files_total - before.files_total, 1u);
  EXPECT_EQ(sync_last_counts().bytes_total - before.bytes_total, 11u);
}

TEST(SyncSleep, Formula) {
  const struct {
    bool counting;
    size_t postponed;
    int32_t errors;
    uint64_t pending;
    uint32_t rnd;
    uint64_t expect;
    int32_t errors_after;
  } cases[] = {
      {true, 0, 0, 0, 77, 100, 0},
      {true, 0, 0, 2, 77, 400, 0},
      {false, 0, 0, 0, 77, 1000, 0},
      {false, 0, 0, 1, 77, 1300, 0},
      {false, 0, 3, 0, 0, 5000 + 3 * 1, 3},
      {false, 0, 3, 0, 2000, 5000 + 3 * 2001, 3},
      {false, 0, 3, 1, 5999, 20001, 3},  // capped
      {false, 0, 100000, 0, 5999, 20001, 100000},
      {false, 2, 3, 0, 5999, 1000, 0},  // postponed operations clear the errors
      {true, 2, 3, 1, 5999, 400, 0},
  };
  for (const auto& c : cases) {
    int32_t errors = c.errors;
    EXPECT_EQ(sync_sleep_ms(c.counting, c.postponed, &errors, c.pending, c.rnd), c.expect)
        << c.counting << " " << c.postponed << " " << c.errors << " " << c.pending << " " << c.rnd;
    EXPECT_EQ(errors, c.errors_after);
  }
}

// Without a snapshot the task waits without limit; shutdown ends the wait
// (waits at full length here, so only shutdown can end them).
TEST(SyncTaskStart, WaitsEndOnShutdown) {
  zvtest::TempHome home;
  zv::reset_stop_for_tests();
  set_shutting_down(0);
  set_sync_endpoint_base(0);
  auto account = account_new("p.example", "bob", "pw");
  account->sync_dir = home.path("sync");
  auto done = std::async(std::launch::async, [&] { return SyncTask(account.get()); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "still waiting";
  set_shutting_down(1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  set_shutting_down(0);
  zv::reset_stop_for_tests();
  set_sync_endpoint_base(-1);
  db_env_close();
}

}  // namespace
