/*
 * Feeds hand-built snapshot items to update_snapshot_db_item and checks what becomes of the row,
 * the id links, the log text and the counters in env. A test first stores rows with put or
 * put_synced, then item() builds the incoming item and write() hands it over, returning the result
 * code and, if asked, the printed text. The outcome depends on the pair of stored parts and item,
 * so the rows must be in place before the write. The drive tests run the same helpers with drive
 * mode switched on and read the notices and the cache folder as well.
 */
#include "file_info_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "file_info_upd.h"
#include "fs_event2_db.h"
#include "path_rules.h"
#include "support/files_db.h"

namespace {

using zvtest::contains;
using zvtest::Part;
using zvtest::Row;

struct SnapshotTest : zvtest::FilesDbTest {
  // An item at the path as a Snapshot page reports it.
  snapshot_item item(const std::string& path, const std::string& id, uint64_t version) {
    snapshot_item it;
    it.path = path;
    it.id = id;
    it.version = version;
    // Time 4500 and size 20 are fixed so that a test can recognise values that came from the item:
    // the restore test finds 4500 in the row, and the drive test finds 20 in the notice.
    it.originalTimestamp = 4500;
    it.size = 20;
    it.context = env;
    return it;
  }
  // Starts from -1, so a call that never ran cannot pass for the 0 of a success. The text replaces
  // what log held, so a second write with the same string shows its own lines only.
  int write(const snapshot_item& it, std::string* log = nullptr) {
    int rc = -1;
    const std::string out = zvtest::captured_stdout([&] { rc = update_snapshot_db_item(it); });
    if (log) *log = out;
    return rc;
  }
};

// What a stored row and an item make of the row.
TEST_F(SnapshotTest, StoredRecordAndItemGiveTheOutcome) {
  // The base for the table: it shares id1 and version 5000 with the default item, so an unchanged
  // item meets a version that is already known. The with_ and as_ helpers return changed copies
  // and leave this one as it is.
  const Part stored = Part().with_id("id1").with_version(5000);
  // Kept means the blob is the same byte for byte, zeroed means version, time and size are 0 while
  // the id stays, and item means the values were taken from the incoming item.
  enum class Local { kept, zeroed, item };  // the local part afterwards
  struct Case {
    const char* what;
    std::optional<Part> remote, local;  // no remote and no local: no row
    // Changes the default item before it is written; null leaves it at version 5000 with no other
    // fields set.
    std::function<void(snapshot_item&)> change;
    const char* line;
    // False asks for an untouched remote blob and ends the case there, so local_after and
    // permission are not looked at for such a case.
    bool written;
    Local local_after;
    const char* permission;  // of the remote part afterwards
  } cases[] = {
      {"new name", std::nullopt, std::nullopt, nullptr, "NEW NAME: /f [id1] by=0", true, Local::zeroed, ""},
      {"known version", stored, stored, nullptr, "KNOWN VERSION: 5000 <= 5000 (/f)", false, Local::kept, ""},
      {"new revision of a known version", stored, stored, [](snapshot_item& it) { it.revision = 2; },
       "NEW REVISION of KNOWN VERSION", true, Local::kept, ""},
      {"new version", stored, stored, [](snapshot_item& it) { it.version = 6000; },
       "NEW VERSION: 5000 -> 6000 (/f)", true, Local::kept, ""},
      {"new version of a not-found item", stored, stored.with_perms("NF"),
       [](snapshot_item& it) { it.version = 6000; }, "New version of 'not_found' item (/f), restoring permissions",
       true, Local::zeroed, "W"},
      {"portal says not found", stored, stored, [](snapshot_item& it) {
         // The item itself says NF, yet the remote part must end up with W: the permission is put
         // back, not copied from the item. The local part is zeroed along with it.
         it.version = 6000;
         it.permission = "NF";
       },
       "restoring permissions", true, Local::zeroed, "W"},
      {"restored on the portal", stored.as_deleted(5500), stored, [](snapshot_item& it) { it.version = 6000; },
       "REMOTE RESTORED NEW VERSION: 5000 -> 6000", true, Local::zeroed, ""},
      {"reconnected after a restore mark", stored.with_ots(1000), stored, nullptr,
       "RECONNECTED VERSION: 5000 <= 5000, D: 0:0->0:0 (/f)", true, Local::zeroed, ""},
      {"reconnected while deleted", stored.as_deleted(5000), stored, nullptr, "RECONNECTED VERSION", true,
       Local::zeroed, ""},
      // A page listed before the delete this side made, stored after it.
      {"listed before the delete", stored.as_deleted(5500), stored, nullptr,
       "STALE VERSION: 5000 below the delete 5500, kept deleted (/f)", false, Local::kept, ""},
      {"id changed", stored.with_id("old"), stored.with_id("old"), nullptr, "ID CHANGED [old] -> [id1] (/f)", true,
       Local::zeroed, ""},
      {"own upload of a new version", stored, stored, [](snapshot_item& it) {
         // An upload reply describes the file this side already has, so the local part takes the
         // item's version, time and size. With the default origin the same 5000 to 6000 step
         // leaves the local part alone.
         it.version = 6000;
         it.origin = ITEM_ORIGIN_UPLOAD;
       },
       "NEW VERSION", true, Local::item, ""},
      {"remote part without a local part", stored, std::nullopt, [](snapshot_item& it) { it.version = 6000; },
       "NEW VERSION", true, Local::zeroed, ""},
      {"name and path disagree", stored, stored, [](snapshot_item& it) {
         // Version 6000 is above the stored 5000 and would normally be written. With this tag the
         // item is skipped instead, and the call still returns 0.
         it.version = 6000;
         it.tag = "BUG_94730_3";
       },
       "BUG#94730 workaround (skip incorrect name in snapshot [id=id1])", false, Local::kept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share /f and id1, so a row or link left by the one before would turn a new name
    // into a known version.
    db_delete_all(env);
    if (c.remote || c.local) put("/f", c.remote, c.local);
    // Without a stored row there are no blobs to compare with later, so the new name case has to
    // be one that is written and zeroed.
    const Row before = get("/f");
    snapshot_item it = item("/f", "id1", 5000);
    if (c.change) c.change(it);
    std::string log;
    // Skipped items return 0 too: a known or stale version is a normal outcome and must not fail
    // the page.
    EXPECT_EQ(write(it, &log), 0);
    EXPECT_TRUE(contains(log, c.line)) << log;
    const Row after = get("/f");
    ASSERT_TRUE(after.found);
    if (!c.written) {
      // Comparing the raw blob catches a change in any field, including ones this test does not
      // name.
      EXPECT_EQ(*after.parts.remote_blob, *before.parts.remote_blob);
      continue;
    }
    EXPECT_EQ(after.remote().version, it.version);
    EXPECT_EQ(after.remote_s.id, "id1");
    EXPECT_EQ(fi_permissions(after.remote()), c.permission);
    // Covers the rows that were marked deleted before: an item accepted over a delete must clear
    // the mark, as with 6000 over a delete at 5500.
    EXPECT_EQ(after.remote().is_deleted, 0);
    // The link list must hold exactly this path, so both a missing link and a second one fail
    // here.
    EXPECT_EQ(names("id1"), std::vector<std::string>{"/f"});
    switch (c.local_after) {
      case Local::kept:
        EXPECT_EQ(*after.parts.local_blob, *before.parts.local_blob);
        break;
      case Local::zeroed:
        EXPECT_EQ(after.local().version, 0u);
        EXPECT_EQ(after.local().original_ts, 0u);
        EXPECT_EQ(after.local().size, 0u);
        // The flag has to survive the reset, since it tells the two halves of a row apart.
        EXPECT_EQ(after.local().is_local_part, 1u);
        EXPECT_EQ(after.local_s.id, "id1");
        EXPECT_TRUE(after.local_s.cmd_params.empty()) << "a reset local part keeps only id and etag";
        break;
      case Local::item:
        EXPECT_EQ(after.local().version, it.version);
        EXPECT_EQ(after.local().original_ts, it.originalTimestamp);
        EXPECT_EQ(after.local().size, it.size);
        break;
    }
    // The case is picked by its text, so this string and the one in the table have to stay the
    // same.
    if (std::string(c.what) == "id changed") {
      EXPECT_TRUE(names("old").empty()) << "the old id's link is gone";
    }
  }
}

TEST_F(SnapshotTest, StoredItemsRaiseMaxVersionAndOfferServerEvents) {
  // Starts below the item's 5000, so the rise can be seen.
  env->max_version = 100;
  snapshot_item it = item("/f", "id1", 5000);
  it.cmd_params = "id=id1&storageId=&version=5000";
  EXPECT_EQ(write(it), 0);
  EXPECT_EQ(env->max_version.load(), 5000u);
  EXPECT_EQ(zvtest::server_events(), std::vector<std::string>{"P /f"});
  EXPECT_EQ(get("/f").remote_s.cmd_params, it.cmd_params);
  // Own uploads are no server events.
  it.path = "/g";
  // A second id keeps this a new name. With id1 at another path the write would instead be judged
  // as a rename or a copy.
  it.id = "id2";
  it.origin = ITEM_ORIGIN_UPLOAD;
  EXPECT_EQ(write(it), 0);
  // Still the one event of /f, so the upload of /g added none.
  EXPECT_EQ(zvtest::server_events().size(), 1u);
}

TEST_F(SnapshotTest, AnItemNotStoredFailsThePageAndKeepsMaxVersion) {
  refuse_writes("/bad");
  env->max_version = 1000;
  // The page runs in one transaction, which is what lets the rollback below take back /good
  // although its own write succeeded.
  ASSERT_EQ(db_begin_transaction(env), 0);
  EXPECT_EQ(write(item("/good", "id1", 3000)), 0);
  // Version 9000 must not reach max_version: if it did, a later request starting from there would
  // pass over the lost item.
  EXPECT_EQ(write(item("/bad", "id2", 9000)), SQLITE_CONSTRAINT);
  EXPECT_EQ(env->page_error.load(), SQLITE_CONSTRAINT);
  EXPECT_EQ(env->max_version.load(), 3000u) << "never past an item that was not stored";
  // The pull undoes the page and asks for it again.
  EXPECT_EQ(db_rollback_transaction(env), 0);
  EXPECT_FALSE(get("/good").found);

  // A deleted item whose mark cannot be written fails the same way.
  env->page_error = 0;
  // Both values are set back by hand, so the second half cannot pass on the error or the maximum
  // left by the first.
  env->max_version = 1000;
  // The row has to exist before its delete can fail, so writes are let through for the setup and
  // refused again after it.
  allow_writes();
  put_synced("/bad", Part().with_id("id2"));
  refuse_writes("/bad");
  snapshot_item gone = item("", "id2", 9000);
  // With no path the row can be found only through the link of id2, which is how deleted items are
  // given in these tests.
  gone.path.reset();
  gone.isDeleted = 1;
  EXPECT_EQ(write(gone), SQLITE_CONSTRAINT);
  EXPECT_EQ(env->max_version.load(), 1000u);
  EXPECT_EQ(get("/bad").remote().is_deleted, 0);
}

// The underscore in /d_x matches any character in a LIKE pattern, so /dxx/c would be taken by a
// plain pattern search. /copy carries the folder's id and must be marked with it, although it lies
// elsewhere.
TEST_F(SnapshotTest, DeletedFolderMarksItsNamesAndTrueChildren) {
  put_synced("/d_x", Part().with_id("D").as_dir());
  put_synced("/d_x/c", Part().with_id("C"));
  put_synced("/d_x/sub/e", Part().with_id("E"));
  put_synced("/dxx/c", Part().with_id("X"));
  put_synced("/copy", Part().with_id("D").as_dir());
  snapshot_item gone;
  gone.id = "D";
  gone.version = 9000;
  gone.deletedBy = 4;
  gone.isDeleted = 1;
  gone.context = env;
  std::string log;
  EXPECT_EQ(write(gone, &log), 0);
  for (const char* p : {"/d_x", "/d_x/c", "/d_x/sub/e", "/copy"}) {
    EXPECT_EQ(get(p).remote().is_deleted, 1) << p;
    EXPECT_EQ(get(p).remote().deleted_by, 4u) << p;
  }
  EXPECT_EQ(get("/dxx/c").remote().is_deleted, 0);
  // Four is the two names of D, /d_x and /copy, plus the two rows below /d_x.
  EXPECT_TRUE(contains(log, "Deleted items count [D]: 4")) << log;
  EXPECT_EQ(env->max_version.load(), 9000u);

  gone.id.clear();
  // Without an id there is nothing to look rows up by; the call warns and returns 0, so the page
  // goes on.
  EXPECT_EQ(write(gone, &log), 0);
  EXPECT_TRUE(contains(log, "WARNING: file is marked as deleted, but ID is unknown.\n")) << log;
}

TEST_F(SnapshotTest, OlderNamesOfTheIdAreRenamesOrCopies) {
  // Whether an upload is a rename or a copy depends on the old file still being on disk, so the
  // sync folder is a real one holding kept.txt but no gone.txt.
  account->sync_dir = home.path("sync");
  ASSERT_TRUE(zvtest::write_file(account->sync_dir + "/kept.txt", "x"));
  struct Case {
    const char* what;
    const char* old_path;
    int origin;
    bool renamed;
    const char* line;
  } cases[] = {
      {"portal rename", "/gone.txt", ITEM_ORIGIN_SNAPSHOT, true, "(/new.txt) is a rename of (/gone.txt)"},
      {"own upload, old name gone", "/gone.txt", ITEM_ORIGIN_UPLOAD, true, "NOT EXISTS"},
      {"own upload, old name still there", "/kept.txt", ITEM_ORIGIN_UPLOAD, false,
       "(/new.txt) is a copy of (/kept.txt)"},
      {"own delete reply", "/gone.txt", ITEM_ORIGIN_DELETE, false, "is a copy of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_delete_all(env);
    put_synced(c.old_path, Part().with_id("id1"));
    // Transfer replies check older names when they change the id of a name.
    if (c.origin != ITEM_ORIGIN_SNAPSHOT) put_synced("/new.txt", Part().with_id("tmp"));
    snapshot_item it = item("/new.txt", "id1", 6000);
    it.origin = c.origin;
    std::string log;
    EXPECT_EQ(write(it, &log), 0);
    EXPECT_TRUE(contains(log, c.line)) << log;
    const Row old_row = get(c.old_path);
    EXPECT_EQ(old_row.remote().is_renamed, c.renamed ? 1 : 0);
    if (c.renamed) {
      EXPECT_EQ(old_row.remote_s.renamed_to, "/new.txt");
    }
    // The expected count is per case, not a running total: the second rename also reads 1.
    EXPECT_EQ(account->renames_found.load(), c.renamed ? 1u : 0u);
  }
}

TEST_F(SnapshotTest, FolderRenameOnThePortalCarriesItsChildren) {
  put_synced("/old", Part().with_id("D").as_dir());
  put_synced("/old/a.txt", Part().with_id("A"));
  put_synced("/old/s/b.txt", Part().with_id("B"));
  put_synced("/old_x", Part().with_id("O"));
  snapshot_item it = item("/new", "D", 6000);
  // The item must say it is a folder, as the children are to be carried along. Only the two rows
  // below /old count; /old_x merely shares the letters.
  it.isDirectory = 1;
  std::string log;
  EXPECT_EQ(write(it, &log), 0);
  EXPECT_TRUE(contains(log, "2 childs marked.")) << log;
  EXPECT_EQ(get("/old/a.txt").remote_s.renamed_to, "/new/a.txt");
  // The child keeps its tail below the folder: /old/s/b.txt loses /old and gains /new.
  EXPECT_EQ(get("/old/s/b.txt").remote_s.renamed_to, "/new/s/b.txt");
  EXPECT_TRUE(get("/new/s/b.txt").found);
  EXPECT_EQ(names("B"), (std::vector<std::string>{"/new/s/b.txt", "/old/s/b.txt"}));
  EXPECT_EQ(get("/old_x").remote().is_renamed, 0);
}

TEST_F(SnapshotTest, RestoreMarkLeadsToAReconnectedVersion) {
  // The remote part is live and the local one deleted, as after a local delete that is now taken
  // back.
  put("/f", Part().with_id("id1"), Part().with_id("id1").as_deleted(5000));
  int err = 0;
  mark_local_db_item_as_restored(env, "/f", 4000, 10, &err);
  // Time 1000 is the restore mark. It lets the write below through, since version 5000 against
  // 5000 would otherwise be skipped as known.
  EXPECT_EQ(get("/f").remote().original_ts, 1000u);
  std::string log;
  EXPECT_EQ(write(item("/f", "id1", 5000), &log), 0);
  EXPECT_TRUE(contains(log, "RECONNECTED VERSION")) << log;
  EXPECT_EQ(get("/f").local().version, 0u) << "the down-sync fetches it again";
  // The item's real time has replaced the mark.
  EXPECT_EQ(get("/f").remote().original_ts, 4500u);
}

// --- drive mode ------------------------------------------------------------

struct DriveSnapshotTest : SnapshotTest {
  // Optional because DriveMode needs the account, which is ready only after the base SetUp has
  // run.
  std::optional<zvtest::DriveMode> drive;

  void SetUp() override {
    SnapshotTest::SetUp();
    drive.emplace(*account, home);
  }
  void TearDown() override {
    // Undone in reverse order: drive mode goes first, while the account and home it was given
    // still exist.
    drive.reset();
    SnapshotTest::TearDown();
  }
  std::vector<zvtest::Notice> notices() { return drive->notices(); }
};

TEST_F(DriveSnapshotTest, NewItemsAreAnnouncedOutsideAFullSnapshot) {
  // Version 0 asks for everything, 4000 below asks for changes since then; only the second kind is
  // announced.
  env->requested_version = 0;
  EXPECT_EQ(write(item("/full.txt", "id0", 5000)), 0);
  EXPECT_TRUE(notices().empty()) << "a full snapshot announces nothing";

  env->requested_version = 4000;
  snapshot_item file = item("/it's \"new\".txt", "id1", 5000);
  EXPECT_EQ(write(file), 0);
  snapshot_item dir = item("/dir", "id2", 5000);
  dir.isDirectory = 1;
  EXPECT_EQ(write(dir), 0);
  const auto got = notices();
  std::vector<std::string> names_seen;
  for (const auto& n : got) names_seen.push_back(n.name);
  // The file gives three notices, start, disk and stop, in that order, and the folder a single
  // one.
  EXPECT_EQ(names_seen,
            (std::vector<std::string>{"disk_file_start", "disk", "disk_file_stop", "disk_dir_create"}));
  const std::string& stop = got[2].payload;
  // Plain text comes before the JSON, so parsing starts at the first brace; the path in this test
  // has quotes but no brace.
  const auto json = nlohmann::json::parse(stop.substr(stop.find("{")));
  EXPECT_EQ(json["path"], "/it's \"new\".txt");
  EXPECT_EQ(json["isNew"], true);
  EXPECT_EQ(json["noTransfer"], true);
  EXPECT_EQ(json["id"], "id1");
  EXPECT_EQ(json["version"], "5000");
  EXPECT_EQ(json["size"], 20);
}

TEST_F(DriveSnapshotTest, PortalDeleteRemovesTheCachedCopy) {
  ASSERT_TRUE(zvtest::write_file(drive->cache + "/f.txt", "cached"));
  put_synced("/f.txt", Part().with_id("id1"));
  snapshot_item gone;
  gone.id = "id1";
  gone.version = 9000;
  gone.originalTimestamp = 4000;
  gone.deletedBy = 3;
  gone.isDeleted = 1;
  gone.context = env;
  EXPECT_EQ(write(gone), 0);
  EXPECT_FALSE(utf8_FileExists(home.path("cache/f.txt").c_str())) << "the cached copy is gone";
  EXPECT_EQ(zvtest::local_actions("X"), std::vector<std::string>{"X /f.txt"});
  const auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "disk_file_delete");
  const std::string head = "X 0 \"/f.txt\" ";
  // An rfind limited to position 0 tests for a prefix; the JSON is what follows it.
  ASSERT_EQ(got[0].payload.rfind(head, 0), 0u) << got[0].payload;
  const auto json = nlohmann::json::parse(got[0].payload.substr(head.size()));
  EXPECT_EQ(json["isDeleted"], true);
  // Ids and times are sent as strings, unlike the boolean isDeleted.
  EXPECT_EQ(json["deletedBy"], "3");
  EXPECT_EQ(json["originalTimestamp"], "4000");
}

}  // namespace
