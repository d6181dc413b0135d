// db3: the SQLite helpers every local database of Fendo runs its statements
// through.
//
// Busy rule: the databases are shared by several tasks (and the shell
// extension reads the files database), so a statement that meets a busy or
// locked database is never given up while the program runs:
//   - every connection waits up to its busy time-out inside SQLite, with
//     SQLite's back-off steps taken through the clock seam (db3_busy_timeout);
//   - whole texts (sqlite3_exec_retry), the transaction statements and the
//     single parameterised statements (db3_run_retry) are run again from
//     their start every 200 ms while SQLite answers 5 or 6.
// Every one of those waits ends on shutdown; the busy code then goes back to
// the caller, so no task hangs in a retry loop while the process stops.
//
// Statements never contain values: every value is bound (db3_stmt).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

constexpr int DB3_BUSY_TIMEOUT_MS = 10000;
constexpr int DB3_RETRY_MS = 200;

// Row handler in the form of sqlite3_exec's: argument, column count, column
// texts (null for NULL), column names. Non-zero stops the statement, which
// then fails with SQLITE_ABORT.
using db3_row_fn = int (*)(void* arg, int argc, char** argv, char** names);

// sqlite3_exec, run again every 200 ms while it answers 5 or 6 (the whole
// text runs again, so give it single statements or texts that may run
// twice). SQLite's message of the final failure goes to errmsg.
int sqlite3_exec_retry(sqlite3* db, const char* sql, db3_row_fn cb, void* arg, std::string* errmsg);
// "BEGIN TRANSACTION;" / "COMMIT TRANSACTION;" with the same retry; another
// failure logs ERROR "SQL error: %s" and is returned.
int sqlite3_begin_transaction(sqlite3* db);
int sqlite3_commit_transaction(sqlite3* db);
// sqlite3_close, tried again every 200 ms while statements are unfinished
// (the connection's cached statements are finalised first).
// On shutdown the handle is handed to sqlite3_close_v2, which frees it when
// the last statement is finalised (so a walk still running stays safe).
int sqlite3_close_retry(sqlite3* db);

// A connection of one's own, closed with sqlite3_close_retry.
struct db3_conn_closer {
  void operator()(sqlite3* db) const { sqlite3_close_retry(db); }
};
using db3_conn = std::unique_ptr<sqlite3, db3_conn_closer>;

// Installs the busy wait of a connection: SQLite's own back-off steps,
// taken through the clock seam, up to ms in all; a stop request ends it.
int db3_busy_timeout(sqlite3* db, int ms);

// Opens (creating) a database file in serialized mode. On failure logs
// ERROR "Can't open database: %s, %u [%s]", closes the half-open handle and
// leaves *db null. Returns SQLite's result.
int db3_open(const std::string& path, sqlite3** db);

// Result code and message of a connection, safe on a null handle (21).
int db3_errcode(sqlite3* db);
const char* db3_errmsg(sqlite3* db);

// "Prepare err: %i,%i (%s) %s [%p]": result, the connection's error code,
// statement, SQLite's message, connection.
#define DB3_LOG_PREPARE_ERR(rc, db, sql) \
  LOG_ERROR("Prepare err: %i,%i (%s) %s [%p]", (rc), db3_errcode(db), (sql), db3_errmsg(db), (void*)(db))

// One prepared statement, finalised when it goes out of scope. Integers are
// bound and read as 64-bit; unsigned values travel as their bit pattern.
class db3_stmt {
 public:
  db3_stmt() = default;
  ~db3_stmt() { finalize(); }
  db3_stmt(const db3_stmt&) = delete;
  db3_stmt& operator=(const db3_stmt&) = delete;

  // Finalises any earlier statement first. A null connection answers 21.
  int prepare(sqlite3* db, const char* sql);
  // The same, with the statement taken from the connection's cache of idle
  // statements of that text (prepared once per connection, kept across
  // calls): for the statements the hot paths run per item. finalize gives
  // it back. Only for connections closed with sqlite3_close_retry, which
  // empties the cache first.
  int prepare_cached(sqlite3* db, const char* sql);
  // Result of sqlite3_finalize (the error of the last step, if any); 0 when
  // nothing is prepared. A cached statement is reset and given back.
  int finalize();
  sqlite3_stmt* get() const { return stmt_; }

  int bind_text(int i, std::string_view text);
  int bind_text(int i, const char* text);  // null binds NULL
  int bind_blob(int i, std::string_view bytes);
  int bind_int(int i, int64_t v);
  int bind_u64(int i, uint64_t v) { return bind_int(i, static_cast<int64_t>(v)); }
  int bind_null(int i);

  int step();
  // Steps again at once while the answer is busy (the connection's busy
  // time-out has already waited), until a stop request or an answer that a
  // new step cannot change (a stale snapshot inside a transaction).
  int step_busy();

  // Column values of the current row; views stay valid until the next step.
  std::string_view text(int col) const;
  const char* cstr(int col) const;  // "" for NULL
  std::string_view blob(int col) const;
  int64_t int64(int col) const;
  uint64_t u64(int col) const { return static_cast<uint64_t>(int64(col)); }
  bool is_null(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

// Tests: a function shown the query plan ("EXPLAIN QUERY PLAN" details,
// joined by "; ") of every statement prepare_cached prepares anew, with its
// text; nullptr switches it off.
using db3_plan_probe = std::function<void(const std::string& sql, const std::string& plan)>;
void db3_set_plan_probe(db3_plan_probe probe);

// Finalises the idle cached statements of a connection that is closing; a
// cached statement still in use is finalised when it is given back.
void db3_stmt_cache_drop(sqlite3* db);

// Binds the values of a parameterised statement; returns SQLite's result.
using db3_bind_fn = std::function<int(db3_stmt&)>;

// One parameterised statement with the busy rule of whole texts: prepare,
// bind, step through every row (each handed to cb in sqlite3_exec's form)
// and start again from the prepare every 200 ms while SQLite answers 5 or 6.
// Returns 0 or the final error, SQLite's message in errmsg.
int db3_run_retry(sqlite3* db, const char* sql, const db3_bind_fn& bind, db3_row_fn cb, void* arg, std::string* errmsg);

// One prepared write: prepare (a failure is logged as "Prepare err: ..." with
// log_prepare_sql, else as "SQL error: %i"), bind, step (again at once while
// busy); a schema change starts again from the prepare. Any answer but done
// logs "ERROR: %i". Returns 0 or the error: a constraint violation is 19,
// never a success.
int db3_write(sqlite3* db, const char* sql, const db3_bind_fn& bind, bool log_prepare_sql = true);

// The stepping of a walk: step() runs one step (answering SQLITE_MISUSE when
// the connection was closed under the walk), each row goes to on_row with
// its index (non-zero stops the walk), busy answers are stepped again and
// count toward the limit (0 = none), any other error ends the walk: a new
// step would start the statement over. *result: on_row's last answer or the
// error that ended the walk. Returns the index of the row that stopped the
// walk, else the steps taken.
uint64_t db3_walk(uint64_t limit, const std::function<int()>& step, const std::function<int(uint64_t index)>& on_row,
                  int* result);

// TRUNCATE checkpoint, up to 21 tries while it answers busy, 300 ms apart
// (logging TRACE "checkpoint busy"). try_once runs one checkpoint and fills
// the frame counts; returns the last result.
int db3_checkpoint(const std::function<int(int* log, int* ckpt)>& try_once, int* log, int* ckpt);

// The smallest text above every text that begins with prefix (bytewise), so
// that "x >= prefix AND x < upper" selects exactly the texts beginning with
// prefix; empty when no such text exists (a prefix of 0xFF bytes only).
std::string db3_prefix_upper(std::string_view prefix);

// A process-wide connection shared by the threads. Each statement runs
// under db3_shared_use: the shared lock (opening and closing take the
// exclusive one, so no statement runs on a handle that is being closed and
// a closed handle is never touched) and the statement lock, so that the
// connection runs one statement at a time. While another statement of the
// same connection keeps a read transaction open, SQLite answers a write
// busy at once, without its busy wait, and for as long as that read lasts
// once another connection has committed since it began; stepped again at
// once, such a write also keeps the reading thread from the connection's
// own mutex that it needs to end its read, and neither ever ends. Walks let
// go of both locks around their callbacks; no statement starts another
// statement of its connection while it holds them.
struct db3_shared {
  std::shared_mutex mutex;
  std::mutex statement;
  sqlite3* db = nullptr;
};

// The locks of one statement (or one short sequence of statements run one
// after the other) on a shared connection.
class db3_shared_use {
 public:
  explicit db3_shared_use(db3_shared& conn) : shared_(conn.mutex), statement_(conn.statement) {}
  void unlock() {
    statement_.unlock();
    shared_.unlock();
  }
  void lock() {
    shared_.lock();
    statement_.lock();
  }

 private:
  std::shared_lock<std::shared_mutex> shared_;
  std::unique_lock<std::mutex> statement_;
};

// Opens the connection once: when it is null, open() runs under the
// exclusive lock and its handle (null on failure) is stored.
void db3_shared_init(db3_shared& conn, const std::function<sqlite3*()>& open);

// Takes the handle out under the exclusive lock and closes it
// (sqlite3_close_retry). Returns the close's result, 0 when none was open.
int db3_shared_close(db3_shared& conn);
