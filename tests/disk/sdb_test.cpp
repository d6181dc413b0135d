/*
 * Exercises the database layer on a real SQLite file in a temporary home: row reads and writes,
 * walks, batches, transactions, busy waits, checkpoints, the change count, closing and snapshot
 * reads. The fixture opens one db_env per test, and most tests check the outcome by reading it
 * back through walk(), which turns rows into key=value text. Tests that need a second party start
 * a thread on the same env or open another SQLite connection on the same file. The open env, the
 * wait scale and the stop request outlive a test object, so the teardown has to put all three
 * back.
 */
#include "sdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <future>
#include <thread>
#include <vector>

#include "account.h"
#include "db3.h"
#include "file_info_db.h"
#include "config.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/sqlite_lock.h"
#include "support/temp_home.h"

namespace {

// home is the first member, so it exists before the account and the path are made and is destroyed
// after them.
struct SdbTest : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  // The name given to db_open. The SQLite file itself is this name plus ".db3", which is what a
  // second connection has to open.
  std::string path;
  // Not owned here: db_env_close() closes it without being given the pointer. A test that closes
  // and opens again must store the new pointer.
  db_env* env = nullptr;

  void SetUp() override {
    // Shrinks the waits so that retries on a busy database take little time; a test that needs
    // them at full length sets 1.0 itself.
    zv::set_wait_scale(0.001);
    path = account_path("p.example", "bob", "/files.mdb");
    ASSERT_EQ(zv::make_dirs(path.substr(0, path.rfind('/'))), 0);
    env = db_open(path, account.get(), "test");
    ASSERT_NE(env, nullptr);
  }
  void TearDown() override {
    // Harmless when the test has already closed the env: a second close finds nothing open and
    // returns nullptr.
    db_env_close();
    zv::set_wait_scale(1.0);
    // BusyWaitsEndOnShutdown leaves a stop request behind; without this reset the next test in the
    // process would start with it set.
    zv::reset_stop_for_tests();
  }
  // Lists the rows in the order visited. No key walks the whole table; in files a key is a path
  // prefix, in ids it is the exact id. The result code is not asked for, so a walk on a closed env
  // looks like an empty table.
  std::vector<std::string> walk(std::optional<std::string_view> key, int selector = DB_FILES) {
    std::vector<std::string> seen;
    db_for_each(
        env, selector, key, 0,
        [&](db_env*, int, uint64_t, std::string_view k, std::string_view v) {
          seen.push_back(std::string(k) + "=" + std::string(v));
          return 0;
        },
        nullptr);
    return seen;
  }
};

TEST_F(SdbTest, OpenTwiceGivesTheSameRecordAfterFlushingTheWal) {
  // The fixture has already opened this path; without closing it, both opens below would return
  // that record and no flush would be logged.
  db_env_close();
  testing::internal::CaptureStdout();
  db_env* first = db_open(path, account.get(), "one");
  db_env* second = db_open(path, account.get(), "two");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->owner, account.get());
  EXPECT_NE(first->connection, nullptr);
  size_t at = out.find("Flush WAL");
  EXPECT_NE(at, std::string::npos);
  // One flush for two opens: the second open only hands back the record of the first.
  EXPECT_EQ(out.find("Flush WAL", at + 1), std::string::npos) << out;
}

TEST_F(SdbTest, RowOperations) {
  // Starts at -1 so that the 0 below proves the call set it: a missing row is no error.
  int err = -1;
  EXPECT_FALSE(db_get(env, DB_FILES, "/missing", &err));
  EXPECT_EQ(err, 0);

  ASSERT_EQ(db_put2(env, DB_FILES, "/a", "one", "id1", 0, 0, "t"), 0);
  // The length is given because the value holds a zero byte; a C string would end after "two".
  // This write replaces the row, so the walk below still finds one.
  ASSERT_EQ(db_put2(env, DB_FILES, "/a", std::string("two\0x", 5), "id1", 1, 0, "t"), 0);
  auto v = db_get(env, DB_FILES, "/a", &err);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::string("two\0x", 5));
  EXPECT_EQ(walk(std::nullopt).size(), 1u);

  ASSERT_EQ(db_put(env, DB_FILES, "/empty", ""), 0);
  v = db_get_ro(env, DB_FILES, "/empty", &err);
  ASSERT_TRUE(v) << "an empty value is a value";
  EXPECT_EQ(v->size(), 0u);

  EXPECT_EQ(db_del(env, DB_FILES, "/a", std::string_view("other")), 0);  // binn differs: kept
  EXPECT_TRUE(db_get(env, DB_FILES, "/a", &err));
  EXPECT_EQ(db_del(env, DB_FILES, "/a", std::string_view(std::string("two\0x", 5))), 0);
  EXPECT_FALSE(db_get(env, DB_FILES, "/a", &err));
  // Deleting a row that is not there counts as success, as does the delete above whose value did
  // not match.
  EXPECT_EQ(db_del(env, DB_FILES, "/never", std::nullopt), 0);

  // An id may have several paths, unlike a path in files, which has one row. With a value db_del
  // removes that pair only (id1=/a goes, id1=/b stays); without one it removes what is left of the
  // id.
  ASSERT_EQ(db_put2(env, DB_IDS, "id1", "/a", "", 0, 0, "t"), 0);
  ASSERT_EQ(db_put2(env, DB_IDS, "id1", "/b", "", 0, 0, "t"), 0);
  ASSERT_EQ(db_put2(env, DB_IDS, "id2", "/c", "", 0, 0, "t"), 0);
  EXPECT_EQ(walk(std::string_view("id1"), DB_IDS), (std::vector<std::string>{"id1=/a", "id1=/b"}));
  EXPECT_EQ(db_del(env, DB_IDS, "id1", std::string_view("/a")), 0);
  EXPECT_EQ(walk(std::nullopt, DB_IDS), (std::vector<std::string>{"id1=/b", "id2=/c"}));
  EXPECT_EQ(db_del(env, DB_IDS, "id1", std::nullopt), 0);
  EXPECT_EQ(walk(std::nullopt, DB_IDS), (std::vector<std::string>{"id2=/c"}));

  EXPECT_EQ(db_put2(env, 1, "/x", "v", "", 0, 0, "t"), SQLITE_MISUSE);  // unknown table
  EXPECT_EQ(db_delete_all(env), 0);
  EXPECT_TRUE(walk(std::nullopt).empty());
  EXPECT_TRUE(walk(std::nullopt, DB_IDS).empty());
}

// A mark's write keeps the row where it is only while its keys stay; a
// row with another id or other flags, or none at all, is written whole.
TEST_F(SdbTest, InPlaceStateWriteKeepsTheKeysOrWritesTheWholeRow) {
  // Reads the key columns with plain SQL, since db_get returns only the value. The result reads
  // like "id0 0 0 m": id, isdir, issymlink, src; a missing row gives an empty string.
  const auto keys = [&](const char* path) {
    std::string out;
    db3_stmt st;
    EXPECT_EQ(st.prepare(env->connection, "SELECT id, isdir, issymlink, src FROM files WHERE pathname = ?"), SQLITE_OK);
    st.bind_text(1, path);
    if (st.step() == SQLITE_ROW)
      out = std::string(st.text(0)) + " " + std::to_string(st.int64(1)) + " " + std::to_string(st.int64(2)) + " " +
            std::string(st.text(3));
    st.finalize();
    return out;
  };
  int err = 0;
  // No row exists yet, so there is nothing to update in place and the call has to insert one.
  ASSERT_EQ(db_put_state(env, "/new", "v0", "id0", 0, 0, "m"), 0);
  EXPECT_EQ(db_get(env, DB_FILES, "/new", &err).value_or(""), "v0");
  EXPECT_EQ(keys("/new"), "id0 0 0 m");

  ASSERT_EQ(db_put2(env, DB_FILES, "/a", "v1", "id1", 0, 0, "pull"), 0);
  // Same id and flags, the in-place case: the value and src change, the rest stays.
  ASSERT_EQ(db_put_state(env, "/a", "v2", "id1", 0, 0, "mark"), 0);
  EXPECT_EQ(db_get(env, DB_FILES, "/a", &err).value_or(""), "v2");
  EXPECT_EQ(keys("/a"), "id1 0 0 mark");
  ASSERT_EQ(db_put_state(env, "/a", "v3", "id2", 0, 0, "mark"), 0);
  EXPECT_EQ(db_get(env, DB_FILES, "/a", &err).value_or(""), "v3");
  EXPECT_EQ(keys("/a"), "id2 0 0 mark");
  ASSERT_EQ(db_put_state(env, "/a", "v4", "id2", 1, 1, "mark"), 0);
  EXPECT_EQ(keys("/a"), "id2 1 1 mark");
  // /new and /a: none of the rewrites left a second row behind.
  EXPECT_EQ(walk(std::nullopt).size(), 2u);
}

// A record read inside the thread's open batch stays the record while that
// batch stays open and the connection writes nothing: the mark says so,
// and moves with any write or commit.
TEST_F(SdbTest, ReadMarkHoldsOnlyWithinOneOpenBatchWithoutWrites) {
  EXPECT_FALSE(db_read_mark_now(env).valid()) << "no batch";
  db_batch_scope batch(env);
  db_batch_allow(true);
  EXPECT_FALSE(db_read_mark_now(env).valid()) << "a batch opens at its first write";
  ASSERT_EQ(db_put2(env, DB_FILES, "/a", "v1", "id1", 0, 0, "t"), 0);
  const db_read_mark m = db_read_mark_now(env);
  ASSERT_TRUE(m.valid());
  int err = 0;
  EXPECT_TRUE(db_get(env, DB_FILES, "/a", &err));
  EXPECT_EQ(db_read_mark_now(env), m) << "a read changes nothing";
  // Another key than the one read, yet the mark moves: it covers the writes of the whole
  // connection, not a single record.
  ASSERT_EQ(db_put_state(env, "/b", "v", "id2", 0, 0, "t"), 0);
  const db_read_mark after_write = db_read_mark_now(env);
  EXPECT_FALSE(after_write == m);
  db_batch_commit();
  EXPECT_FALSE(db_read_mark_now(env).valid()) << "committed: others may write now";
  ASSERT_EQ(db_put2(env, DB_FILES, "/c", "v", "id3", 0, 0, "t"), 0);
  const db_read_mark next = db_read_mark_now(env);
  ASSERT_TRUE(next.valid());
  EXPECT_NE(next.batch, after_write.batch) << "a new batch is another mark";
  db_batch_allow(false);
}

// The last argument of db_get_ci leaves out the row spelled exactly as asked. With true,
// "/Docs/A.txt" finds "lower", not its own "upper", and "/Only/Once" finds nothing. Such a miss
// sets DB_NOTFOUND, where db_get would leave 0.
TEST_F(SdbTest, CaseInsensitiveRead) {
  ASSERT_EQ(db_put(env, DB_FILES, "/docs/a.txt", "lower"), 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/Docs/A.txt", "upper"), 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/Only/Once", "once"), 0);
  int err = -1;
  auto v = db_get_ci(env, DB_FILES, "/Docs/A.txt", &err, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "lower");
  EXPECT_EQ(err, 0);
  // Both rows match this spelling and either may answer, so the value is not checked.
  v = db_get_ci(env, DB_FILES, "/DOCS/a.TXT", &err, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(db_get_ci(env, DB_FILES, "/Only/Once", &err, true));
  EXPECT_EQ(err, DB_NOTFOUND);
  v = db_get_ci(env, DB_FILES, "/only/once", &err, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "once");
}

// The names are near misses for a prefix match. "_" and "%" are wildcards in LIKE, so "/a_b/" must
// not catch "/acb/x" or "/aXb/x". "0" is the byte after "/", so "/a_b0" sits just past the end of
// the key range of "/a_b/". The case variant and the doubled two-byte letter must stay out as
// well.
TEST_F(SdbTest, PrefixWalkReturnsOnlyTrueChildren) {
  for (const char* p : {"/a_b", "/a_b/x", "/a_b/y/z", "/a_bc/x", "/acb/x", "/A_B/x", "/a%b/x", "/aXb/x", "/a/x",
                        "/a_b0", "/\xd0\xbf/x", "/\xd0\xbf\xd0\xbf/x"})
    ASSERT_EQ(db_put(env, DB_FILES, p, "v"), 0);
  const struct {
    const char* prefix;
    std::vector<std::string> rows;
  } cases[] = {
      {"/a_b/", {"/a_b/x=v", "/a_b/y/z=v"}}, {"/a%b/", {"/a%b/x=v"}}, {"/A_B/", {"/A_B/x=v"}}, {"/a/", {"/a/x=v"}},
      {"/\xd0\xbf/", {"/\xd0\xbf/x=v"}},     {"/nothing/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(std::string_view(c.prefix)), c.rows) << c.prefix;
  // An empty prefix would match everything: refused; a whole walk passes none.
  EXPECT_TRUE(walk(std::string_view("")).empty());
  // All twelve names put above.
  EXPECT_EQ(walk(std::nullopt).size(), 12u);
}

TEST_F(SdbTest, WalkLimitStopAndRowsAddedDuringTheWalk) {
  // Put out of order on purpose: the walk must return them in key order.
  for (const char* p : {"/c", "/a", "/b"}) ASSERT_EQ(db_put(env, DB_FILES, p, "v"), 0);
  std::vector<std::string> order;
  int res = -1;
  uint64_t n = db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [&](db_env* e, int, uint64_t, std::string_view k, std::string_view) {
        order.emplace_back(k);
        // Callbacks may use the database; rows they add are not visited.
        EXPECT_EQ(db_put(e, DB_FILES, std::string(k) + "/new", "v"), 0);
        return 0;
      },
      &res);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/c"}));

  // The table holds six rows by now, the three names and their "/new" rows, so it is the limit
  // that ends this walk.
  EXPECT_EQ(db_for_each(
                env, DB_FILES, std::nullopt, 2, [](auto...) { return 0; }, &res),
            2u);
  // The index counts from 0, so the fourth row returns 7 and ends the walk. The count is 3 because
  // the row that stopped it is left out, and res carries the callback's 7.
  n = db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [](db_env*, int, uint64_t i, std::string_view, std::string_view) { return i == 3 ? 7 : 0; }, &res);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(res, 7);
}

TEST_F(SdbTest, OtherThreadsWaitForTheTransaction) {
  // The transaction keeps the env's lock until it is committed or rolled back, so another thread's
  // write waits instead of joining it.
  ASSERT_EQ(db_begin_transaction(env), 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/page/1", "v"), 0);
  std::atomic<bool> committed{false};
  std::promise<void> starting;
  auto other = std::async(std::launch::async, [&] {
    starting.set_value();
    const int rc = db_put(env, DB_FILES, "/other", "v");
    return std::make_pair(rc, committed.load());
  });
  starting.get_future().wait();
  // Room for the other thread to run into the open transaction; a joined
  // write would finish before the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before the commit, because the other thread may finish as soon as the commit lets go of
  // the lock; set afterwards, the flag could still read false there.
  committed = true;
  ASSERT_EQ(db_commit_transaction(env), 0);
  auto [rc, after_commit] = other.get();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(after_commit);
  EXPECT_EQ(walk(std::nullopt).size(), 2u);
  // The lock went with the commit: another thread can begin now.
  EXPECT_EQ(std::async(std::launch::async,
                       [&] {
                         // Begin and commit must run on the same thread, since the lock belongs to
                         // the thread that took it.
                         int r = db_begin_transaction(env);
                         return r == 0 ? db_commit_transaction(env) : r;
                       })
                .get(),
            0);
}

TEST_F(SdbTest, RollbackUndoesThePageAndLetsGoOfTheLock) {
  ASSERT_EQ(db_put(env, DB_FILES, "/before", "v"), 0);
  ASSERT_EQ(db_begin_transaction(env), 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/page/1", "v"), 0);
  EXPECT_EQ(db_rollback_transaction(env), 0);
  EXPECT_EQ(walk(std::nullopt), std::vector<std::string>{"/before=v"});
  // Needs another thread: the lock is recursive, so this one could write even if the rollback had
  // kept it.
  EXPECT_EQ(std::async(std::launch::async, [&] { return db_put(env, DB_FILES, "/other", "v"); }).get(), 0)
      << "another thread is not kept waiting";
  EXPECT_EQ(db_rollback_transaction(env), 0) << "nothing open: nothing to undo";
}

TEST_F(SdbTest, EmptyingReportsAFailedFilesDelete) {
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "v"), 0);
  // The trigger makes deletes on files fail while those on ids still work, so a result taken from
  // the last delete alone would be 0.
  ASSERT_EQ(sqlite3_exec(env->connection,
                         "CREATE TRIGGER keep BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'kept'); END", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(db_delete_all(env), 0) << "the ids delete succeeding must not hide it";
}

TEST_F(SdbTest, WriteLockHeldPastTheBusyTimeoutEndsInSuccess) {
  zvtest::WriteLockHolder other(path + ".db3");
  ASSERT_TRUE(other.locked());
  // Must exist before the put starts, or its first statement run could go uncounted.
  zvtest::StatementRuns runs(env->connection);
  auto put = std::async(std::launch::async, [&] { return db_put2(env, DB_FILES, "/a", "v", "", 0, 0, "t"); });
  ASSERT_TRUE(runs.wait_ended(1));  // the first step waited out the busy time-out
  // Released only after one run has ended, so the put can succeed only by trying again.
  other.release();
  EXPECT_EQ(put.get(), 0);
  int err = -1;
  EXPECT_TRUE(db_get(env, DB_FILES, "/a", &err));
}

TEST_F(SdbTest, BusyWaitsEndOnShutdown) {
  // Full-length waits, so the put is meant to end through the stop request. The lock is held to
  // the end of the test, which leaves SQLITE_BUSY as the answer.
  zv::set_wait_scale(1.0);
  zvtest::WriteLockHolder other(path + ".db3");
  auto put = std::async(std::launch::async, [&] { return db_put2(env, DB_FILES, "/a", "v", "", 0, 0, "t"); });
  zv::request_stop();
  EXPECT_EQ(put.get(), SQLITE_BUSY);
}

TEST_F(SdbTest, CheckpointWhileAnotherConnectionReads) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((path + ".db3").c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no snapshot in SQLite; the SELECT does, and it stays open until the COMMIT
  // below.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM files;", nullptr, nullptr, nullptr), SQLITE_OK);
  // Written after the reader's snapshot, so the log now holds a change the reader must not see and
  // the checkpoint cannot complete.
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "v"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(db_checkpoint(env), SQLITE_BUSY);
  std::string out = testing::internal::GetCapturedStdout();
  size_t tries = 0;
  for (size_t at = out.find("checkpoint busy"); at != std::string::npos; at = out.find("checkpoint busy", at + 1))
    ++tries;
  EXPECT_EQ(tries, 20u);  // 21 tries, a pause between each two
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(db_checkpoint(env), SQLITE_OK);
}

// Keys built from the change count (the down-sync's quiet passes, the
// folder list, the highest versions) hold only if it moves with every write,
// this connection's or another process's, and never with a read.
TEST_F(SdbTest, ChangeCountMovesWithEveryWriteAndOnlyThen) {
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "v"), 0);
  const uint64_t c0 = db_change_count(env);
  int err = 0;
  EXPECT_TRUE(db_get(env, DB_FILES, "/a", &err));
  walk(std::nullopt);
  EXPECT_EQ(db_change_count(env), c0);

  ASSERT_EQ(db_put(env, DB_FILES, "/b", "v"), 0);
  const uint64_t c1 = db_change_count(env);
  EXPECT_NE(c1, c0);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((path + ".db3").c_str(), &other), SQLITE_OK);
  // Goes around env altogether, as another process would: a count of this connection's own writes
  // would miss it.
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM files WHERE pathname = '/b'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_NE(db_change_count(env), c1);

  // The count alone is no key across a reopen, since the same number can come up again; the serial
  // tells the connections apart.
  const uint64_t serial = env->serial;
  db_env_close();
  env = db_open(path, account.get(), "again");
  ASSERT_NE(env, nullptr);
  EXPECT_NE(env->serial, serial) << "a new connection counts from the start again";
}

TEST_F(SdbTest, CallsAfterCloseAnswer21) {
  db_env* old = env;
  // Returns the record it closed. That record stays readable with a null connection, so late
  // callers get SQLITE_MISUSE instead of touching freed memory.
  ASSERT_EQ(db_env_close(), old);
  EXPECT_EQ(old->connection, nullptr);
  EXPECT_EQ(db_env_close(), nullptr);
  int err = 0;
  EXPECT_EQ(db_put2(old, DB_FILES, "/a", "v", "", 0, 0, "t"), SQLITE_MISUSE);
  EXPECT_FALSE(db_get(old, DB_FILES, "/a", &err));
  EXPECT_EQ(err, SQLITE_MISUSE);
  EXPECT_FALSE(db_get_ci(old, DB_FILES, "/a", &err, false));
  EXPECT_EQ(err, SQLITE_MISUSE);
  EXPECT_EQ(db_del(old, DB_FILES, "/a", std::nullopt), SQLITE_MISUSE);
  EXPECT_EQ(db_delete_all(old), SQLITE_MISUSE);
  // env still points to the closed record here.
  EXPECT_EQ(walk(std::nullopt).size(), 0u);
  EXPECT_EQ(db_begin_transaction(old), SQLITE_MISUSE);
  EXPECT_EQ(db_commit_transaction(old), SQLITE_MISUSE);
  EXPECT_EQ(db_checkpoint(old), SQLITE_MISUSE);
  EXPECT_EQ(db_begin_transaction(nullptr), SQLITE_MISUSE);
  // A later open makes a new record; the old one stays closed.
  env = db_open(path, account.get(), "again");
  ASSERT_NE(env, nullptr);
  EXPECT_NE(env, old);
  // The new open does not bring the old record back to life, even for the same path.
  EXPECT_EQ(db_put2(old, DB_FILES, "/a", "v", "", 0, 0, "t"), SQLITE_MISUSE);
}

TEST_F(SdbTest, CloseWhileAnotherThreadWalks) {
  for (const char* p : {"/a", "/b", "/c"}) ASSERT_EQ(db_put(env, DB_FILES, p, "v"), 0);
  std::promise<void> in_callback;
  // Declared outside the callback because the future of std::async waits for its thread when
  // destroyed; inside, that wait would fall in the middle of the walk.
  std::future<db_env*> closer;
  int res = 0;
  std::vector<int> reads_after_close;
  uint64_t n = db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [&](db_env* e, int, uint64_t i, std::string_view, std::string_view) {
        if (i == 0) {
          closer = std::async(std::launch::async, [] { return db_env_close(); });
          // Wait until the closer has taken the connection away.
          for (;;) {
            // Taken anew in each round so that the closer gets its turn. This works only because
            // the walk does not hold the lock while a callback runs; if it did, the loop would
            // never end.
            std::lock_guard<std::recursive_mutex> g(e->lock);
            if (e->connection == nullptr) break;
          }
          int err = 0;
          db_get(e, DB_FILES, "/b", &err);
          reads_after_close.push_back(err);
        }
        return 0;
      },
      &res);
  // The first row counts, as its callback returned 0.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(res, SQLITE_MISUSE);  // the walk ended at its next step
  EXPECT_EQ(closer.get(), env);
  EXPECT_EQ(reads_after_close, std::vector<int>{SQLITE_MISUSE});
}

}  // namespace

// The reads run per item go through the path, case-key or id index, and a
// prefix walk through the path key; none scans the table.
TEST_F(SdbTest, PerItemReadsUseAnIndex) {
  std::map<std::string, std::string> plans;
  // Keeps the plan of each SELECT under its text, so a statement run twice counts once.
  db3_set_plan_probe([&](const std::string& sql, const std::string& plan) {
    if (sql.rfind("SELECT", 0) == 0) plans[sql] = plan;
  });
  int err = 0;
  db_get(env, DB_FILES, "/a", &err);
  db_get_ci(env, DB_FILES, "/A", &err, false);
  db_get_ci(env, DB_FILES, "/A", &err, true);
  for_each_name_of_id(env, "id1", [](db_env*, int, uint64_t, std::string_view, std::string_view) { return 0; });
  walk(std::string_view("/dir/"));
  // The probe refers to the local map and must be gone before the map is.
  db3_set_plan_probe(nullptr);

  // Five reads with five different texts; the two db_get_ci calls differ because leaving out the
  // exact name changes the query.
  ASSERT_EQ(plans.size(), 5u);
  for (const auto& [sql, plan] : plans) {
    // SQLite describes an index lookup as "SEARCH ... USING ..." and a pass over a whole table or
    // index as "SCAN".
    EXPECT_NE(plan.find("USING "), std::string::npos) << sql << "\n  plan: " << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n  plan: " << plan;
  }
}

namespace {

// The scan's own record reads share one read of the log: a record written
// meanwhile shows once that read ends (end_read, or the snapshot's age);
// a checkpoint of the process's connection waits for no read so ended.
// An empty table answers the reads of one snapshot without a search; the
// first record written is seen by the next snapshot.
TEST_F(SdbTest, SnapshotReaderOfAnEmptyTableSeesTheFirstRecordNextRead) {
  db_snapshot_reader reader;
  int err = -1;
  EXPECT_EQ(reader.get(env, "/a", &err), std::nullopt);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "one"), 0);
  EXPECT_EQ(reader.get(env, "/a", &err), std::nullopt) << "one read until it ends";
  reader.end_read();
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("one"));
  EXPECT_EQ(reader.get(env, "/b", &err), std::nullopt);
  EXPECT_EQ(err, 0);
  // Empties the table again, so the reader must find out anew in each snapshot whether there is
  // anything to search.
  ASSERT_EQ(db_delete_all(env), 0);
  reader.end_read();
  EXPECT_EQ(reader.get(env, "/a", &err), std::nullopt);
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "two"), 0);
  reader.end_read();
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("two"));
}

TEST_F(SdbTest, SnapshotReaderSeesWritesOnceItsReadEnds) {
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "one"), 0);
  db_snapshot_reader reader;
  int err = -1;
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("one"));
  EXPECT_EQ(err, 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "two"), 0);
  ASSERT_EQ(db_put(env, DB_FILES, "/b", "new"), 0);
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("one")) << "one read until it ends";
  EXPECT_EQ(reader.get(env, "/b", &err), std::nullopt);
  // Must come before the checkpoint: an open read would keep it busy, as in
  // CheckpointWhileAnotherConnectionReads.
  reader.end_read();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(db_checkpoint(env), SQLITE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("two"));
  EXPECT_EQ(reader.get(env, "/b", &err), std::optional<std::string>("new"));
  EXPECT_EQ(reader.get(env, "/none", &err), std::nullopt);
  EXPECT_EQ(err, 0);
  // Past its age a read takes a new snapshot by itself.
  ASSERT_EQ(db_put(env, DB_FILES, "/a", "three"), 0);
  // No end_read from here on: only the snapshot's age can bring "three" into view. The deadline
  // turns a snapshot that never ages into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reader.get(env, "/a", &err) != std::optional<std::string>("three") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reader.get(env, "/a", &err), std::optional<std::string>("three"));
}

}  // namespace
