/*
 * Checks the calls that mark rows of the files database as renamed, deleted, restored or synced
 * after a transfer. A row has a remote and a local part, and most tests store both, make one call
 * and compare the parts, often as raw blobs, to show what changed and what was left alone. For
 * renames and deletes the mark_local calls write the remote part and the mark_snapshot calls the
 * local part, so a change on one side is noted against the other. Failures come back through err
 * or the result, and the drive tests add the cached files and the notices.
 */
#include "file_info_upd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fs_event2_db.h"
#include "platform/clock.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;
using zvtest::Row;

using zvtest::contains;

std::vector<std::string> actions(const char* src = nullptr) { return zvtest::local_actions(src); }

struct MarksTest : zvtest::FilesDbTest {
  // The whole stored state of each path, to show what a call left alone.
  std::map<std::string, std::string> snapshot_rows() {
    std::map<std::string, std::string> rows;
    db_for_each(
        env, DB_FILES, std::nullopt, 0,
        [&](db_env*, int, uint64_t, std::string_view path, std::string_view state) {
          // The views do not own their text, so both are copied to outlive the callback.
          rows[std::string(path)] = std::string(state);
          return 0;
        },
        nullptr);
    return rows;
  }
};

// --- renames -------------------------------------------------------------

TEST_F(MarksTest, RenameNeedsTheTargetRowAndMarksOnlyTheChosenSide) {
  // The source and the target differ in id, version and modified_by, so each value found in the
  // mark can be traced to one of them.
  const Part a = Part().with_id("ida");
  Part b = Part().with_id("idb").with_version(7000);
  b.modified_by = 42;
  struct Case {
    const char* what;
    // 0 marks the remote part, 1 the local part.
    int side;
    bool target;
    Part remote;
  } cases[] = {
      {"no target", 0, false, a},
      {"side 0", 0, true, a},
      {"side 1", 1, true, a},
      {"already renamed", 0, true, [&] { Part p = a; p.renamed = true; p.renamed_to = "/c"; return p; }()},
      {"deleted", 0, true, a.as_deleted(6000)},
      {"no id", 0, true, a.with_id("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A /b left over from an earlier case would give the "no target" case its target.
    db_delete_all(env);
    put("/a", c.remote, a);
    if (c.target) put_synced("/b", b);
    const Row before = get("/a");
    // Not 0, so the check below shows that the call itself cleared it.
    int err = -1;
    EXPECT_EQ(mark_db_item_as_renamed(env, "/a", "/a", "/b", c.side, &err), 0);
    EXPECT_EQ(err, 0);
    const Row after = get("/a");
    // Only the cases whose text begins with "side" expect a mark, so a new case that should mark
    // needs that beginning as well as a target.
    const bool marks = c.target && std::string(c.what).rfind("side", 0) == 0;
    if (!marks) {
      EXPECT_EQ(*after.parts.remote_blob, *before.parts.remote_blob);
      EXPECT_EQ(*after.parts.local_blob, *before.parts.local_blob);
      continue;
    }
    const file_info& marked = c.side == 0 ? after.remote() : after.local();
    const file_info& kept = c.side == 0 ? after.local() : after.remote();
    const item_strings& marked_s = c.side == 0 ? after.remote_s : after.local_s;
    EXPECT_EQ(marked.is_renamed, 1);
    EXPECT_EQ(marked_s.renamed_to, "/b");
    // The mark takes its time and user from the target row: 7000 is the version of /b and 42 its
    // modified_by.
    EXPECT_EQ(marked.renamed_ts, 7000u);
    EXPECT_EQ(marked.renamed_by, 42u);
    // The flag must match the half the part is stored in, 0 for remote and 1 for local, whichever
    // of the two was rewritten.
    EXPECT_EQ(marked.is_local_part, static_cast<uint32_t>(c.side));
    EXPECT_EQ(marked.version, a.version);
    EXPECT_EQ(kept.is_renamed, 0);
    EXPECT_EQ(kept.is_local_part, static_cast<uint32_t>(1 - c.side));
    EXPECT_EQ(get("/b").remote().version, 7000u) << "an existing target is left alone";
  }
}

TEST_F(MarksTest, FolderRenameMovesTrueChildrenOnly) {
  put_synced("/a_b", Part().with_id("dir").as_dir());
  put_synced("/a_b/x", Part().with_id("x"));
  put_synced("/a_b/sub", Part().with_id("sub").as_dir());
  put_synced("/a_b/sub/y", Part().with_id("y"));
  // Rows a LIKE pattern "/a_b/%" would also take.
  put_synced("/axb/z", Part().with_id("z"));
  put_synced("/A_B/w", Part().with_id("w"));
  put_synced("/a_bc/v", Part().with_id("v"));
  // The folder's own target must exist before the call, since a rename without a target row marks
  // nothing. It has the same id, as the new name of the same folder.
  put_synced("/n", Part().with_id("dir").as_dir().with_version(9000));
  const auto before = snapshot_rows();

  int err = -1;
  // The result 1 only says that the item is a folder. The caller has to make the second call for
  // the children itself.
  EXPECT_EQ(mark_local_db_item_as_renamed(env, "/a_b", "/a_b", "/n", &err), 1) << "a folder asks for its children";
  EXPECT_EQ(err, 0);
  // Three rows: x, sub and sub/y, so deeper levels are covered by the one call.
  EXPECT_EQ(mark_local_db_children_as_renamed(env, "/a_b", "/n", &err), 3u);
  EXPECT_EQ(err, 0);

  for (const char* child : {"/a_b/x", "/a_b/sub", "/a_b/sub/y"}) {
    // Skips the four characters of "/a_b": "/a_b/sub/y" leaves "/sub/y" and becomes "/n/sub/y".
    const std::string moved = std::string("/n") + (child + 4);
    const Row old_row = get(child);
    EXPECT_EQ(old_row.remote().is_renamed, 1) << child;
    EXPECT_EQ(old_row.remote_s.renamed_to, moved) << child;
    const Row added = get(moved);
    // Unlike the folder itself, the children had no target rows; the call adds them, live and with
    // the ids of the old rows.
    ASSERT_TRUE(added.found) << moved;
    EXPECT_EQ(added.remote().is_renamed, 0);
    EXPECT_EQ(added.local().is_local_part, 1u);
    EXPECT_EQ(added.remote_s.id, old_row.remote_s.id);
    // The id is linked to both names, since the old row is kept and only marked.
    EXPECT_EQ(names(old_row.remote_s.id), (std::vector<std::string>{child, moved}));
  }
  const auto after = snapshot_rows();
  for (const char* untouched : {"/axb/z", "/A_B/w", "/a_bc/v", "/n"}) EXPECT_EQ(after.at(untouched), before.at(untouched)) << untouched;
}

TEST_F(MarksTest, FolderDeleteMarksTrueChildrenOnly) {
  put_synced("/a_b", Part().with_id("dir").as_dir());
  put_synced("/a_b/x", Part().with_id("x"));
  put_synced("/axb/z", Part().with_id("z"));
  put_synced("/A_B/w", Part().with_id("w"));
  const auto before = snapshot_rows();
  int err = -1;
  // One call handles the folder and its children here, while a folder rename takes two.
  EXPECT_EQ(mark_local_db_item_and_children_as_deleted(env, "/a_b", 9000, 7, &err, "dir"), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(get("/a_b").remote().is_deleted, 1);
  EXPECT_EQ(get("/a_b/x").remote().is_deleted, 1);
  EXPECT_EQ(get("/a_b/x").remote().deleted_by, 7u);
  const auto after = snapshot_rows();
  EXPECT_EQ(after.at("/axb/z"), before.at("/axb/z"));
  EXPECT_EQ(after.at("/A_B/w"), before.at("/A_B/w"));
  // Counts rows, not calls: the folder and its one child.
  EXPECT_EQ(account->item_deletes.load(), 2u);
}

TEST_F(MarksTest, RenameOntoAFormerlyDeletedTargetReplacesIt) {
  put_synced("/a", Part().with_id("ida").with_etag("ea"));
  // A live target is left alone by a rename, but here the remote part of /b is deleted, so the row
  // is free to be taken over with the id of /a.
  put("/b", Part().with_id("idb").as_deleted(6000), Part().with_id("idb"));
  int err = 0;
  mark_local_db_item_as_renamed(env, "/a", "/a", "/b", &err);
  const Row b = get("/b");
  EXPECT_EQ(b.remote().is_deleted, 0) << "the target now holds the renamed item";
  EXPECT_EQ(b.remote_s.id, "ida");
  EXPECT_EQ(get("/a").remote_s.renamed_to, "/b");
}

// --- deletes -------------------------------------------------------------

TEST_F(MarksTest, DeleteDecisions) {
  // Version 5000 is what the requested dv is held against: 4000 is older and skipped, 6000 marks
  // the row. Once it is deleted at 6000, another 6000 is skipped unless the monitor asks, and 7000
  // marks it anew.
  const Part p = Part().with_id("id1").with_version(5000);
  struct Case {
    const char* what;
    Part remote;
    uint64_t dv;
    int monitor;
    // The id the caller means to delete. Null gives no id to compare, and the row can still be
    // marked.
    const char* requested;
    bool marks;
    const char* line;
  } cases[] = {
      {"older request", p, 4000, 0, "id1", false, "is newer than requested to delete 4000, SKIP"},
      {"other id", p, 6000, 0, "id2", false, "Delete ID mismatch: ri=[id2], ci=[id1]"},
      {"first delete", p, 6000, 0, "id1", true, "Marking remote FILE (/f) as DELETED (dv=6000, cv=5000) [id1] mon=0"},
      {"same delete again", p.as_deleted(6000), 6000, 0, "id1", false, "Already marked (/f) as DELETED"},
      {"again by the monitor", p.as_deleted(6000), 6000, 1, nullptr, true, "mon=1"},
      {"newer delete", p.as_deleted(6000), 7000, 0, nullptr, true, "(dv=7000, cv=5000)"},
      {"renamed", [&] { Part r = p; r.renamed = true; return r; }(), 6000, 0, nullptr, false, "- it was renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_delete_all(env);
    clear_ev_db();
    // The event database starts empty for each case, so the count of D rows at the end belongs to
    // this case alone.
    ASSERT_EQ(open_ev_db1(*account), 0);
    put("/f", c.remote, p);
    const std::string state_before = *get("/f").parts.remote_blob;
    int err = -1;
    // Starts at 1, the answer for a folder, so the 0 expected for a file must come from the call.
    int result = 1;
    const std::string out = zvtest::captured_stdout(
        [&] { result = mark_db_item_as_deleted(env, "/f", c.dv, 3, 0, &err, c.monitor, c.requested); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(contains(out, c.line)) << out;
    const Row after = get("/f");
    if (c.marks) {
      EXPECT_EQ(after.remote().is_deleted, 1);
      EXPECT_EQ(after.remote().deleted_ts, c.dv);
      EXPECT_EQ(after.remote().deleted_by, 3u);
    } else {
      // Comparing the blob shows that a skipped delete does not even refresh the record's own
      // time.
      EXPECT_EQ(*after.parts.remote_blob, state_before);
    }
    // Only a request older than the stored version leaves an echo row.
    EXPECT_EQ(actions("D").size(), std::string(c.what) == "older request" ? 1u : 0u);
  }
}

TEST_F(MarksTest, DeleteOfBothSidesDropsTheLinksAndMarksTheTime) {
  put("/f", Part().with_id("id1"), Part().with_id("id1").as_deleted(100));
  int err = 0;
  mark_local_db_item_as_deleted(env, "/f", 6000, 1, &err, nullptr);
  EXPECT_EQ(get("/f").remote().original_ts, 1000u) << "both sides gone: the time becomes the marker";
  // Neither side holds the item any longer, so its id must not lead to this path.
  EXPECT_TRUE(names("id1").empty());

  // A portal delete carried out locally keeps the newer remote version.
  put("/g", Part().with_id("id2").with_version(8000), Part().with_id("id2"));
  mark_snapshot_db_item_as_deleted(env, "/g", 6000, 1, &err, 0, nullptr);
  // The larger of the two versions is stored: 8000 from the remote part beats the requested 6000.
  EXPECT_EQ(get("/g").local().deleted_ts, 8000u);
  // The remote part is still live, so the link stays, unlike for /f.
  EXPECT_EQ(names("id2"), std::vector<std::string>{"/g"});
}

// A portal delete marked in the same millisecond as the local record it
// meets (a folder rename above just moved the row) still reads as the
// newer of the two, or the down-sync would keep the file as restored.
TEST_F(MarksTest, ADeleteMarkIsNewerThanTheOtherSidesRecord) {
  put("/f", Part().with_id("id1"), Part().with_id("id1"));
  // A minute ahead, so the clock cannot have reached it when the mark is made. A mark that simply
  // took the current time would be the older of the two and fail below.
  const uint64_t later = zv::wall_ms() + 60000;
  set_record_ts("/f", true, later);
  int err = 0;
  mark_db_item_as_deleted(env, "/f", 6000, 1, 0, &err, 0, nullptr);
  EXPECT_EQ(get("/f").remote().is_deleted, 1);
  EXPECT_GT(get("/f").remote().record_ts, later);
}

// --- restores and transfer marks -------------------------------------------

TEST_F(MarksTest, RestoresClearTheDeleteAndSetTheMarker) {
  put("/f", Part().with_id("id1"), Part().with_id("id1").as_deleted(6000));
  int err = -1;
  EXPECT_EQ(mark_local_db_item_as_restored(env, "/f", 123456, 77, &err), 0);
  EXPECT_EQ(err, 0);
  Row r = get("/f");
  // 1000 is a marker, not a file time: the snapshot code answers it with a reconnected version.
  EXPECT_EQ(r.remote().original_ts, 1000u);
  EXPECT_EQ(r.local().is_deleted, 0);
  EXPECT_EQ(r.local().deleted_ts, 0u);
  // The time and size are those handed to the call, as the restored file may differ from the one
  // that was deleted.
  EXPECT_EQ(r.local().original_ts, 123456u);
  EXPECT_EQ(r.local().size, 77u);

  put("/d", Part().with_id("id2").as_dir().as_deleted(6000), Part().with_id("id2").as_dir());
  // Here the remote part loses its delete mark, the other way round from the local restore above.
  // The result 1 again stands for a folder.
  EXPECT_EQ(mark_snapshot_db_item_as_restored(env, "/d", &err), 1);
  EXPECT_EQ(get("/d").remote().is_deleted, 0);

  put("/half", Part(), std::nullopt);
  EXPECT_EQ(mark_local_db_item_as_restored(env, "/half", 1, 1, &err), 0) << "both parts are needed";
}

TEST_F(MarksTest, TransferMarks) {
  // The two parts differ in id, version, time and size, so it shows which one a value was copied
  // from.
  Part remote = Part().with_id("rid").with_version(0).with_perms("R");
  remote.cmd_params = "id=rid";
  Part local = Part().with_id("lid").with_version(3).with_ots(9999);
  local.size = 55;
  put("/f", remote, local);

  // After an upload the local part is the source: its id, time and size go to the remote part, and
  // the etag argument lands in the permission text.
  EXPECT_EQ(mark_db_item_as_synced(env, "/f", MARK_AFTER_UPLOAD, "ETAG"), 0);
  Row r = get("/f");
  EXPECT_EQ(r.remote().version, 1000u) << "a part never seen on the portal gets version 1000";
  EXPECT_EQ(r.remote().original_ts, 9999u);
  EXPECT_EQ(r.remote().size, 55u);
  EXPECT_EQ(fi_permissions(r.remote()), "ETAG");
  EXPECT_EQ(r.remote_s.id, "lid");
  EXPECT_EQ(r.remote_s.cmd_params, "id=rid") << "the local part has none";
  EXPECT_EQ(r.local().version, 3u) << "the local part is kept";

  // After a download the copy runs the other way. With a null etag the local part ends up with the
  // text the upload mark had put into the remote part.
  EXPECT_EQ(mark_db_item_as_synced(env, "/f", MARK_AFTER_DOWNLOAD, nullptr), 0);
  r = get("/f");
  EXPECT_EQ(r.local().version, 1000u);
  EXPECT_EQ(r.local().is_local_part, 1u);
  EXPECT_EQ(fi_permissions(r.local()), "ETAG");
  EXPECT_EQ(r.local_s.cmd_params, "id=rid");

  // The result tells the reasons apart: 2 for no row, 3 for a row that lacks one of its parts.
  EXPECT_EQ(mark_db_item_as_synced(env, "/missing", MARK_AFTER_UPLOAD, nullptr), 2);
  put("/half", Part(), std::nullopt);
  EXPECT_EQ(mark_db_item_as_synced(env, "/half", MARK_AFTER_UPLOAD, nullptr), 3);
}

// The pull stores a newer version while the down-sync places the one it
// read: the mark names the placed version, so the newer one is still to
// come; a row that did not move on is marked from itself.
TEST_F(MarksTest, ADownloadMarkNamesThePlacedVersion) {
  // Size and cmd_params change together with the version, so a mark mixed from two versions would
  // show.
  Part placed = Part().with_id("rid").with_version(5000);
  placed.size = 13;
  placed.cmd_params = "id=rid&version=5000";
  Part newer = placed.with_version(6000);
  newer.size = 22;
  newer.cmd_params = "id=rid&version=6000";
  const Part before = placed.with_version(4000);
  put("/f", placed, before);
  // Read between the two puts, this is the 5000 record the down-sync worked from, while the row
  // has already moved on to 6000.
  const Row read = get("/f");
  put("/f", newer, before);

  // The parts passed in take the place of the row's current remote part as the source. Without
  // them the local part would claim 6000 although the file on disk is 5000.
  EXPECT_EQ(mark_db_item_as_synced(env, "/f", MARK_AFTER_DOWNLOAD, nullptr, &read.remote(), &read.remote_s), 0);
  Row r = get("/f");
  EXPECT_EQ(r.local().version, 5000u);
  EXPECT_EQ(r.local().size, 13u);
  EXPECT_EQ(r.local_s.cmd_params, "id=rid&version=5000");
  EXPECT_EQ(r.remote().version, 6000u) << "the portal's record is kept";

  const Row now = get("/f");
  EXPECT_EQ(mark_db_item_as_synced(env, "/f", MARK_AFTER_DOWNLOAD, nullptr, &now.remote(), &now.remote_s), 0);
  EXPECT_EQ(get("/f").local().version, 6000u);
}

TEST_F(MarksTest, AFailedRowWriteIsReported) {
  put_synced("/f", Part().with_id("id1"));
  put_synced("/b", Part().with_id("idb"));
  // Refused only after both rows are stored, as the setup writes them too.
  refuse_writes("/f");
  const std::string before = *get("/f").parts.remote_blob;
  int err = 0;
  // The result is 0, as for any file, so err is the one sign that the write failed.
  EXPECT_EQ(mark_local_db_item_as_deleted(env, "/f", 9000, 1, &err, nullptr), 0);
  EXPECT_EQ(err, SQLITE_CONSTRAINT);
  EXPECT_EQ(account->item_deletes.load(), 0u) << "nothing was marked";
  err = 0;
  EXPECT_EQ(mark_local_db_item_as_renamed(env, "/f", "/f", "/b", &err), 0);
  EXPECT_EQ(err, SQLITE_CONSTRAINT);
  // This call has no err argument and reports the failure through its result.
  EXPECT_NE(mark_db_item_as_synced(env, "/f", MARK_AFTER_UPLOAD, nullptr), 0);
  EXPECT_EQ(*get("/f").parts.remote_blob, before);
}

// Two threads update different parts of one row; neither update may be lost.
TEST_F(MarksTest, ConcurrentUpdatesOfOneRowAreNotLost) {
  for (int round = 0; round < 100; ++round) {
    // A new path and id each round, so the marks of one round cannot satisfy the checks of the
    // next.
    const std::string path = "/f" + std::to_string(round);
    put_synced(path, Part().with_id("id" + std::to_string(round)));
    std::atomic<int> ready{0};
    auto start = [&] {
      // Each thread counts itself in and spins until both have arrived, so that the two updates
      // start as close together as possible.
      ++ready;
      while (ready.load() < 2) {
      }
    };
    std::thread downloader([&] {
      start();
      // Rewrites the local part while the other thread marks the remote one. If the row were read
      // and written back without a common lock, the later write would restore the older half.
      mark_db_item_as_synced(env, path, MARK_AFTER_DOWNLOAD, "A");
    });
    std::thread deleter([&] {
      start();
      int err = 0;
      mark_local_db_item_as_deleted(env, path, 9000, 1, &err, nullptr);
    });
    // Both threads are joined before the checks, since an ASSERT leaves the test at once and a
    // thread that was not joined would end the program.
    downloader.join();
    deleter.join();
    const Row r = get(path);
    ASSERT_EQ(r.remote().is_deleted, 1) << "round " << round;
    // The etag must be there whichever thread came first; other fields of the local part may
    // depend on the order and are not checked.
    ASSERT_EQ(fi_permissions(r.local()), "A") << "round " << round;
  }
}

// --- the drive's side ------------------------------------------------------

struct DriveMarksTest : MarksTest {
  std::optional<zvtest::DriveMode> drive;
  std::string cache;

  void SetUp() override {
    MarksTest::SetUp();
    drive.emplace(*account, home);
    // Copied for short use in the tests; it is the folder where the drive keeps its local copies.
    cache = drive->cache;
  }
  void TearDown() override {
    drive.reset();
    MarksTest::TearDown();
  }
  std::vector<zvtest::Notice> notices() { return drive->notices(); }
};

TEST_F(DriveMarksTest, PortalRenameMovesTheCachedCopyAndTellsTheApp) {
  ASSERT_TRUE(zvtest::write_file(cache + "/a \"q\".txt", "data"));
  Part a = Part().with_id("ida").with_etag("e1");
  a.size = 4;
  Part b = a;
  // Only the target row has modified_by 5, so the 5 in the notice shows where that field is read
  // from.
  b.modified_by = 5;
  put_synced("/a \"q\".txt", a);
  put_synced("/dir/b.txt", b);
  int err = 0;
  mark_snapshot_db_item_as_renamed(env, "/a \"q\".txt", "/a \"q\".txt", "/dir/b.txt", &err);
  // The test never makes /dir in the cache, so the move has to create the parent folder.
  EXPECT_EQ(zvtest::read_file_text(cache + "/dir/b.txt"), "data");
  EXPECT_EQ(actions("R"), std::vector<std::string>{"R /dir/b.txt"});
  const auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "disk_file_rename");
  // In the plain part of the payload the quotes of the old name become backticks, as real ones
  // would end the quoted text early. The JSON behind it escapes them and keeps the true name.
  const std::string head = "N 0 \"/dir/b.txt\" \"/a `q`.txt\" ";
  ASSERT_EQ(got[0].payload.rfind(head, 0), 0u) << got[0].payload;
  const auto json = nlohmann::json::parse(got[0].payload.substr(head.size()));
  EXPECT_EQ(json["old_path"], "/a \"q\".txt");
  EXPECT_EQ(json["old_name"], "a \"q\".txt");
  EXPECT_EQ(json["name"], "b.txt");
  EXPECT_EQ(json["modifiedBy"], "5");
  EXPECT_EQ(json["size"], 4);
}

TEST_F(DriveMarksTest, NoNoticesFromOtherThreads) {
  put_synced("/a", Part().with_id("ida"));
  put_synced("/b", Part().with_id("ida"));
  std::thread other([&] {
    int err = 0;
    mark_snapshot_db_item_as_renamed(env, "/a", "/a", "/b", &err);
  });
  other.join();
  // The row is marked all the same; only the notice and the action row are left out on a foreign
  // thread.
  EXPECT_EQ(get("/a").local().is_renamed, 1);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(actions().empty());
}

}  // namespace
