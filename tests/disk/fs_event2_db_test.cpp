/*
 * Checks the queue of file events in its SQLite file: how rows are written, closed, walked and
 * looked up, and what happens when the file is locked, closed or made by an older build. Rows
 * enter as queued ones through register_event or as finished ones through register_action, and the
 * look-ups then tell an echo of the program's own work from a real change. The queue has one
 * shared connection per process, so each test opens it in SetUp and closes it in TearDown. Some
 * tests open the same file a second time to inspect it or to stand in its way.
 */
#include "fs_event2_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "account.h"
#include "db3.h"
#include "config.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/sqlite_lock.h"
#include "support/temp_home.h"

namespace {

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test an empty, open queue in a temporary home, with waits cut to a thousandth so that
// retries cost little time.
struct EvDbTest : ::testing::Test {
  // Declared before the account, so the temporary home is in place when the account is made.
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  std::string file;

  void SetUp() override {
    zv::set_wait_scale(0.001);
    file = account_path("p.example", "bob", "/.zvd_fs_events.db3");
    // The folder has to exist before the open; cutting at the last slash leaves the path without
    // the file name.
    ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
    ASSERT_EQ(open_ev_db1(*account), 0);
  }
  void TearDown() override {
    close_ev_db();
    // The wait scale and the stop request are process-wide, so both are put back here; otherwise a
    // test that asks for a stop would end the waits of the tests after it.
    zv::set_wait_scale(1.0);
    zv::reset_stop_for_tests();
  }

  // A queued row.
  uint64_t event(const char* src, const char* path, int type = EV_ItemModified, uint64_t hr = 1000, bool exist = true,
                 const char* action = "", const char* param = "", uint64_t version = 0, uint64_t size = 0,
                 const char* id = "") {
    // Stays 0 when the insert fails, so a caller can tell a stored row by a nonzero id.
    uint64_t ev_id = 0;
    // The text is derived from the type, so the two columns agree in each row made here. The row's
    // own time is hr, which the look-ups by time compare with.
    EXPECT_EQ(register_event(hr, path, type, fs_event_flags_str(type).c_str(), false, exist, 0, size, "", id, version,
                             &ev_id, action, param, src, "test"),
              0);
    return ev_id;
  }
  // A finished row.
  uint64_t action(const char* src, const char* path, uint64_t version, const char* id, int processed = 1, int ior = 0,
                  const char* etag = "", bool isdir = false, const char* param = "", uint64_t modtime = 0) {
    uint64_t ev_id = 0;
    // The time is fixed at 1000 and the status at "synced" even when ior names an error, so a test
    // that wants a failed row sets processed and ior and leaves the rest.
    EXPECT_EQ(register_action(1000, path, EV_ItemIsFile, "ItemIsFile", isdir, true, modtime, 0, "", etag, &ev_id, "",
                              param, processed, ior, id, "synced", "", version, src, "test"),
              0);
    return ev_id;
  }
  std::vector<std::string> paths(ev_filter filter) {
    std::vector<std::string> seen;
    for_each_event(
        [&](uint64_t, const fs_event& e, const char*) {
          // Copied into a string at once, because the row's texts are valid just during the
          // callback.
          seen.emplace_back(e.pathname);
          return 0;
        },
        filter, 0, "", nullptr);
    return seen;
  }
};

// A combined value gives its names in a fixed order that is not that of the bits: 0x4100 puts
// ItemChangeOwner (0x4000) before ItemCreated (0x100), while 0x1, 0x80 and 0x8000 come out rising.
// No flags give an empty text, with no stray space.
TEST(FsEventFlags, Texts) {
  const struct {
    int flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x10800, "ItemIsFile ItemRenamed"},
      {0x20200, "ItemIsDir ItemRemoved"},
      {0x4100, "ItemChangeOwner ItemCreated"},
      {0x2400, "ItemFinderInfoMod ItemInodeMetaMod"},
      {0x1 | 0x80 | 0x8000, "MustScanSubDirs Unmount ItemXattrMod"},
      {0x40000, "ItemIsSymlink"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_event_flags_str(c.flags), c.text) << std::hex << c.flags;
}

TEST_F(EvDbTest, SchemaColumnsAndIndexes) {
  EXPECT_EQ(open_ev_db1(*account), 0) << "already open";
  sqlite3* raw = nullptr;
  // A connection of its own reads the schema as it stands in the file, past the code under test.
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::vector<std::string> cols, indexes;
  // Without captures the lambda converts to the plain function pointer sqlite3_exec takes; the
  // vector travels through the void pointer. A result other than 0 would abort the query.
  auto collect = [](void* p, int, char** v, char**) {
    static_cast<std::vector<std::string>*>(p)->push_back(v[0]);
    return 0;
  };
  // Ordering by cid gives the columns in table order, and by rowid the indexes in the order they
  // were made, so both comparisons check the order as well as the names.
  sqlite3_exec(raw, "SELECT name FROM pragma_table_info('zv_fs_events') ORDER BY cid", collect, &cols, nullptr);
  sqlite3_exec(raw, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='zv_fs_events' ORDER BY rowid",
               collect, &indexes, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(cols, (std::vector<std::string>{
                      "ev_id",   "hr_time", "timestamp", "src",          "pathname",     "ev_type", "descr",
                      "isdir",   "exist",   "cnt",       "action",       "param",        "uid",     "processed",
                      "ior",     "status",  "attempts",  "last_attempt", "processed_by", "id",      "version",
                      "modtime", "size",    "hash",      "etag",         "reply",        "fn"}));
  // Only the indexes a query of the queue reads.
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_id", "idx_version", "idx_pathname", "idx_processed",
                                               "idx_action"}));
}

// A queue an older build made has all 14 single-column indexes: the open
// drops those no query reads and keeps every row, which the queries and
// the walk still find; an older build that opens it again makes them anew.
TEST_F(EvDbTest, AnOlderQueueKeepsItsRowsAndLosesTheUnreadIndexes) {
  // The connection must be closed before the file is removed, or it would go on using the removed
  // one.
  close_ev_db();
  ASSERT_EQ(std::remove(file.c_str()), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::string sql =
      "CREATE TABLE zv_fs_events (ev_id INTEGER PRIMARY KEY, hr_time INTEGER, timestamp DATETIME DEFAULT "
      "CURRENT_TIMESTAMP, src TEXT NOT NULL, pathname TEXT NOT NULL, ev_type INTEGER, descr TEXT DEFAULT '', isdir "
      "INTEGER, exist INTEGER, cnt INTEGER, action TEXT DEFAULT '', param TEXT DEFAULT '', uid INTEGER, processed "
      "INTEGER, ior INTEGER, status TEXT DEFAULT '', attempts INTEGER DEFAULT 0, last_attempt INTEGER, processed_by "
      "TEXT DEFAULT '', id TEXT DEFAULT '', version INTEGER, modtime INTEGER, size INTEGER, hash TEXT DEFAULT '', "
      "etag TEXT DEFAULT '', reply TEXT DEFAULT '', fn TEXT DEFAULT '');";
  // The full older set. Five of these names, id, version, pathname, processed and action, are
  // expected to survive the open.
  const char* const all[] = {"etag",    "hash",  "id",      "version",   "modtime", "pathname", "timestamp",
                             "ev_type", "exist", "hr_time", "processed", "src",     "action",   "ior"};
  for (const char* c : all)
    sql += std::string("CREATE INDEX idx_") + c + " ON zv_fs_events(" + c + ");";
  // The three rows cover three kinds: processed NULL marks a queued row, processed 1 with ior 0 a
  // finished upload, and processed 1 with ior 13 a fatal one. 4096 is ItemModified and 65536 is
  // ItemIsFile.
  sql +=
      "INSERT INTO zv_fs_events (hr_time, src, pathname, ev_type, exist, id, version, processed, ior, modtime) "
      "VALUES (1000, 'M', '/queued', 4096, 1, '', 0, NULL, NULL, 0), (1000, 'A', '/up', 65536, 1, 'id-up', 7000, 1, "
      "0, 0), (1000, 'F', '/fatal', 65536, 1, '', 0, 1, 13, 900);";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  ASSERT_EQ(open_ev_db1(*account), 0);
  // The look-ups have to find the old rows by the indexes that are left. Then 2 is the answer for
  // a fatal upload, here with the modtime 900 stored above.
  EXPECT_NE(is_queued("/queued"), 0u);
  EXPECT_NE(was_uploaded("id-up", "/up", 7000, 0, "", nullptr), 0u);
  EXPECT_EQ(scan_queue_check("/fatal", 900), 2);
  EXPECT_EQ(paths(ev_filter::queued), std::vector<std::string>{"/queued"});
  // Closed so that the second connection sees the finished file and can change its schema without
  // meeting a lock.
  close_ev_db();

  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::vector<std::string> indexes;
  sqlite3_exec(
      raw, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='zv_fs_events' ORDER BY name",
      [](void* p, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(p)->push_back(v[0]);
        return 0;
      },
      &indexes, nullptr);
  // As the older build opens it.
  for (const char* c : all)
    EXPECT_EQ(sqlite3_exec(raw,
                           (std::string("CREATE INDEX IF NOT EXISTS idx_") + c + " ON zv_fs_events(" + c + ")").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << c;
  sqlite3_close(raw);
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_action", "idx_id", "idx_pathname", "idx_processed",
                                               "idx_version"}));
  // The file has all 14 indexes again, so this open repeats the removal and must still keep the
  // rows.
  ASSERT_EQ(open_ev_db1(*account), 0);
  EXPECT_NE(is_queued("/queued"), 0u);
}

TEST_F(EvDbTest, RowsAsWrittenAndWalked) {
  uint64_t q = 0, a = 0;
  // The id is passed as null on purpose; it has to read back as an empty text below.
  ASSERT_EQ(register_event(11, "/q", 0x10800, "ItemIsFile ItemRenamed", false, true, 12, 13, "", nullptr, 14, &q,
                           "RENAME_FROM", "/p", "M", "fs_monitor_callback_ev"),
            0);
  ASSERT_EQ(register_action(21, "/a", 0x20000, "ItemIsDir", true, false, 22, 0, "", "et", &a, "", "", 1, 13, "id-a",
                            "success", "reply", 24, "A", "xjson"),
            0);
  // Queued and finished rows share one table and one run of ids.
  EXPECT_EQ(a, q + 1);
  std::vector<fs_event> rows;
  std::vector<std::string> keep;  // texts die with the row
  for_each_event(
      [&](uint64_t, const fs_event& e, const char*) {
        // The copied struct still holds pointers to texts that end with the row, so after the walk
        // its numbers are used and the texts are taken from keep.
        rows.push_back(e);
        for (const char* t :
             {e.src, e.pathname, e.descr, e.action, e.param, e.status, e.id, e.etag, e.reply, e.fn, e.processed_by})
          keep.emplace_back(t);
        return 0;
      },
      ev_filter::all, 0, "", nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ev_id, q);
  EXPECT_EQ(rows[0].hr_time, 11u);
  EXPECT_EQ(rows[0].ev_type, 0x10800);
  EXPECT_TRUE(rows[0].exist);
  EXPECT_FALSE(rows[0].processed);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].modtime, 12u);
  EXPECT_EQ(rows[0].size, 13u);
  EXPECT_EQ(rows[0].version, 14u);
  EXPECT_GE(rows[0].timestamp, 2000);  // the year of the creation text
  // Each row adds eleven texts, so the first eleven belong to the queued row and the rest to the
  // finished one. The order is that of the list in the callback.
  EXPECT_EQ(std::vector<std::string>(keep.begin(), keep.begin() + 11),
            (std::vector<std::string>{"M", "/q", "ItemIsFile ItemRenamed", "RENAME_FROM", "/p", "", "", "", "",
                                      "fs_monitor_callback_ev", ""}));
  EXPECT_TRUE(rows[1].isdir);
  EXPECT_TRUE(rows[1].processed);
  EXPECT_EQ(rows[1].ior, 13);
  // A finished row starts with one attempt counted, while the queued row above starts with none.
  EXPECT_EQ(rows[1].attempts, 1);
  EXPECT_GE(rows[1].last_attempt, 1000u);
  EXPECT_EQ(std::vector<std::string>(keep.begin() + 11, keep.end()),
            (std::vector<std::string>{"A", "/a", "ItemIsDir", "", "", "success", "id-a", "et", "reply", "xjson", ""}));

  // Two calls on one row: each counts an attempt, giving 2, and the later one's status and ior
  // replace the earlier, so "skip" and 5 are left.
  ASSERT_EQ(update_status(q, 1, 2, "id-q", "/q", "gone", "r", 99, "upload"), 0);
  ASSERT_EQ(update_status(q, 0, 5, "id-q", "/q", "skip", "r", 99, "upload"), 0);
  // Changing the type has to rewrite the text as well: 0x10200 is 0x10000 plus 0x200, hence
  // "ItemIsFile ItemRemoved".
  ASSERT_EQ(set_type(q, 0x10200), 0);
  rows.clear();
  for_each_event(
      [&](uint64_t, const fs_event& e, const char*) {
        if (e.ev_id == q) {
          rows.push_back(e);
          // Texts are compared inside the callback, while the row still holds them.
          EXPECT_STREQ(e.descr, "ItemIsFile ItemRemoved");
          EXPECT_STREQ(e.processed_by, "upload");
          EXPECT_STREQ(e.status, "skip");
        }
        return 0;
      },
      ev_filter::all, 0, "", nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempts, 2);
  EXPECT_EQ(rows[0].ior, 5);
  EXPECT_EQ(rows[0].ev_type, 0x10200);
  EXPECT_EQ(rows[0].version, 99u);
}

// SQLite keeps the last inserted id per connection and not per thread. With one shared connection,
// the insert and the reading of its id must be one step, or a thread could get the id of another's
// row.
TEST_F(EvDbTest, ConcurrentInsertsReadTheirOwnIds) {
  std::vector<std::future<std::vector<std::pair<uint64_t, std::string>>>> workers;
  // Four threads with 50 rows each make 200 distinct paths, so an id can be traced back to the one
  // insert that received it.
  for (int t = 0; t < 4; ++t)
    workers.push_back(std::async(std::launch::async, [this, t] {
      std::vector<std::pair<uint64_t, std::string>> mine;
      for (int i = 0; i < 50; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        mine.emplace_back(event("M", path.c_str()), path);
      }
      return mine;
    }));
  std::map<uint64_t, std::string> written;
  // emplace reports false when the id is already there, which shows two inserts that were given
  // the same one.
  for (auto& w : workers)
    for (auto& [id, path] : w.get()) EXPECT_TRUE(written.emplace(id, path).second) << "id handed out twice";
  std::map<uint64_t, std::string> stored;
  for_each_event(
      [&](uint64_t, const fs_event& e, const char*) {
        stored.emplace(e.ev_id, e.pathname);
        return 0;
      },
      ev_filter::all, 0, "", nullptr);
  // Equal maps mean that each id leads to the path its thread wrote, and that no row is missing or
  // extra.
  EXPECT_EQ(written, stored);
}

TEST_F(EvDbTest, ConstraintViolationIsAnError) {
  uint64_t id = 7;
  // A null src breaks the column's NOT NULL rule. The error comes back as SQLite's own code, and
  // the id is reset from 7 to 0 so that the caller cannot take the old value for a new row.
  EXPECT_EQ(register_event(1, "/a", 0, "", false, true, 0, 0, "", "", 0, &id, "", "", nullptr, "t"), SQLITE_CONSTRAINT);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(register_action(1, nullptr, 0, "", false, true, 0, 0, "", "", &id, "", "", 1, 0, "", "", "", 0, "A", "t"),
            SQLITE_CONSTRAINT);
  EXPECT_TRUE(paths(ev_filter::all).empty());
}

TEST_F(EvDbTest, WalkFiltersLimitAndStop) {
  // Seven rows with an action, one without and one finished give 7, 8 and 9 below. Rows with an
  // action are queued rows too, so they count in both of the first two filters.
  for (int i = 0; i < 7; ++i)
    event("M", ("/act" + std::to_string(i)).c_str(), EV_ItemRenamed, 1000, true, "RENAME_FROM", "/x");
  event("M", "/plain");
  action("A", "/done", 1, "id");
  EXPECT_EQ(paths(ev_filter::with_action).size(), 7u);
  EXPECT_EQ(paths(ev_filter::queued).size(), 8u);
  EXPECT_EQ(paths(ev_filter::all).size(), 9u);

  int calls = 0, res = -1;
  // The result is the number of rows walked, here cut off by the limit of 5; a limit of 0 means no
  // limit.
  EXPECT_EQ(for_each_event(
                [&](uint64_t, const fs_event&, const char*) {
                  ++calls;
                  return 0;
                },
                ev_filter::all, 5, "", &res),
            5u);
  EXPECT_EQ(calls, 5);
  testing::internal::CaptureStdout();
  // A nonzero answer ends the walk and is passed out through res. The row that stopped it is not
  // counted, so stopping at index 2 returns 2, while the log numbers the same row from one and
  // prints <3>.
  EXPECT_EQ(for_each_event([](uint64_t i, const fs_event&, const char*) { return i == 2 ? 9 : 0; }, ev_filter::all, 0,
                           "", &res),
            2u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res, 9);
  EXPECT_NE(out.find("Break, err=9, <3>, file=/act2"), std::string::npos) << out;
}

TEST_F(EvDbTest, WalkEndsWhenItsDatabaseClosesUnderIt) {
  for (const char* p : {"/a", "/b", "/c"}) event("M", p);
  // Lives outside the callback because the future of std::async waits in its destructor. Declared
  // inside, it would hold the callback until the close had ended, while the walk is still in
  // progress.
  std::future<void> closer;
  int res = 0;
  uint64_t n = for_each_event(
      [&](uint64_t i, const fs_event&, const char*) {
        if (i == 0) {
          // The close runs on another thread, and the loop below waits until the queue reports
          // itself unavailable. So the rest of the callback surely runs with the close under way.
          closer = std::async(std::launch::async, [] { close_ev_db(); });
          while (db_available("test")) std::this_thread::yield();
          EXPECT_EQ(update_status(1, 1, 0, "", "/a", "", "", 0, "t"), 0);  // answers 0, touches nothing
        }
        return 0;
      },
      ev_filter::all, 0, "", &res);
  closer.get();
  // The first row was delivered and counts; the walk ends before the second, and SQLITE_MISUSE
  // tells the caller that it was cut short rather than finished.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(res, SQLITE_MISUSE);
}

TEST_F(EvDbTest, ClosedDatabase) {
  event("M", "/kept");
  close_ev_db();
  testing::internal::CaptureStdout();
  // Starts at 5 so that the check below can see the refused insert set it to 0.
  uint64_t id = 5, count = 0, size = 0;
  // A closed queue is no error to its callers: writes answer 0 and look-ups find nothing, so a
  // task can run on while the queue is shut. The zero id is the sign that no row was written.
  EXPECT_EQ(register_event(1, "/a", 0, "", false, true, 0, 0, "", "", 0, &id, "", "", "M", "t"), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(update_status(1, 1, 0, "", "/a", "", "", 0, "t"), 0);
  EXPECT_EQ(set_type(1, 0x800), 0);
  EXPECT_EQ(for_each_event(events_iterator, ev_filter::all, 0, "", nullptr), 0u);
  EXPECT_EQ(to_upload(&count, &size), 0u);
  EXPECT_EQ(db_checkpoint(), 0);
  EXPECT_EQ(was_uploaded("id", "/a", 1, 1, "e", nullptr), 0u);
  EXPECT_EQ(is_queued("/kept"), 0u);
  EXPECT_EQ(register_action(1, "/a", 0, "", false, true, 0, 0, "", "", &id, "", "", 1, 0, "", "", "", 0, "A", "t"), 0);
  EXPECT_EQ(register_action(1, "/a", 0, "", false, true, 0, 0, "", "", &id, "", "", 1, 0, "", "", "", 0, "A", "t"), 0);
  EXPECT_EQ(clear_ev_db(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The notice is logged once per closed period, under the name of the first caller. Both counts
  // are 1, so the later calls added no line of their own.
  EXPECT_EQ(occurrences(out, "Skip fs event DB query: db is closed (register_event)"), 1u) << out;
  EXPECT_EQ(occurrences(out, "Skip fs event DB query: db is closed"), 1u) << out;
  EXPECT_EQ(occurrences(out, "WARNING: event DB not opened"), 2u);
  // Open in between: the next closed period is logged again.
  ASSERT_EQ(open_ev_db1(*account), 0);
  // The row from before the close is the only one, so the writes attempted in between were dropped
  // and not held back for the next open.
  EXPECT_EQ(paths(ev_filter::all), std::vector<std::string>{"/kept"});
  close_ev_db();
  // A new capture begins after the second close, so the one line found must belong to the new
  // closed period and name is_queued.
  testing::internal::CaptureStdout();
  is_queued("/kept");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "Skip fs event DB query: db is closed (is_queued)"), 1u) << out;
}

// A scan's rows wait for the queue while it is being opened (the start,
// which opens, closes and opens it again); none is dropped.
TEST_F(EvDbTest, ScanRowsWaitForTheQueueToOpen) {
  close_ev_db();
  {
    // Rows registered during the writer's life are gathered for it, so the two events below can be
    // taken while the queue is closed. A plain register_event would drop them.
    ev_scan_writer writer(*account);
    event("F", "/early1", EV_ItemIsFile);
    event("F", "/early2", EV_ItemIsFile);
    std::thread opener([&] {
      // The delay lets flush start on a closed queue, so it has to wait for the open instead of
      // finding it done.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      open_ev_db1(*account);
    });
    writer.flush();
    // Joined before the writer's scope ends, so the open has finished when the writer is destroyed
    // and the rows are read.
    opener.join();
  }
  EXPECT_EQ(paths(ev_filter::all), (std::vector<std::string>{"/early1", "/early2"}));
}

// A row the queue refuses costs only that row: the rows stored together
// with it before it and every row after it are kept, in any place of a
// batch (the first, inside a group of rows stored at once, the last).
TEST_F(EvDbTest, ARefusedScanRowLosesNoOther) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(account_path("p.example", "bob", "/.zvd_fs_events.db3").c_str(), &db), SQLITE_OK);
  // RAISE(FAIL) stops the statement but keeps the rows it had already inserted. After such a
  // failure, storing the whole group again would write those rows twice, and giving up would lose
  // the ones behind. The trigger belongs to the file, so it also acts on inserts through other
  // connections.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON zv_fs_events WHEN NEW.pathname LIKE '/bad%' "
                         "BEGIN SELECT RAISE(FAIL, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Positions 0 and 39 are the first and last of the 40 rows; 5 and 17 lie inside the run.
  for (const size_t bad_at : {size_t(0), size_t(5), size_t(17), size_t(39)}) {
    // Each round needs an empty table, and clearing closes the queue, hence the open that follows.
    ASSERT_EQ(clear_ev_db(), 0);
    ASSERT_EQ(open_ev_db1(*account), 0);
    std::vector<std::string> want;
    {
      // The inner scope ends the writer, which stores what it still holds, before the queue is
      // read.
      ev_scan_writer writer(*account);
      for (size_t i = 0; i < 40; ++i) {
        const std::string path = (i == bad_at ? "/bad" : "/ok") + std::to_string(i);
        event("F", path.c_str(), EV_ItemIsFile);
        if (i != bad_at) want.push_back(path);
      }
    }
    // The whole list is compared, so a lost row, a row stored twice and a changed order each fail.
    EXPECT_EQ(paths(ev_filter::all), want) << "refused row " << bad_at;
  }
}

TEST_F(EvDbTest, ToUpload) {
  // Two of the six rows count, with 100 + 20 = 120 bytes. The others drop out for one reason each:
  // an attribute change, a folder, a type without ItemIsFile, and a finished row.
  event("M", "/f1", EV_ItemIsFile, 1000, true, "", "", 0, 100);
  event("S", "/f2", EV_ItemIsFile | EV_ItemRenamed, 1000, true, "", "", 0, 20);
  event("M", "/x", EV_ItemIsFile | EV_ItemXattrMod, 1000, true, "", "", 0, 5000);
  event("F", "/dir", EV_ItemIsDir, 1000, true, "", "", 0, 7000);
  event("M", "/plain", EV_ItemModified, 1000, true, "", "", 0, 9000);
  action("A", "/done", 1, "id");
  // Starting at 9 shows that the call sets the outputs and does not add to them.
  uint64_t count = 9, size = 9;
  EXPECT_EQ(to_upload(&count, &size), 2u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, 120u);
  ASSERT_EQ(clear_ev_db(), 0);
  ASSERT_EQ(open_ev_db1(*account), 0);
  // With nothing to upload the outputs must be written as zeros and not left at the 2 and 120 of
  // the call before.
  EXPECT_EQ(to_upload(&count, &size), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
}

TEST_F(EvDbTest, ClearEmptiesAndCloses) {
  event("M", "/a");
  EXPECT_EQ(clear_ev_db(), 0);
  EXPECT_FALSE(db_available("test"));
  // Opening again after the clear works on the same file, so an empty walk shows that the rows
  // were deleted and not just hidden by the close.
  EXPECT_EQ(reopen_ev_db(*account), 0);
  EXPECT_TRUE(paths(ev_filter::all).empty());
}

TEST_F(EvDbTest, InsertBusyWaitEndsOnShutdown) {
  // Full-length waits, so that the insert is still trying when the stop is requested.
  zv::set_wait_scale(1.0);
  // Holds SQLite's write lock from outside the queue's connection, so the insert can read but not
  // write.
  zvtest::WriteLockHolder other(file);
  ASSERT_TRUE(other.locked());
  testing::internal::CaptureStdout();
  // Calls register_event directly, since the fixture's event() expects success and would fail the
  // test on SQLITE_BUSY.
  auto insert = std::async(std::launch::async, [] {
    uint64_t id = 0;
    return register_event(1, "/a", 0, "", false, true, 0, 0, "", "", 0, &id, "", "", "M", "t");
  });
  zv::request_stop();
  // The stop ends the waiting, and the caller learns that the row was not stored. get() would hang
  // here if the wait ignored the stop.
  EXPECT_EQ(insert.get(), SQLITE_BUSY);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("#BUSY"), std::string::npos) << out;
  other.release();
  EXPECT_TRUE(paths(ev_filter::all).empty());
}

TEST_F(EvDbTest, InsertWaitsForAWriteLock) {
  zvtest::WriteLockHolder other(file);
  ASSERT_TRUE(other.locked());
  // Started on a thread of its own because the insert blocks until this thread releases the lock.
  auto insert = std::async(std::launch::async, [this] { return event("M", "/late"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room to meet the lock
  other.release();
  // A nonzero id shows that the insert waited and then succeeded; the list below shows that its
  // retries stored one row.
  EXPECT_NE(insert.get(), 0u);
  EXPECT_EQ(paths(ev_filter::all), std::vector<std::string>{"/late"});
}

// One fixture and a table of queries: which row each one finds.
TEST_F(EvDbTest, EchoQueries) {
  // Names the ids of the rows that a query should find. Rows written without a name are decoys: a
  // query that returns one of them matches no expected value.
  std::map<std::string, uint64_t> row;
  row["upload"] = action("A", "/f1", 100, "F1");
  // A folder's row is matched by the asked version less 1000: asking for 2000 finds this 1000,
  // provided that the path agrees too.
  row["dir"] = action("A", "/dir", 1000, "D1", 1, 0, "", true);
  // The version 5 differs from the 999 asked for, so the etag alone makes the match. An empty etag
  // must not match, or rows without one would all look alike.
  row["etag"] = action("A", "/f2", 5, "F2", 1, 0, "E2");
  action("A", "/f3", 7, "F3", 0);                                    // closed without being carried out
  event("A", "/f4", EV_ItemIsFile, 1000, true, "", "", 8, 0, "F4");  // queued
  action("A", "/a/x", 300, "C1");
  // Starts with the letters "/a" but is not inside that folder. As the newest row of version 300
  // it decides the answer, so asking for a child of /a at 300 finds none, although /a/x has that
  // version as well.
  action("A", "/ab/c", 300, "C2");  // newest of version 300, outside /a
  action("A", "/a", 301, "C3");     // the folder itself
  row["child"] = event("A", "/a/y/z", EV_ItemIsFile, 1000, true, "", "", 302, 0, "C4");
  row["local_rename"] = action("R", "/new", 10, "X", 1, 0, "", false, "/old");
  row["copy"] = action("C", "/copy", 12, "W", 1, 0, "", false, "/orig");
  // Version 20 and modtime 21 differ, so the two look-ups, one asking with 20 and the other with
  // 21, show that either value can identify a remote rename.
  row["remote_rename"] = action("N", "/n2", 20, "Y", 1, 0, "", false, "/n1", 21);
  // Compared by time: a removal at 5000 answers a question about 4000 but not one about 5000, so
  // an equal time does not count as later.
  row["gone"] = event("M", "/gone", EV_ItemRemoved, 5000, false);
  // The old name stands in param, and that is the path asked for. Version 700 counts as after 600,
  // but not as after 700.
  row["moved"] = event("M", "/moved2", EV_ItemRenamed, 1000, true, "RENAME_FROM", "/moved", 700);
  row["deleted_r"] = action("D", "/dd", 50, "DD");
  row["deleted_l"] = action("X", "/x", 60, "XX");
  row["queued"] = event("M", "/q", EV_ItemModified, 8000);
  // ior 13 is fatal for this path as long as the modtime stays 900; a file with another time gets
  // a new try. The next row has ior 3, which does not block an upload.
  row["fatal"] = action("A", "/fat", 0, "FA", 1, 13, "", false, "", 900);
  action("A", "/ok3", 0, "FB", 1, 3, "", false, "", 900);
  action("A", "/folder_failed", 0, "FC", 0, 5, "", false, "", 900);  // a folder above was not made
  // The same path is queued twice, once as it is and once as removed, so each of the two look-ups
  // has to pick its own row and pass over the other.
  row["as_is"] = event("F", "/both", EV_ItemIsFile, 1000);
  row["both_gone"] = event("M", "/both", EV_ItemRemoved, 1000, false);
  // A queued move for which a plain look-up would find a row; the check for items queued as they
  // are must pass it over.
  row["renaming"] = event("M", "/ren2", EV_ItemRenamed, 1000, true, "RENAME_FROM", "/ren1");

  const struct {
    const char* name;
    // Kept as a function so that the table can hold queries with different arguments; each runs in
    // the loop below, after the rows are in place.
    std::function<uint64_t()> query;
    const char* expected;  // key of `row`, or "" for none
  } cases[] = {
      {"upload by version", [] { return was_uploaded("F1", "/f1", 100, 1, "x", nullptr); }, "upload"},
      {"upload other id", [] { return was_uploaded("F9", "/f1", 100, 1, "x", nullptr); }, ""},
      {"folder version - 1000", [] { return was_uploaded("D1", "/dir", 2000, 1, "", nullptr); }, "dir"},
      {"folder other path", [] { return was_uploaded("D1", "/elsewhere", 2000, 1, "", nullptr); }, ""},
      {"upload by etag", [] { return was_uploaded("F2", "/f2", 999, 1, "E2", nullptr); }, "etag"},
      {"empty etag never matches", [] { return was_uploaded("F2", "/f2", 999, 1, "", nullptr); }, ""},
      {"processed 0 ignored", [] { return was_uploaded("F3", "/f3", 7, 1, "", nullptr); }, ""},
      {"queued ignored", [] { return was_uploaded("F4", "/f4", 8, 1, "", nullptr); }, ""},
      {"newest child outside", [] { return child_uploaded("/a", 300, nullptr); }, ""},
      {"folder itself", [] { return child_uploaded("/a", 301, nullptr); }, ""},
      {"queued child counts", [] { return child_uploaded("/a", 302, nullptr); }, "child"},
      {"local rename", [] { return was_renamed_l("any", "/new", "/old", 10); }, "local_rename"},
      {"local rename other version", [] { return was_renamed_l("any", "/new", "/old", 11); }, ""},
      {"copy moved aside", [] { return was_renamed_l(nullptr, "/copy", "/orig", 12); }, "copy"},
      {"rename by id", [] { return was_renamed_l("Y", "/n2", "/n1", 20); }, "remote_rename"},
      {"remote rename by modtime", [] { return was_renamed_r("Y", "/n2", "/n1", 21); }, "remote_rename"},
      {"remote rename other id", [] { return was_renamed_r("Z", "/n2", "/n1", 20); }, ""},
      {"remote rename is not R", [] { return was_renamed_r("X", "/new", "/old", 10); }, ""},
      {"gone after hr_time", [] { return was_renamed_or_deleted("i", "/gone", 4000, 0, nullptr); }, "gone"},
      {"gone before", [] { return was_renamed_or_deleted("i", "/gone", 5000, 0, nullptr); }, ""},
      {"moved away after version", [] { return was_renamed_or_deleted("i", "/moved", 600, 0, nullptr); }, "moved"},
      {"moved away before", [] { return was_renamed_or_deleted("i", "/moved", 700, 0, nullptr); }, ""},
      {"portal delete", [] { return was_deleted_r("DD", "/p", 50, 0); }, "deleted_r"},
      {"portal delete other version", [] { return was_deleted_r("DD", "/p", 51, 0); }, ""},
      {"portal delete null id", [] { return was_deleted_r(nullptr, "/p", 50, 0); }, ""},
      {"local delete", [] { return was_deleted_l("i", "/x", 60, 0, nullptr); }, "deleted_l"},
      {"local delete older", [] { return was_deleted_l("i", "/x", 59, 0, nullptr); }, ""},
      {"local delete null id", [] { return was_deleted_l(nullptr, "/x", 60, 0, nullptr); }, ""},
      {"deleted by us", [] { return was_deleted_e("i", "/dd", 80, 0, nullptr); }, "deleted_r"},
      {"deleted by us wrong source", [] { return was_deleted_e("i", "/x", 80, 0, nullptr); }, ""},
      {"queued", [] { return is_queued("/q"); }, "queued"},
      {"processed is not queued", [] { return is_queued("/f1"); }, ""},
      {"fatal", [] { return has_fatal_upload_errors("/fat", 900); }, "fatal"},
      {"fatal other modtime", [] { return has_fatal_upload_errors("/fat", 901); }, ""},
      {"ior 3 is not fatal", [] { return has_fatal_upload_errors("/ok3", 900); }, ""},
      {"queued is not fatal", [] { return has_fatal_upload_errors("/q", 0); }, ""},
      {"a folder above not made is not fatal", [] { return has_fatal_upload_errors("/folder_failed", 900); }, ""},
      {"queued as it is", [] { return is_queued_as_is("/both"); }, "as_is"},
      {"a removal carries no change", [] { return is_queued_as_is("/gone"); }, ""},
      {"a move carries no change", [] { return is_queued_as_is("/ren2"); }, ""},
      {"queued as gone", [] { return is_queued_gone("/both"); }, "both_gone"},
      {"an item as it is is not gone", [] { return is_queued_gone("/q"); }, ""},
      {"local changes", [] { return has_local_changes("/q", 7000); }, "queued"},
      {"local changes older", [] { return has_local_changes("/q", 8000); }, ""},
      {"only monitor rows", [] { return has_local_changes("/f4", 0); }, ""},
      {"pending move needs gone path", [] { return has_pending_local_moves("/q", 7000); }, ""},
      {"pending move", [] { return has_pending_local_moves("/gone", 4000); }, "gone"},
  };
  for (const auto& c : cases) {
    // at() throws on a misspelled key, where operator[] would add a 0 and let the case pass as
    // "none".
    const uint64_t expected = *c.expected ? row.at(c.expected) : 0;
    EXPECT_EQ(c.query(), expected) << c.name;
  }

  uint64_t t = 0;
  testing::internal::CaptureStdout();
  // The last argument receives the time of the row found, here the fixture's 1000, so a caller can
  // compare it with a time of its own.
  EXPECT_EQ(was_uploaded("F1", "/f1", 100, 1, "x", &t), row["upload"]);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t, 1000u);
  EXPECT_NE(out.find("upload ev_id=<" + std::to_string(row["upload"]) + "> t=1000"), std::string::npos) << out;
  // An indexed look-up on so few rows must not be logged as a slow one.
  EXPECT_EQ(out.find("FENDO_SQL_SLOW"), std::string::npos);
  EXPECT_EQ(child_uploaded("/a", 302, &t), row["child"]);
  // The time now comes from another row, 5000, which shows that the output is set anew by each
  // query that finds something.
  EXPECT_EQ(was_renamed_or_deleted("i", "/gone", 4000, 0, &t), row["gone"]);
  EXPECT_EQ(t, 5000u);
}

// The full scan's one read of a path's rows answers as its two look-ups
// did: a row queued as it is first, then a fatal upload of that time.
TEST_F(EvDbTest, ScanQueueCheckAnswersAsTheTwoLookUps) {
  // This path has a queued row and a fatal one, so the answer depends on the order: 1 for queued
  // wins over 2 for fatal.
  event("F", "/queued", EV_ItemIsFile);
  action("A", "/queued", 0, "Q", 1, 13, "", false, "", 900);  // fatal too: the queued row is named first
  action("A", "/fatal", 0, "F1", 1, 13, "", false, "", 900);
  action("A", "/fatal", 0, "F2", 1, 0, "", false, "", 900);   // a later success does not clear it (as before)
  action("A", "/ior3", 0, "I3", 1, 3, "", false, "", 900);
  action("A", "/ior5", 0, "I5", 0, 5, "", false, "", 900);
  event("M", "/removed", EV_ItemRemoved, 1000, false);
  // Its modtime is 0, the same as the one asked with, so it is the kind of event that rules the
  // row out and not the time.
  event("M", "/moved", EV_ItemRenamed, 1000, true, "RENAME_FROM", "/before");
  action("A", "/done", 0, "D", 1, 0, "", false, "", 900);
  const struct {
    const char* path;
    uint64_t modtime;
    int expected;
  } cases[] = {
      {"/queued", 900, 1},  {"/fatal", 900, 2},   {"/fatal", 901, 0},   {"/ior3", 900, 0}, {"/ior5", 900, 0},
      {"/removed", 0, 0},   {"/moved", 0, 0},     {"/done", 900, 0},    {"/none", 900, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_queue_check(c.path, c.modtime), c.expected) << c.path << " " << c.modtime;
    // Rebuilds the answer from the two separate look-ups in the same order, queued first. If one
    // side is changed alone, the two expectations no longer agree.
    const int separately =
        is_queued_as_is(c.path) != 0 ? 1 : has_fatal_upload_errors(c.path, c.modtime) != 0 ? 2 : 0;
    EXPECT_EQ(separately, c.expected) << c.path << " " << c.modtime;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan_queue_check("/fatal", 900), 2);
  const std::string out = testing::internal::GetCapturedStdout();
  // The log names the error number stored in the row, so the reason for passing over a file can be
  // read there.
  EXPECT_NE(out.find("has fatal error (13) <"), std::string::npos) << out;
}

}  // namespace

// The look-ups run per item (full scan, download checks) use the path or
// id index whatever else the row holds: a bulk copy gives thousands of
// events one time, source and state, and a plan on one of those indexes
// walked them all for every item.
TEST_F(EvDbTest, PerItemQueriesUseThePathOrIdIndex) {
  // Keyed by the SQL text, so a statement that runs twice counts once and the size below is the
  // number of different look-ups.
  std::map<std::string, std::string> plans;
  db3_set_plan_probe([&](const std::string& sql, const std::string& plan) {
    // rfind with position 0 tests for a prefix. It keeps the look-ups that start by selecting
    // ev_id and leaves out other statements that pass the probe.
    if (sql.rfind("SELECT  ev_id", 0) == 0) plans[sql] = plan;
  });
  uint64_t hr = 0;
  // The answers do not matter and the queue may be empty: the plan follows from the statement and
  // the indexes. Eleven look-ups follow, one statement each.
  is_queued("/a");
  has_fatal_upload_errors("/a", 1000);
  scan_queue_check("/a", 1000);
  has_local_changes("/a", 1000);
  has_pending_local_moves("/a", 1000);
  was_uploaded("id1", "/a", 5000, 1000, "e1", &hr);
  was_deleted_l("id1", "/a", 5000, 1000, &hr);
  was_deleted_e("id1", "/a", 5000, 1000, &hr);
  was_deleted_r("id1", "/a", 5000, 1000);
  was_renamed_l("id1", "/a", "/b", 5000);
  was_renamed_r("id1", "/a", "/b", 5000);
  // The probe refers to the local map, so it has to be removed before this function ends.
  db3_set_plan_probe(nullptr);

  ASSERT_EQ(plans.size(), 11u);
  for (const auto& [sql, plan] : plans) {
    // The text in brackets matters as much as the index name: it shows that the index is searched
    // by an equal value and not walked from end to end.
    const bool by_path = plan.find("USING INDEX idx_pathname (pathname=?)") != std::string::npos;
    const bool by_id = plan.find("USING INDEX idx_id (id=?)") != std::string::npos;
    EXPECT_TRUE(by_path || by_id) << sql << "\n  plan: " << plan;
    // SCAN is SQLite's word for reading a whole table or index, even when another step of the same
    // plan uses a search.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n  plan: " << plan;
  }
}

// Every statement that reads the queue finds its rows through an index the
// queue keeps (or the row id), never by reading the whole table.
TEST_F(EvDbTest, EveryQueryOfTheQueueSearchesAKeptIndex) {
  // The first row of a new queue gets id 1, which is the row that the update_status call further
  // down names.
  event("M", "/a");
  std::map<std::string, std::string> plans;
  db3_set_plan_probe([&](const std::string& sql, const std::string& plan) {
    // Inserts are left out because they look for no row; updates stay in, since they have to find
    // theirs.
    if (sql.find("zv_fs_events") != std::string::npos && sql.rfind("INSERT", 0) != 0) plans[sql] = plan;
  });
  uint64_t hr = 0, count = 0, size = 0;
  is_queued("/a");
  is_queued_as_is("/a");
  is_queued_gone("/a");
  has_fatal_upload_errors("/a", 1000);
  scan_queue_check("/a", 1000);
  has_local_changes("/a", 1000);
  has_pending_local_moves("/a", 1000);
  has_pending_local_delete("/a");
  was_uploaded("id1", "/a", 5000, 1000, "e1", &hr);
  child_uploaded("/a", 5000, &hr);
  was_copied_l("/a", "/b");
  was_renamed_or_deleted("id1", "/a", 5000, 1000, &hr);
  was_deleted_l("id1", "/a", 5000, 1000, &hr);
  was_deleted_e("id1", "/a", 5000, 1000, &hr);
  was_deleted_r("id1", "/a", 5000, 1000);
  was_renamed_l("id1", "/a", "/b", 5000);
  was_renamed_r("id1", "/a", "/b", 5000);
  to_upload(&count, &size);
  // Each filter has its own condition, so each walk needs its own check.
  for (ev_filter f : {ev_filter::all, ev_filter::queued, ev_filter::with_action}) paths(f);
  update_status(1, 1, 0, "", "/a", "synced", "", 0, "test");
  db3_set_plan_probe(nullptr);

  // Makes sure the probe really saw the statements; with an empty map the loop below would pass
  // without checking a thing.
  EXPECT_GE(plans.size(), 20u);
  for (const auto& [sql, plan] : plans) {
    // Accepts a search through an index or through the row id, since both plans begin with these
    // words.
    EXPECT_NE(plan.find("SEARCH zv_fs_events USING"), std::string::npos) << sql << "\n  plan: " << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n  plan: " << plan;
  }
}

namespace {

// The up-sync closes rows through the shared connection while other threads
// read through it and the full scan commits batches through its own: each
// close ends (and then the stop can close the queue), none is lost.
TEST_F(EvDbTest, StatusWritesEndWhileOtherThreadsReadAndTheScanCommits) {
  // Real wait times, so that the threads compete for the lock as they would in use.
  zv::set_wait_scale(1.0);
  std::vector<uint64_t> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(event("M", ("/x" + std::to_string(i)).c_str(), EV_ItemIsFile));
  // Tells the scan and the readers to finish; atomic, because this thread sets it while they read
  // it.
  std::atomic<bool> done{false};
  std::thread scan([&] {
    // Made inside the thread that uses it. Flushing after each row gives many short commits, so
    // the status writes meet the scan's lock again and again.
    ev_scan_writer writer(*account);
    while (!done) {
      event("F", "/scanned", EV_ItemIsFile);
      writer.flush();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) to_upload(nullptr, nullptr);
    });
  auto writes = std::async(std::launch::async, [&] {
    int failed = 0;
    // Counts failures instead of asserting, so the thread reaches its end and the check is made
    // once, after the other threads have stopped.
    for (uint64_t id : rows)
      if (update_status(id, 1, 0, "", "/x", "", "", 0, "test") != 0) ++failed;
    return failed;
  });
  // A bound of 30 seconds turns a write that hangs into a failed test instead of a run without
  // end.
  const uint64_t deadline = zv::mono_ms() + 30000;
  while (writes.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && zv::mono_ms() < deadline) {
  }
  // A wait of zero seconds asks for the state without blocking, whether the loop above ended by
  // success or by time.
  const bool ended = writes.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!ended) zv::request_stop();  // ends a write that would step on for ever
  // Must be set before the joins, since the scan and the readers loop until they see it.
  done = true;
  scan.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(ended) << "a status write never ended";
  EXPECT_EQ(writes.get(), 0);
  const std::vector<std::string> queued = paths(ev_filter::queued);
  // The 40 rows named /x0 to /x39 were closed, so the rows still queued are the scan's. The check
  // after this one is needed as well, because all_of is true for an empty list.
  EXPECT_TRUE(std::all_of(queued.begin(), queued.end(), [](const std::string& p) { return p == "/scanned"; }));
  EXPECT_FALSE(queued.empty());
}

}  // namespace
