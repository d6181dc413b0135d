// The up-sync's judgement of one queued row, where no portal request is
// made: the status word each rule writes, or the row left pending.
#include "sync_up.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "config.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "local_change.h"
#include "log_line.h"
#include "postponed.h"
#include "subscr.h"
#include "support/files_db.h"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t T = 1700000000000;  // the items' original time (whole seconds)
// A negative age puts the row's time ahead of now: queue subtracts it, so the row is stamped now +
// 60000 ms. However slowly a test runs, within that minute the row is still younger than the 2 s
// and 100 ms waits the cases check.
constexpr int64_t kJustNow = -60000;

// A queued row as the test states it.
struct RowSpec {
  // An empty RowSpec stands for an existing file, modified and queued 5 s ago, which is past both
  // waits. The cases set fields by name, and such initializers must follow the order of
  // declaration, so moving a field here breaks them.
  std::string path = "/f.txt";
  const char* src = "M";
  int type = EV_ItemModified;
  bool exist = true;
  // ms since it was queued; a row "just queued" gets a time ahead, so that
  // the test's own pace never ages it.
  int64_t age = 5000;
  uint64_t modtime = T;
  uint64_t version = 0;
  const char* action = "";
  bool isdir = false;
  // The old path of a move, given along with the action RENAME_FROM.
  const char* param = "";
};

// Judges single rows: queue registers one, judge runs the walk's step on that row alone, and
// outcome reads back what the step wrote. The using lines make the base members public here, so
// that the setup lambdas, which hold only a WalkTest reference, can call them.
struct WalkTest : FolderDbTest {
  using FilesDbTest::env;
  using FilesDbTest::put;
  using FilesDbTest::put_synced;
  using FolderDbTest::local;

  void SetUp() override {
    FolderDbTest::SetUp();
    fs::create_directories(account->sync_dir);
  }
  void TearDown() override {
    // The pause flag and the postponed operation are set by tests through free functions, not kept
    // in the fixture, so they are undone here lest they change the judgement in the next test.
    set_sync_paused(0);
    postponed_op_remove("/f.txt");
    CloseGidb();
    FolderDbTest::TearDown();
  }

  // A file of the folder with its time.
  void file(const std::string& rel, uint64_t mtime = T, const std::string& content = "0123456789") {
    // A failed ASSERT returns from this helper only; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(write_file(local(rel), content));
    // The time is set after the write, since writing gives the file the current time.
    ASSERT_TRUE(set_mtime_ms(local(rel), mtime));
  }
  uint64_t queue(const RowSpec& r) {
    uint64_t ev_id = 0;
    // The subtraction is done on signed values so that a negative age works: with an age of -60000
    // the row's time is now + 60000, with 5000 it is now - 5000.
    EXPECT_EQ(register_event(static_cast<uint64_t>(static_cast<int64_t>(now_ms()) - r.age), r.path.c_str(), r.type, fs_event_flags_str(r.type).c_str(), r.isdir,
                             r.exist, r.modtime, 10, "", "", r.version, &ev_id, r.action, r.param, r.src, "test"),
              0);
    return ev_id;
  }
  // Runs the walk's step on the row; its result.
  int judge(uint64_t ev_id) {
    // Stays -1 when no row has this id, so a lost row cannot pass for a result of 0.
    int result = -1;
    for_each_event(
        [&](uint64_t index, const fs_event& row, const char*) {
          // Some setups queue a helper row, such as a move of the folder above. It must stay in
          // the queue unjudged, as the rule under test looks for it there.
          if (row.ev_id != ev_id) return 0;
          // The step takes a row it may change, while the walk hands out a const one, hence the
          // copy.
          fs_event ev = row;
          result = events_iterator1(index, ev, *account);
          // The step's result is kept aside and not returned, so it does not steer this loop. The
          // filter takes finished rows as well, which lets a test judge the same row twice.
          return 0;
        },
        ev_filter::all, 0, nullptr, nullptr);
    return result;
  }
  // "pending", or "<status>/<processed>/<ior>[ <id>:<version>]".
  std::string outcome(uint64_t ev_id) {
    std::string out = "missing";
    for_each_event(
        [&](uint64_t, const fs_event& ev, const char*) {
          if (ev.ev_id != ev_id) return 0;
          // An empty processed_by marks a row nobody has finished; its other fields are then left
          // out of the text.
          if (*ev.processed_by == 0) {
            out = "pending";
          } else {
            out = std::string(ev.status) + "/" + (ev.processed ? "1" : "0") + "/" + std::to_string(ev.ior);
            // The id and version are added only when the row has an id, so an expected text
            // without them, such as "gone/0/2", also checks that no id was written.
            if (*ev.id) out += " " + std::string(ev.id) + ":" + std::to_string(ev.version);
          }
          return 0;
        },
        ev_filter::all, 0, nullptr, nullptr);
    return out;
  }
  // Takes the full local path, not the one relative to the folder. The path is the primary key, so
  // adding it twice fails; the table test deletes this file before each case.
  void ignore(const std::string& full) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(account_path("p.example", "bob", "/.zvd_ignored").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS zvblacklist (pathname TEXT PRIMARY KEY, timestamp DATETIME DEFAULT "
        "CURRENT_TIMESTAMP); INSERT INTO zvblacklist (pathname) VALUES ('" + full + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Stamps a local file with the portal's id and version, so the file can be recognized apart from
  // its name and time. The file has to be written first.
  void stream(const std::string& rel, const char* id, uint64_t version) {
    ASSERT_EQ(FS_set_attr(local(rel).c_str(), 0, 10, 0, T, T, version, id, "", "test", "", "bob", "p.example", 0), 0);
  }
};

// The starting point of the records: id1 at version 5000 with the time T, as the expected texts
// show. Each with_ or as_ call gives a changed copy, so the cases do not affect one another.
const Part kSynced = Part().with_ots(T);

TEST_F(WalkTest, StatusOfEachRule) {
  const struct {
    const char* name;
    std::function<void(WalkTest&)> setup;
    RowSpec row;
    std::string want;
  } cases[] = {
      {"in the ignore list", [](WalkTest& t) { t.file("/f.txt"); t.ignore(t.local("/f.txt")); }, {}, "blacklisted/1/0"},
      {"a removal of an item that existed: replaced", [](WalkTest& t) { t.file("/f.txt"); },
       {.type = EV_ItemRemoved}, "skip/0/0"},
      {"an item that existed is gone", nullptr, {}, "gone/0/2"},
      {"the item matches its record",
       [](WalkTest& t) { t.file("/f.txt"); t.put_synced("/f.txt", kSynced); }, {}, "synced/1/0 id1:5000"},
      // Whole seconds cannot tell these apart; the stamp kept with the
      // record and the content's hash can. (A newer revision waits, so a
      // change is told by the status without sending anything.)
      {"rewritten within the second of its record, other bytes of the same size",
       [](WalkTest& t) {
         t.file("/f.txt");
         // The first state is the portal's, the second the local one: revision 2 there against 1
         // here means a newer revision waits for download.
         t.put("/f.txt", kSynced.with_revision(2), kSynced.with_revision(1));
         // The stamp must be taken between the two writes, so that it belongs to the first
         // content. The second write keeps the 10 bytes and the time T, leaving size and time no
         // help in telling the change.
         local_stat_take(t.env, "/f.txt", t.local("/f.txt"), kSynced.version);
         t.file("/f.txt", T, "9876543210");
       },
       {}, "download_pending/1/0 id1:5000"},
      {"rewritten within the second of its record, the same bytes",
       [](WalkTest& t) {
         t.file("/f.txt");
         t.put("/f.txt", kSynced.with_revision(2), kSynced.with_revision(1));
         local_stat_take(t.env, "/f.txt", t.local("/f.txt"), kSynced.version);
         // The file is written anew but its content hash still agrees, so the row is in step even
         // though revision 2 waits.
         t.file("/f.txt", T, "0123456789");
       },
       {}, "synced/1/0 id1:5000"},
      {"larger at the same time (an image too)",
       [](WalkTest& t) {
         // 12 bytes instead of the usual 10, at the unchanged time T: the size alone gives the
         // change away.
         t.file("/f.png", T, "0123456789ab");
         t.put("/f.png", kSynced.with_revision(2), kSynced.with_revision(1));
       },
       {.path = "/f.png", .modtime = T + 1000}, "download_pending/1/0 id1:5000"},
      {"changed here while a newer revision waits for download",
       [](WalkTest& t) {
         t.file("/f.txt", T + 5000);
         t.put("/f.txt", kSynced.with_revision(2), kSynced.with_revision(1));
       },
       {}, "download_pending/1/0 id1:5000"},
      {"changed here, the portal's version never came down",
       [](WalkTest& t) { t.file("/f.txt", T + 5000); t.put("/f.txt", kSynced, std::nullopt); }, {},
       "download_pending/1/0 id1:5000"},
      {"the echo of a rename the engine made",
       [](WalkTest& t) {
         // The time is 2 s off the record's, yet the row counts as in step, because the stream
         // names the same id and version as the record.
         t.file("/f.txt", T + 2000);
         t.stream("/f.txt", "id1", 5000);
         t.put("/f.txt", kSynced.as_renamed("/g.txt", T), kSynced);
       },
       {}, "synced/1/0 id1:5000"},
      {"the portal deleted it after the change",
       [](WalkTest& t) {
         // The file's time T lies 10 s before the deletion. The row comes with version 4000, and
         // the expected text shows it finished with the record's 5000.
         t.file("/f.txt");
         t.put("/f.txt", kSynced.as_deleted(T + 10000), kSynced);
       },
       {.src = "F", .version = 4000}, "postponed_delete/1/0 id1:5000"},
      {"a scan's row waits 2 s", [](WalkTest& t) { t.file("/f.txt"); }, {.src = "F", .age = kJustNow}, "pending"},
      {"a scan's row waits while a move of a folder above is queued",
       [](WalkTest& t) {
         // The judged row is 5 s old and so past the 2 s wait; only the queued move of /d can hold
         // it back.
         t.file("/d/f.txt");
         t.queue({.path = "/d", .type = EV_ItemRenamed, .exist = false, .age = 0});
       },
       {.path = "/d/f.txt", .src = "S"}, "pending"},
      {"the old half of a move", nullptr, {.type = EV_ItemRenamed, .exist = false}, "rename_source/1/0"},
      {"a delete waits 100 ms for the other half", nullptr, {.type = EV_ItemRemoved, .exist = false, .age = kJustNow},
       "pending"},
      {"a deleted item that is back", [](WalkTest& t) { t.file("/f.txt"); },
       {.type = EV_ItemRemoved, .exist = false}, "skip_delete_existing/0/0"},
      {"a deleted item that never reached the portal", nullptr, {.type = EV_ItemRemoved, .exist = false},
       "delete_not_synced/1/0"},
      {"a deleted old name of an item the portal moved away",
       [](WalkTest& t) { t.put("/f.txt", kSynced.as_renamed("/g.txt", 6000), kSynced); },
       {.type = EV_ItemRemoved, .exist = false}, "renamed_on_portal/1/0 id1:5000"},
      {"a deleted file whose newer portal version never came here",
       [](WalkTest& t) { t.put("/f.txt", kSynced.with_version(6000), kSynced); },
       {.type = EV_ItemRemoved, .exist = false}, "portal_newer/1/0 id1:6000"},
      {"a delete that echoes the engine's own",
       [](WalkTest& t) {
         // The local side is already marked deleted while the portal's is not. The engine's own
         // action is logged 6 s ago, one second before the watcher's row that echoes it.
         t.put("/f.txt", kSynced, kSynced.as_deleted(T));
         uint64_t id = 0;
         register_action(now_ms() - 6000, "/f.txt", 0x10200, "", false, false, T, 10, "", "", &id, "", "", 1, 0, "id1",
                         "", "", 5000, "X", "test");
       },
       {.type = EV_ItemRemoved, .exist = false}, "echo/1/2 id1:0"},
      {"a deleted item goes with its deleted folder",
       [](WalkTest& t) {
         t.put_synced("/d", kSynced.as_dir().with_id("d1"));
         t.put_synced("/d/f.txt", kSynced);
         // The folder's delete must be in the queue before the file's row is judged. That row gets
         // the file's id but keeps the version 0 it was queued with.
         t.queue({.path = "/d", .type = EV_ItemRemoved, .exist = false});
       },
       {.path = "/d/f.txt", .type = EV_ItemRemoved, .exist = false}, "delete_with_folder/1/0 id1:0"},
      {"neither removed nor moved, exists", [](WalkTest& t) { t.file("/f.txt"); },
       {.type = EV_ItemCreated, .exist = false}, "unknown_exists/0/0"},
      {"neither removed nor moved, gone", nullptr, {.type = EV_ItemCreated, .exist = false},
       "unknown_not_exists/0/2"},
      {"an ignored name without a record", nullptr,
       {.path = "/desktop.ini", .type = EV_ItemCreated, .exist = false}, "system/1/0"},
      {"an action nobody knows", nullptr, {.action = "MOVE_TO"}, "pending"},
      {"a move from the down-sync's download in place", [](WalkTest& t) { t.file("/f.txt"); },
       {.type = EV_ItemRenamed, .action = "RENAME_FROM", .param = "/.f.txt.123.part"}, "synced/1/0"},
      {"a path under a postponed operation",
       [](WalkTest&) { postponed_op_add("/f.txt", "{}"); }, {}, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty databases, no ignore list, no postponed operation and an empty
    // folder. Cases without a setup rely on this: for "gone", a /f.txt left by an earlier case
    // would change the answer.
    clear_ev_db();
    ASSERT_EQ(open_ev_db1(*account), 0);
    db_delete_all(env);
    CloseGidb();
    std::filesystem::remove(account_path("p.example", "bob", "/.zvd_ignored"));
    postponed_op_remove("/f.txt");
    fs::remove_all(account->sync_dir);
    fs::create_directories(account->sync_dir);
    // The setup runs before the row is queued, so files, records and helper rows are in place when
    // the step looks at them.
    if (c.setup) c.setup(*this);
    const uint64_t ev_id = queue(c.row);
    // The result is 0 for rows left pending too: waiting does not end the walk for the rows
    // behind.
    EXPECT_EQ(judge(ev_id), 0);
    EXPECT_EQ(outcome(ev_id), c.want);
  }
}

// A folder in step is scanned: what the portal does not hold is queued for
// the walk, once.
TEST_F(WalkTest, FolderInStepQueuesWhatThePortalLacks) {
  fs::create_directories(local("/d/sub"));
  file("/d/known.txt");
  file("/d/new.txt");
  file("/d/sub/deep.txt");
  // A name that must not go up: the scan has to pass over it although the portal lacks it.
  file("/d/~$lock.docx");
  put_synced("/d", kSynced.as_dir().with_id("d1"));
  put_synced("/d/known.txt", kSynced.with_id("k1"));
  const uint64_t ev_id = queue({.path = "/d", .isdir = true});
  queue({.path = "/d/sub/deep.txt", .src = "F"});  // already queued
  EXPECT_EQ(judge(ev_id), 0);
  EXPECT_EQ(outcome(ev_id), "synced/1/0 d1:5000");
  std::vector<std::string> queued = local_actions("S");
  std::sort(queued.begin(), queued.end());
  // Of the folder's contents, known.txt has a record, the lock file is barred by its name and
  // deep.txt already has a row from "F", which leaves two.
  EXPECT_EQ(queued, (std::vector<std::string>{"S /d/new.txt", "S /d/sub"}));
  // A second scan adds nothing: the rows are queued.
  EXPECT_EQ(judge(ev_id), 0);
  EXPECT_EQ(local_actions("S").size(), 2u);
}

TEST_F(WalkTest, PausedWalkEndsAtOnce) {
  set_sync_paused(1);
  const uint64_t ev_id = queue({});
  // A result other than 0 ends the walk, and the row is left untouched for a pass after the pause.
  EXPECT_EQ(judge(ev_id), 1);
  EXPECT_EQ(outcome(ev_id), "pending");
}

}  // namespace
}  // namespace zvtest
