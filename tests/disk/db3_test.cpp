/*
 * Exercises the SQLite retry helpers on a real WAL database made afresh for each fixture test.
 * Lock tests hold the write lock on the same file, start an insert on another thread and watch its
 * runs, so they release the lock or request a stop at a known point of the wait. The others check
 * which errors come back at once, how values are bound and how a close behaves during shutdown.
 * The prefix table at the end needs no database.
 */
#include "db3.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/clock.h"
#include "support/sqlite_lock.h"
#include "support/temp_home.h"

namespace {

struct Db3Test : ::testing::Test {
  zvtest::TempHome home;
  // Members are initialised in declaration order, so home has to stay above file.
  std::string file = home.path("t.db3");
  sqlite3* db = nullptr;

  void SetUp() override {
    zv::set_wait_scale(0.001);  // the 10 s busy time-out takes ~0.1 s
    ASSERT_EQ(db3_open(file, &db), SQLITE_OK);
    db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
    ASSERT_EQ(sqlite3_exec_retry(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec_retry(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close_retry(db);
    // The wait scale and the stop request outlive the fixture; a stop left set would end the waits
    // of later tests early.
    zv::set_wait_scale(1.0);
    zv::reset_stop_for_tests();
  }
  int64_t count() {
    // Stays -1 when the query fails, so a failed read can't pass for an empty table.
    int64_t n = -1;
    sqlite3_exec(
        db, "SELECT count(*) FROM t",
        [](void* p, int, char** v, char**) {
          *static_cast<int64_t*>(p) = std::atoll(v[0]);
          return 0;
        },
        &n, nullptr);
    return n;
  }
};

TEST_F(Db3Test, WriteLockHeldPastTheBusyTimeoutEndsInSuccess) {
  zvtest::WriteLockHolder other(file);
  ASSERT_TRUE(other.locked());
  // Made before the thread starts, so that the first run of the INSERT can't be missed.
  zvtest::StatementRuns runs(db);
  auto result = std::async(std::launch::async, [&] {
    std::string msg;
    return sqlite3_exec_retry(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, &msg);
  });
  // The first try waited out the busy time-out and ended busy.
  ASSERT_TRUE(runs.wait_ended(1));
  // The lock goes only after one whole try has failed, so SQLITE_OK must come from a later try.
  other.release();
  EXPECT_EQ(result.get(), SQLITE_OK);
  EXPECT_EQ(count(), 1);
}

TEST_F(Db3Test, SyntaxErrorReturnsAtOnceWithTheMessage) {
  zvtest::WriteLockHolder other(file);  // a retry would wait for this lock forever
  std::string msg;
  // VALUE instead of VALUES fails while the statement is compiled, before the write lock matters.
  EXPECT_EQ(sqlite3_exec_retry(db, "INSERT INTO t VALUE(1)", nullptr, nullptr, &msg), SQLITE_ERROR);
  EXPECT_NE(msg.find("syntax error"), std::string::npos) << msg;
}

TEST_F(Db3Test, ShutdownEndsTheBusyWait) {
  zv::set_wait_scale(1.0);  // real 10 s time-outs: only the stop request ends them
  zvtest::WriteLockHolder other(file);
  zvtest::StatementRuns runs(db);
  auto exec = std::async(std::launch::async,
                         [&] { return sqlite3_exec_retry(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr); });
  db3_stmt st;
  ASSERT_EQ(st.prepare(db, "INSERT INTO t VALUES(2)"), SQLITE_OK);
  ASSERT_TRUE(runs.wait_started(1));  // waiting inside the busy time-out
  // The lock stays held to the end, so success is impossible: the stop has to end the wait under
  // way and the two begun after it.
  zv::request_stop();
  EXPECT_EQ(exec.get(), SQLITE_BUSY);
  EXPECT_EQ(st.step_busy(), SQLITE_BUSY);
  std::string msg;
  EXPECT_EQ(db3_run_retry(
                db, "INSERT INTO t VALUES(?)", [](db3_stmt& s) { return s.bind_int(1, 3); }, nullptr, nullptr, &msg),
            SQLITE_BUSY);
}

TEST_F(Db3Test, ConstraintViolationIsAnError) {
  ASSERT_EQ(sqlite3_exec_retry(db, "CREATE TABLE n (x TEXT NOT NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::internal::CaptureStdout();
  // REPLACE puts the column's default in place of a NULL; x has none, so the insert fails with
  // SQLITE_CONSTRAINT, code 19.
  EXPECT_EQ(db3_write(db, "INSERT OR REPLACE INTO n VALUES(?)", [](db3_stmt& s) { return s.bind_null(1); }),
            SQLITE_CONSTRAINT);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: 19"), std::string::npos) << out;
  EXPECT_EQ(db3_write(db, "INSERT INTO n VALUES(?)", [](db3_stmt& s) { return s.bind_text(1, "x"); }), SQLITE_OK);
}

TEST_F(Db3Test, TransactionStatements) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sqlite3_commit_transaction(db), SQLITE_ERROR);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SQL error: cannot commit - no transaction is active"), std::string::npos) << out;
  // The connection stays usable.
  EXPECT_EQ(sqlite3_begin_transaction(db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec_retry(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_commit_transaction(db), SQLITE_OK);
  EXPECT_EQ(count(), 1);
}

TEST_F(Db3Test, CloseOnShutdownLeavesAnUnfinishedStatementUsable) {
  db3_stmt st;
  ASSERT_EQ(st.prepare(db, "SELECT x FROM t"), SQLITE_OK);
  zv::request_stop();
  // st is finalized further down in this same thread, so a close that waited for it would never
  // return.
  EXPECT_EQ(sqlite3_close_retry(db), SQLITE_OK);
  // TearDown closes db too; without this it would close the same handle again.
  db = nullptr;
  // The connection lives on until its last statement goes (ASan watches).
  EXPECT_EQ(st.step(), SQLITE_DONE);
  EXPECT_EQ(st.finalize(), SQLITE_OK);
}

TEST_F(Db3Test, ParameterisedStatementsBindValues) {
  // Pasted into the SQL, this would end the VALUES list and drop t. Bound, it is one value, and
  // the INTEGER column keeps it as text because it doesn't look like a number.
  const char* hostile = "1); DROP TABLE t; --";
  std::string msg;
  ASSERT_EQ(
      db3_run_retry(
          db, "INSERT INTO t VALUES(?)", [&](db3_stmt& s) { return s.bind_text(1, hostile); }, nullptr, nullptr, &msg),
      SQLITE_OK);
  std::string seen;
  ASSERT_EQ(db3_run_retry(
                db, "SELECT x FROM t", nullptr,
                [](void* p, int, char** v, char**) {
                  *static_cast<std::string*>(p) = v[0];
                  return 0;
                },
                &seen, &msg),
            SQLITE_OK);
  EXPECT_EQ(seen, hostile);
  // A handler that stops the statement makes it fail like sqlite3_exec.
  EXPECT_EQ(db3_run_retry(
                db, "SELECT x FROM t", nullptr, [](void*, int, char**, char**) { return 1; }, nullptr, &msg),
            SQLITE_ABORT);
}

// The upper bound ends the range of strings that start with the prefix: trailing 0xFF bytes go,
// then the last byte left rises by one. So "/a/" gives "/a0", as '/' is 0x2F and '0' is 0x30, and
// "a\xff" gives "b". An empty result means no bound exists. The last literal is split because
// "\xbf0" would be read as one escape.
TEST(Db3PrefixUpper, Table) {
  const struct {
    std::string prefix, upper;
  } cases[] = {
      {"/a/", "/a0"},
      {"/a_b/", "/a_b0"},
      {"", ""},
      {"\xff\xff", ""},
      {"a\xff", "b"},
      {"/\xd0\xbf/",
       "/\xd0\xbf"
       "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(db3_prefix_upper(c.prefix), c.upper) << c.prefix;
}

}  // namespace
