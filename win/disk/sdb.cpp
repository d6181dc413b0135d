/*
 * Keeps one SQLite database open for the process and gives the other tasks reads, writes, walks
 * and transactions on it. The open functions publish a single current record, whose recursive lock
 * guards its connection, and db_env_close detaches that connection. Single-record writes go
 * through run_write, which may first join them to the calling thread's batch transaction. An open
 * transaction keeps the lock from begin to commit or rollback, so it must be ended on the thread
 * that began it, and other threads wait meanwhile. Walks take the lock row by row, and
 * db_snapshot_reader reads on a connection of its own to stay clear of that lock.
 */
#include "sdb.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "db3.h"
#include "log_line.h"
#include "md5.h"
#include "platform/clock.h"
#include "process.h"

namespace {

// The current record and every record ever published (records are never
// freed while the process runs: tasks may still hold them after a close).
std::mutex g_env_mutex;
// Guarded by g_env_mutex. Null before the first open and after a close; the record it pointed to
// stays alive in g_envs, so a pointer kept by a task remains valid and merely finds a null
// connection.
db_env* g_current = nullptr;
std::vector<std::unique_ptr<db_env>> g_envs;

// A schema change under a prepared statement starts the operation again;
// prepare_v2 already re-prepares, so this stays a short safety net.
constexpr int kSchemaRetries = 8;

// The order matters: make_env treats entries 0 and 6, the files and ids tables, as required by
// their index. An entry inserted before either of them must be matched by a change to that test.
const char* const kSchema[] = {
    ("CREATE TABLE IF NOT EXISTS files (pathname TEXT PRIMARY KEY, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, id "
     "TEXT NOT NULL DEFAULT '', pn_lo_hash TEXT NOT NULL, isdir INTEGER NOT NULL DEFAULT 0, issymlink INTEGER NOT "
     "NULL DEFAULT 0, src TEXT NOT NULL DEFAULT '', binn BLOB )"),
    "CREATE INDEX IF NOT EXISTS idx_id ON files(id)",
    "CREATE INDEX IF NOT EXISTS idx_pn_lo_hash ON files(pn_lo_hash)",
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON files(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_isdir ON files(isdir)",
    "CREATE INDEX IF NOT EXISTS idx_issymlink ON files(issymlink)",
    ("CREATE TABLE IF NOT EXISTS ids (id TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, pathname TEXT, src TEXT "
     "NOT NULL DEFAULT '', CONSTRAINT entry PRIMARY KEY(id, pathname) )"),
    "CREATE INDEX IF NOT EXISTS idx_ids_id ON ids(id)",
    // The local file of a record as the file system gave it exactly (kept
    // apart from the records peers read).
    ("CREATE TABLE IF NOT EXISTS local_stat (pathname TEXT PRIMARY KEY, kind INTEGER NOT NULL DEFAULT 0, mtime_ns "
     "INTEGER NOT NULL DEFAULT 0, ctime_ns INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, ino INTEGER "
     "NOT NULL DEFAULT 0, dev INTEGER NOT NULL DEFAULT 0, taken_ms INTEGER NOT NULL DEFAULT 0, version INTEGER NOT "
     "NULL DEFAULT 0, md5 TEXT NOT NULL DEFAULT '')"),
    "PRAGMA journal_mode=WAL",
};

// The rowid bound is taken once, when the walk starts. With a highest rowid of 40, a row the
// callback inserts gets 41 and is not visited, so a callback that writes cannot keep its own walk
// going.
const char kWalkIdsAll[] = "SELECT ROWID, id, pathname FROM ids WHERE rowid <= (select max(rowid) from ids)";
const char kWalkIdsOne[] = "SELECT ROWID, id, pathname FROM ids WHERE rowid <= (select max(rowid) from ids) AND id = ?";
const char kWalkFilesAll[] =
    "SELECT ROWID, pathname, binn FROM files WHERE rowid <= (select max(rowid) from files) ORDER BY pathname";
// A half-open range on the primary key: the prefix itself is included, the upper bound is not.
// Pathnames compare byte by byte under SQLite's default collation, so rows sharing a prefix lie
// next to each other.
const char kWalkFilesRange[] =
    "SELECT ROWID, pathname, binn FROM files WHERE rowid <= (select max(rowid) from files) AND pathname >= ? AND "
    "pathname < ? ORDER BY pathname";
const char kWalkFilesFrom[] =
    "SELECT ROWID, pathname, binn FROM files WHERE rowid <= (select max(rowid) from files) AND pathname >= ? ORDER "
    "BY pathname";

using env_lock = std::lock_guard<std::recursive_mutex>;

// Opens a fresh connection with the schema; null on failure.
// *err: SQLite's error when no record comes back.
std::unique_ptr<db_env> make_env(const std::string& path, Account* owner, const char* tag, int* err = nullptr) {
  const int ts = sqlite3_threadsafe();
  // SQLite refuses sqlite3_config once it is initialised, so a later open in the same process gets
  // SQLITE_MISUSE here. The value only goes to the trace line; the open carries on.
  const int cfg = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  const int init = sqlite3_initialize();
  LOG_TRACE("DB_OPEN: %s, %i, %i, %i, %s (%s)", path.c_str(), ts, cfg, init, sqlite3_libversion(), tag ? tag : "");
  // Numbers start at 1 and are shared by every record made, published or not. db_open makes two
  // records when its first open works, so in a fresh process the one it publishes has serial 2.
  static std::atomic<uint64_t> serials{0};
  auto env = std::make_unique<db_env>();
  env->owner = owner;
  env->serial = ++serials;
  sqlite3* db = nullptr;
  if (const int rc = db3_open(path + ".db3", &db); rc != SQLITE_OK) {
    if (err) *err = rc;
    return nullptr;
  }
  for (size_t i = 0; i < sizeof(kSchema) / sizeof(kSchema[0]); ++i) {
    std::string msg;
    int rc = sqlite3_exec_retry(db, kSchema[i], nullptr, nullptr, &msg);
    // Without the files table (0) or the ids table (6) the open is given up and the connection
    // closed. A failure of another entry, an index or the journal mode for instance, is passed
    // over and the open continues.
    if (rc != SQLITE_OK && (i == 0 || i == 6)) {
      LOG_ERROR("SQL error: %s", msg.c_str());
      sqlite3_close_retry(db);
      if (err) *err = rc;
      return nullptr;
    }
  }
  db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
  env->connection = db;
  return env;
}

// Call with g_env_mutex held. g_envs takes ownership for good, and the plain pointer handed out
// stays valid because the record itself does not move when the vector grows.
db_env* publish(std::unique_ptr<db_env> env) {
  g_current = env.get();
  g_envs.push_back(std::move(env));
  return g_current;
}

// The calling thread's batch of writes (db_batch_scope).
struct batch_state {
  db_env* env = nullptr;  // set while a scope is active
  bool allowed = false;
  bool open = false;        // its transaction is begun
  bool committing = false;  // a commit is running (its waits must not commit again)
  uint64_t began_ms = 0;
  uint64_t id = 0;  // of the open transaction (db_read_mark)
  uint32_t writes = 0;
  zv::thread_wait_hook outer_hook = nullptr;
};
// One batch per thread, so its fields need no lock. The transaction it stands for does hold the
// record's lock, which makes other threads wait until the batch commits.
thread_local batch_state t_batch;

constexpr uint64_t kBatchMaxMs = 200;
constexpr uint32_t kBatchMaxWrites = 500;

// Ends the open batch, if there is one. The state is cleared whatever the commit returns, since
// db_commit_transaction rolls back a transaction it could not commit; the next allowed write then
// begins a new one. The committing flag stops the wait hook from entering here again when the
// commit itself has to wait.
void batch_commit_now() {
  batch_state& b = t_batch;
  if (!b.open || b.committing) return;
  b.committing = true;
  db_commit_transaction(b.env);
  b.open = false;
  b.id = 0;
  b.writes = 0;
  b.committing = false;
}

// Installed by db_batch_scope as the thread's wait hook. Committing first means the thread does
// not go into a wait while holding the record's lock; the hook that was set before the scope runs
// afterwards.
void batch_wait_hook() {
  batch_commit_now();
  if (t_batch.outer_hook) t_batch.outer_hook();
}

// A write of the thread with a batch: joins it while allowed, else commits
// it first.
void batch_before_write(db_env* env) {
  batch_state& b = t_batch;
  // A write to another record, or by a thread without a scope, leaves the batch alone.
  if (b.env != env || b.committing) return;
  if (!b.allowed) {
    batch_commit_now();
    return;
  }
  // When the begin fails, for example because the thread already has a transaction of its own
  // open, open stays false. The write then still runs, inside that other transaction or by itself,
  // and is not counted.
  if (!b.open && db_begin_transaction(env) == SQLITE_OK) {
    static std::atomic<uint64_t> next_id{0};
    b.open = true;
    b.began_ms = zv::mono_ms();
    b.id = ++next_id;
    b.writes = 0;
  }
  if (b.open) ++b.writes;
}

// Runs one prepared write under the record's lock.
int run_write(db_env* env, const char* sql, const db3_bind_fn& bind, bool log_prepare_sql) {
  // When this begins a batch, the transaction keeps a level of env->lock after the function
  // returns. The lock taken on the next line is a second level, given back at the end of this one
  // write.
  batch_before_write(env);
  env_lock g(env->lock);
  return db3_write(env->connection, sql, bind, log_prepare_sql);
}

// Reads the first column of the first row as a blob copy. A failed prepare
// is logged with the statement (or as "SQL error: %i") and gives nullopt
// with *rc set; otherwise *rc is the finalising result.
std::optional<std::string> read_one(db_env* env, const char* sql, const std::function<void(db3_stmt&)>& bind,
                                    bool log_prepare_sql, int* rc_out) {
  env_lock g(env->lock);
  // Attempts 0 to 7 may go round again after SQLITE_SCHEMA, so the statement runs at most nine
  // times. bind is called on every attempt and must give the same values each time.
  for (int attempt = 0;; ++attempt) {
    db3_stmt st;
    int rc = st.prepare_cached(env->connection, sql);
    if (rc != SQLITE_OK) {
      if (log_prepare_sql)
        DB3_LOG_PREPARE_ERR(rc, env->connection, sql);
      else
        LOG_ERROR("SQL error: %i", rc);
      *rc_out = rc;
      return std::nullopt;
    }
    bind(st);
    std::optional<std::string> value;
    rc = st.step_busy();
    // The blob is copied because the statement's memory is no longer valid after the finalise
    // below.
    if (rc == SQLITE_ROW) value = std::string(st.blob(0));
    int f = st.finalize();
    if (f == SQLITE_SCHEMA && attempt < kSchemaRetries) continue;
    *rc_out = f;
    return f == SQLITE_OK ? value : std::nullopt;
  }
}

}  // namespace

// Opens once, without the write-ahead log flush of db_open and without reporting an error code.
// When a record is already current it is returned as it is, and path, owner and tag are ignored.
db_env* db_open1(const std::string& path, Account* owner, const char* tag) {
  std::lock_guard lk(g_env_mutex);
  if (g_current) return g_current;
  auto env = make_env(path, owner, tag);
  return env ? publish(std::move(env)) : nullptr;
}

// Opens twice: the first connection creates the schema and is closed again so the log is folded
// in, the second is the one published. The second open is tried even when the first failed, and
// *err is written only when that second one fails too. An already current record is returned with
// *err untouched.
db_env* db_open(const std::string& path, Account* owner, const char* tag, int* err) {
  std::lock_guard lk(g_env_mutex);
  if (g_current) return g_current;
  int rc = SQLITE_OK;
  auto env = make_env(path, owner, tag, &rc);
  if (env) {
    // Closing the only connection folds the write-ahead log into the file.
    LOG_TRACE("Flush WAL");
    sqlite3_close_retry(env->connection);
    env->connection = nullptr;
  }
  env = make_env(path, owner, tag, &rc);
  if (!env && err) *err = rc;
  return env ? publish(std::move(env)) : nullptr;
}

db_env* db_env_close() {
  db_env* env = nullptr;
  {
    // Taken only to detach the record, and released before env->lock is waited for. Otherwise a
    // long transaction on another thread would also block every open.
    std::lock_guard lk(g_env_mutex);
    env = g_current;
    g_current = nullptr;
  }
  if (env == nullptr) return nullptr;
  sqlite3* db = nullptr;
  {
    // Waits here for a transaction of another thread to commit.
    env_lock g(env->lock);
    db = env->connection;
    // Cleared under the lock but closed after it is released: a walk on another thread needs the
    // lock to notice the null connection and finalise its statement, and the close waits for that.
    env->connection = nullptr;
    if (env->txn_held) {
      // Our own open transaction: closing the connection rolls it back.
      env->txn_held = false;
      // Gives back the level taken by db_begin_transaction. Having the lock while txn_held is set
      // proves that the transaction belongs to this thread; the guard's own level goes at the end
      // of the block.
      env->lock.unlock();
    }
  }
  if (db) {
    // Loops while another thread's walk still holds a statement; the walk
    // sees the null connection at its next step and finalises.
    sqlite3_close_retry(db);
    LOG_TRACE("CLOSING DB");
  }
  return env;
}

namespace {

int put_files_row(db_env* env, const std::string& key, std::string_view value, const char* id, int is_dir,
                  int is_symlink, const char* src) {
  // Hash of the lower-cased path, by which db_get_ci finds a record whatever its letter case. Both
  // places must fold and hash alike, or records already stored are no longer found.
  const std::string hash = md5_hex(utf8_lowercase(key));
  // INSERT OR REPLACE removes an existing row and adds a new one, so the record gets a new rowid,
  // a fresh default timestamp and new entries in the indexes. db_put_state avoids this when it
  // can.
  return run_write(
        env,
        "INSERT OR REPLACE INTO files(pathname, binn, pn_lo_hash, src, id, isdir, issymlink) VALUES(?, ?, ?, ?, ?, ?, "
        "?)",
        [&](db3_stmt& st) {
          st.bind_text(1, key);
          st.bind_blob(2, value);
          st.bind_text(3, hash);
          st.bind_text(4, src);
          st.bind_text(5, id);
          st.bind_int(6, is_dir);
          return st.bind_int(7, is_symlink);
        },
        true);
}

}  // namespace

// The meaning of key and value depends on the selector. For DB_FILES they are the pathname and its
// record; for DB_IDS they are the id and a pathname, and id, is_dir and is_symlink are not used.
int db_put2(db_env* env, int selector, const std::string& key, std::string_view value, const char* id, int is_dir,
            int is_symlink, const char* src) {
  if (env == nullptr) return SQLITE_MISUSE;
  if (selector == DB_FILES) {
    LOG_TRACE("NAME: [%s] (%s) %s", id ? id : "", key.c_str(), src ? src : "");
    return put_files_row(env, key, value, id, is_dir, is_symlink, src);
  }
  if (selector == DB_IDS) {
    LOG_TRACE("NUID: [%s]->(%s)", key.c_str(), std::string(value).c_str());
    return run_write(
        env, "INSERT OR REPLACE INTO ids(id, pathname, src) VALUES(?, ?, ?)",
        [&](db3_stmt& st) {
          st.bind_text(1, key);
          st.bind_text(2, value);
          return st.bind_text(3, src);
        },
        true);
  }
  // Any other selector leaves the statement empty, which SQLite refuses.
  return run_write(env, nullptr, nullptr, true);
}

// Updates in place when the row exists with the same id and the same two flags, so its rowid and
// the index entries for those columns stay. If nothing matched, because the path is new or one of
// them differs, the whole row is written by put_files_row. The timestamp is set by hand since a
// column default applies only to inserts.
int db_put_state(db_env* env, const std::string& key, std::string_view value, const char* id, int is_dir,
                 int is_symlink, const char* src) {
  if (env == nullptr) return SQLITE_MISUSE;
  LOG_TRACE("NAME: [%s] (%s) %s", id ? id : "", key.c_str(), src ? src : "");
  env_lock g(env->lock);  // the update and its count of changed rows together
  const int rc = run_write(
      env,
      "UPDATE files SET binn = ?, src = ?, timestamp = CURRENT_TIMESTAMP WHERE pathname = ? AND id = ? AND isdir = ? "
      "AND issymlink = ?",
      [&](db3_stmt& st) {
        st.bind_blob(1, value);
        st.bind_text(2, src);
        st.bind_text(3, key);
        st.bind_text(4, id);
        st.bind_int(5, is_dir);
        return st.bind_int(6, is_symlink);
      },
      true);
  // Zero changed rows with SQLITE_OK means no row matched. sqlite3_changes belongs to the
  // connection, not to the statement, so a write by another thread in between would falsify it.
  if (rc != SQLITE_OK || sqlite3_changes(env->connection) != 0) return rc;
  return put_files_row(env, key, value, id, is_dir, is_symlink, src);
}

int db_put(db_env* env, int selector, const std::string& key, std::string_view value) {
  return db_put2(env, selector, key, value, "", 0, 0, "obsoleted");
}

// Empty with *err SQLITE_OK means there is no such record; empty with another code means the read
// failed. A null env gives SQLITE_MISUSE. The selector is ignored: the files table is read in
// either case.
std::optional<std::string> db_get(db_env* env, int /*selector*/, const std::string& path, int* err) {
  int rc = SQLITE_MISUSE;
  std::optional<std::string> value;
  if (env) {
    value = read_one(
        env, "SELECT binn FROM files WHERE pathname = ?", [&](db3_stmt& st) { st.bind_text(1, path); }, true, &rc);
  }
  if (err) *err = rc;
  return value;
}

int db_stat_put(db_env* env, const std::string& path, const local_stat_row& row) {
  if (env == nullptr) return SQLITE_MISUSE;
  return run_write(
      env,
      "INSERT OR REPLACE INTO local_stat(pathname, kind, mtime_ns, ctime_ns, size, ino, dev, taken_ms, version, md5) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](db3_stmt& st) {
        st.bind_text(1, path);
        st.bind_int(2, row.stamp.kind);
        st.bind_u64(3, row.stamp.mtime_ns);
        st.bind_u64(4, row.stamp.ctime_ns);
        st.bind_u64(5, row.stamp.size);
        st.bind_u64(6, row.stamp.ino);
        st.bind_u64(7, row.stamp.dev);
        st.bind_u64(8, row.taken_ms);
        st.bind_u64(9, row.version);
        return st.bind_text(10, row.md5);
      },
      true);
}

// A missing row and a failed read both come back empty. The columns are read by position, 0 for
// kind up to 8 for md5, so the SELECT list and the assignments below must change together.
std::optional<local_stat_row> db_stat_get(db_env* env, const std::string& path) {
  if (env == nullptr) return std::nullopt;
  static const char kSql[] =
      "SELECT kind, mtime_ns, ctime_ns, size, ino, dev, taken_ms, version, md5 FROM local_stat WHERE pathname = ?";
  env_lock g(env->lock);
  db3_stmt st;
  if (int rc = st.prepare_cached(env->connection, kSql); rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, env->connection, kSql);
    return std::nullopt;
  }
  st.bind_text(1, path);
  if (st.step_busy() != SQLITE_ROW) return std::nullopt;
  local_stat_row row;
  row.stamp.kind = static_cast<zv::file_stamp::kind_t>(st.int64(0));
  row.stamp.mtime_ns = st.u64(1);
  row.stamp.ctime_ns = st.u64(2);
  row.stamp.size = st.u64(3);
  row.stamp.ino = st.u64(4);
  row.stamp.dev = st.u64(5);
  row.taken_ms = st.u64(6);
  row.version = st.u64(7);
  row.md5 = st.cstr(8);
  return row;
}

int db_stat_del(db_env* env, const std::string& path) {
  if (env == nullptr) return SQLITE_MISUSE;
  return run_write(
      env, "DELETE FROM local_stat WHERE pathname = ?", [&](db3_stmt& st) { return st.bind_text(1, path); }, true);
}

db_snapshot_reader::~db_snapshot_reader() {
  if (db_ == nullptr) return;
  end_read();
  sqlite3_close_retry(db_);
}

// read_since_ms_ is 0 exactly when no read transaction is open. It is cleared first, and a COMMIT
// that fails is followed by a ROLLBACK, so the next get can begin a new snapshot.
void db_snapshot_reader::end_read() {
  if (read_since_ms_ == 0) return;
  read_since_ms_ = 0;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Reads from a snapshot that is renewed once it is SDB_SNAPSHOT_MS old, so a result can lag behind
// by that much. Being another connection, it does not see writes that are not yet committed,
// including those in the calling thread's own batch. Without a usable connection or transaction it
// falls back to db_get.
std::optional<std::string> db_snapshot_reader::get(db_env* env, const std::string& path, int* err) {
  if (!tried_ && env != nullptr) {
    // The private connection is tried once per reader. After a failure db_ stays null and later
    // calls go straight to db_get.
    tried_ = true;
    std::string file;
    {
      env_lock g(env->lock);
      if (env->connection) {
        const char* f = sqlite3_db_filename(env->connection, "main");
        file = f ? f : "";
      }
    }
    sqlite3* h = nullptr;
    // NOMUTEX leaves out SQLite's own locking for this connection, so one reader object must not
    // be used by two threads at once.
    if (!file.empty() &&
        sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      db3_busy_timeout(h, DB3_BUSY_TIMEOUT_MS);
      db_ = h;
    } else {
      // sqlite3_open_v2 can hand back a handle even when it fails, and that handle has to be
      // closed.
      sqlite3_close_retry(h);
    }
  }
  if (db_ == nullptr) return db_get(env, DB_FILES, path, err);
  if (read_since_ms_ != 0 && zv::mono_ms() - read_since_ms_ >= SDB_SNAPSHOT_MS) end_read();
  if (read_since_ms_ == 0) {
    // The snapshot is taken by the first read after it.
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return db_get(env, DB_FILES, path, err);
    // At least 1, because 0 stands for no open snapshot.
    read_since_ms_ = std::max<uint64_t>(zv::mono_ms(), 1);
    // Asked once per snapshot (it takes the snapshot): in an empty table
    // (the first scan of a folder) no read of this snapshot finds a record.
    db3_stmt any;
    // Only a clean SQLITE_DONE counts as empty. An error leaves empty_ false, so the ordinary read
    // below runs and reports its own result.
    empty_ = any.prepare_cached(db_, "SELECT 1 FROM files LIMIT 1") == SQLITE_OK && any.step_busy() == SQLITE_DONE;
  }
  if (empty_) {
    if (err) *err = SQLITE_OK;
    return std::nullopt;
  }
  static const char kSql[] = "SELECT binn FROM files WHERE pathname = ?";
  db3_stmt st;
  int rc = st.prepare_cached(db_, kSql);
  if (rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, db_, kSql);
    if (err) *err = rc;
    return std::nullopt;
  }
  st.bind_text(1, path);
  std::optional<std::string> value;
  rc = st.step_busy();
  if (rc == SQLITE_ROW) value = std::string(st.blob(0));
  rc = st.finalize();
  if (err) *err = rc;
  return rc == SQLITE_OK ? value : std::nullopt;
}

std::optional<std::string> db_get_ro(db_env* env, int selector, const std::string& path, int* err) {
  return db_get(env, selector, path, err);
}

// Matches by the hash of the lower-cased path. With exclude set, the exact spelling is left out:
// asked for "A.txt", it can return the record of "a.txt" but not that of "A.txt". Unlike db_get, a
// missing record gives DB_NOTFOUND in *err.
std::optional<std::string> db_get_ci(db_env* env, int /*selector*/, const std::string& path, int* err, bool exclude) {
  int rc = SQLITE_MISUSE;
  std::optional<std::string> value;
  if (env) {
    const std::string hash = md5_hex(utf8_lowercase(path));
    const char* sql = exclude ? "SELECT binn FROM files WHERE pn_lo_hash = ? and pathname != ?"
                              : "SELECT binn FROM files WHERE pn_lo_hash = ?";
    value = read_one(
        env, sql,
        [&](db3_stmt& st) {
          st.bind_text(1, hash);
          if (exclude) st.bind_text(2, path);
        },
        false, &rc);
    if (rc == SQLITE_OK && !value) rc = DB_NOTFOUND;
  }
  if (err) *err = rc;
  return value;
}

// With a value the row goes only if it still holds exactly that value, so a record changed in the
// meantime is kept. Without one, DB_IDS removes every pathname stored under the id.
int db_del(db_env* env, int selector, const std::string& key, std::optional<std::string_view> value) {
  if (env == nullptr) return SQLITE_MISUSE;
  const char* sql = nullptr;
  if (selector == DB_IDS)
    sql = value ? "DELETE FROM ids where id = ? and pathname = ?" : "DELETE FROM ids where id = ?";
  else if (selector == DB_FILES)
    sql = value ? "DELETE FROM files where pathname = ? and binn = ?" : "DELETE FROM files where pathname = ?";
  return run_write(
      env, sql,
      [&](db3_stmt& st) {
        st.bind_text(1, key);
        if (value) {
          // The bound type has to fit the column: SQLite does not treat a text and a blob as equal
          // even when their bytes are, so a blob bound against ids.pathname would match nothing.
          if (selector == DB_IDS)
            st.bind_text(2, *value);
          else
            st.bind_blob(2, *value);
        }
        return SQLITE_OK;
      },
      false);
}

int db_delete_all(db_env* env) {
  if (env == nullptr) return SQLITE_MISUSE;
  env_lock g(env->lock);
  // A failure of either leaves state behind; neither may read as success.
  const int files = sqlite3_exec_retry(env->connection, "DELETE FROM files", nullptr, nullptr, nullptr);
  const int ids = sqlite3_exec_retry(env->connection, "DELETE FROM ids", nullptr, nullptr, nullptr);
  const int stats = sqlite3_exec_retry(env->connection, "DELETE FROM local_stat", nullptr, nullptr, nullptr);
  // All three deletes are tried even when an earlier one fails; the first failure in the order
  // files, ids, local_stat is the one returned.
  return files != SQLITE_OK ? files : ids != SQLITE_OK ? ids : stats;
}

// Steps through the rows with the lock held only for each step, not while cb runs, so the callback
// may use the database and other threads can write between rows. The key and value views point
// into the statement and are valid only during the callback; copy what must outlive it.
uint64_t db_for_each(db_env* env, int selector, std::optional<std::string_view> key, uint64_t limit,
                     const db_walk_fn& cb, int* cb_result) {
  if (cb_result) *cb_result = 0;
  if (env == nullptr) return 0;
  const bool files = selector == DB_FILES;
  std::string upper;
  const char* sql;
  if (!files) {
    sql = key ? kWalkIdsOne : kWalkIdsAll;
  } else if (!key) {
    sql = kWalkFilesAll;
  } else {
    if (key->empty()) {
      // An empty prefix would match every row; a whole walk passes no key.
      LOG_ERROR("Refused walk with an empty prefix");
      return 0;
    }
    // An empty upper bound means that no string closes the range, and the walk then runs from the
    // prefix to the end of the table.
    upper = db3_prefix_upper(*key);
    sql = upper.empty() ? kWalkFilesFrom : kWalkFilesRange;
  }

  db3_stmt st;
  sqlite3* db = nullptr;
  {
    env_lock g(env->lock);
    db = env->connection;
    int rc = st.prepare_cached(db, sql);
    if (rc != SQLITE_OK) {
      DB3_LOG_PREPARE_ERR(rc, db, sql);
      return 0;
    }
    if (key) st.bind_text(1, *key);
    if (!upper.empty()) st.bind_text(2, upper);
  }

  const uint64_t i = db3_walk(
      limit,
      [&] {
        env_lock g(env->lock);
        // Closed (or closed and reopened) under the walk: end it.
        return env->connection == db ? st.step() : SQLITE_MISUSE;
      },
      [&](uint64_t index) {
        const std::string_view k = st.text(1);
        const std::string_view v = files ? st.blob(2) : st.text(2);
        return cb ? cb(env, selector, index, k, v) : 0;
      },
      cb_result);
  // Finalising uses the connection, so it needs the lock again.
  env_lock g(env->lock);
  st.finalize();
  return i;
}

uint64_t db_iterate(db_env* env, int selector, std::optional<std::string_view> key, uint64_t limit,
                    const db_walk_fn& cb, int* cb_result) {
  return db_for_each(env, selector, key, limit, cb, cb_result);
}

// Lets a caller keep other threads' writes on this record out across several calls. The lock is
// recursive, so the functions here can still be called while it is held. A null env gives a lock
// object that owns nothing.
std::unique_lock<std::recursive_mutex> db_lock_rows(db_env* env) {
  return env ? std::unique_lock<std::recursive_mutex>(env->lock) : std::unique_lock<std::recursive_mutex>();
}

int db_begin_transaction(db_env* env) {
  if (env == nullptr) return SQLITE_MISUSE;
  env->lock.lock();  // kept until the commit
  int rc = env->connection ? sqlite3_begin_transaction(env->connection) : SQLITE_MISUSE;
  // In both cases only the level just taken is released. If SQLite ended the earlier transaction
  // by itself, txn_held and its level are still in place: the new begin succeeds and takes them
  // over.
  if (rc != SQLITE_OK || env->txn_held) {
    // Failed, or nested inside our own transaction (SQLite refuses that).
    env->lock.unlock();
    return rc;
  }
  env->txn_held = true;
  return SQLITE_OK;
}

int db_commit_transaction(db_env* env) {
  if (env == nullptr) return SQLITE_MISUSE;
  // Another thread's transaction: wait for its commit; ours: re-enter.
  env_lock g(env->lock);
  sqlite3* db = env->connection;
  int rc = db ? sqlite3_commit_transaction(db) : SQLITE_MISUSE;
  if (env->txn_held) {
    if (rc != SQLITE_OK && db && !sqlite3_get_autocommit(db)) {
      // Keeping it open would keep every other thread waiting.
      LOG_ERROR("Rollback after failed commit, err=%i", rc);
      sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    }
    // The flag and the extra lock level go only once SQLite is back in autocommit mode. If the
    // rollback failed as well, both stay, in step with the transaction that is still open.
    if (!db || sqlite3_get_autocommit(db)) {
      env->txn_held = false;
      env->lock.unlock();
    }
  }
  return rc;
}

int db_rollback_transaction(db_env* env) {
  if (env == nullptr) return SQLITE_MISUSE;
  env_lock g(env->lock);
  sqlite3* db = env->connection;
  int rc = SQLITE_MISUSE;
  // Autocommit means no transaction is open, perhaps because SQLite already rolled it back after
  // an error. That counts as success, and the lock level is still released below.
  if (db) rc = sqlite3_get_autocommit(db) ? SQLITE_OK : sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) LOG_ERROR("SQL error: %i", rc);
  if (env->txn_held && (!db || sqlite3_get_autocommit(db))) {
    env->txn_held = false;
    env->lock.unlock();
  }
  return rc;
}

// A negative cache_size is a size in KiB, a positive one a number of pages. A kib of 8192 becomes
// cache_size=-8192; 0 or less restores the default.
int db_set_cache_kib(db_env* env, int kib) {
  if (env == nullptr) return SQLITE_MISUSE;
  env_lock g(env->lock);
  if (env->connection == nullptr) return SQLITE_MISUSE;
  // SQLite's default: 2,000 KiB.
  const std::string sql = "PRAGMA cache_size=-" + std::to_string(kib > 0 ? kib : 2000);
  return sqlite3_exec(env->connection, sql.c_str(), nullptr, nullptr, nullptr);
}

int db_checkpoint(db_env* env) {
  if (env == nullptr) return SQLITE_MISUSE;
  int log = 0, ckpt = 0;
  // The lock is taken inside the callback, so it is held for the checkpoint call itself and not
  // for anything db3_checkpoint does around it.
  int rc = db3_checkpoint(
      [env](int* l, int* c) {
        env_lock g(env->lock);
        if (env->connection == nullptr) return SQLITE_MISUSE;
        return sqlite3_wal_checkpoint_v2(env->connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, l, c);
      },
      &log, &ckpt);
  // A complete TRUNCATE checkpoint leaves both counts at 0, so only a failed or partial one is
  // traced.
  if (rc != SQLITE_OK || log != 0 || ckpt != 0) LOG_TRACE("res=%i, log=%i, ckpt=%i", rc, log, ckpt);
  return rc;
}

// Starts with batching off: writes commit one by one until db_batch_allow(true). Turning it off
// again does not commit by itself; the next write or the end of the scope does.
db_batch_scope::db_batch_scope(db_env* env) {
  batch_commit_now();
  t_batch.env = env;
  t_batch.allowed = false;
  t_batch.outer_hook = zv::set_thread_wait_hook(batch_wait_hook);
}

db_batch_scope::~db_batch_scope() {
  // Must come before the reset below, which forgets the record and the open transaction the commit
  // needs.
  batch_commit_now();
  zv::set_thread_wait_hook(t_batch.outer_hook);
  t_batch = batch_state();
}

void db_batch_allow(bool allow) { t_batch.allowed = allow; }

// A number to compare with an earlier one to see whether the database changed.
// sqlite3_total_changes64 counts rows changed through this connection, while data_version moves
// when another connection commits. 0 is also the answer for a null or closed record.
uint64_t db_change_count(db_env* env) {
  if (env == nullptr) return 0;
  env_lock g(env->lock);
  if (env->connection == nullptr) return 0;
  // Both counts only grow, so their sum moves whenever either does.
  uint64_t others = 0;
  db3_stmt st;
  if (st.prepare_cached(env->connection, "PRAGMA data_version") == SQLITE_OK && st.step() == SQLITE_ROW)
    others = static_cast<uint64_t>(st.int64(0));
  st.finalize();
  return static_cast<uint64_t>(sqlite3_total_changes64(env->connection)) + others;
}

// Marks a point within the thread's open batch; without one the default mark is returned. The
// transaction keeps other threads off the connection, so two marks with the same batch and the
// same changes have no changed row between them.
db_read_mark db_read_mark_now(db_env* env) {
  const batch_state& b = t_batch;
  db_read_mark m;
  if (env == nullptr || b.env != env || !b.open) return m;
  env_lock g(env->lock);
  // Only while the transaction is really ours (a failed commit ends it).
  if (env->connection == nullptr || !env->txn_held || sqlite3_get_autocommit(env->connection)) return m;
  m.batch = b.id;
  m.changes = sqlite3_total_changes64(env->connection);
  return m;
}

// Applies the batch limits, which the writes themselves do not check, so a long loop has to call
// this between items. A batch of 499 writes after 150 ms stays open; the 500th write or an age of
// 200 ms makes the next tick commit it.
void db_batch_tick() {
  const batch_state& b = t_batch;
  if (b.open && (b.writes >= kBatchMaxWrites || zv::mono_ms() - b.began_ms >= kBatchMaxMs)) batch_commit_now();
}

void db_batch_commit() { batch_commit_now(); }

const char* db_strerror(int err) { return sqlite3_errstr(err); }
int db_set_check_mode(int flag) { return flag; }
