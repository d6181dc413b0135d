/*
 * Runs SQLite statements so that busy answers are waited out and prepared statements are reused. A
 * connection comes from db3_open; db3_busy_timeout adds the wait inside SQLite, and the retry
 * functions run a statement again when that wait was not enough. db3_stmt owns one statement at a
 * time, either its own or one borrowed from a process-wide cache, keyed by connection and text,
 * which gets it back in finalize. One mutex guards that cache together with the set of closing
 * connections, so sqlite3_close_retry and a late give-back cannot miss each other.
 */
#include "db3.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log_line.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"

namespace {

bool busy_or_locked(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

// SQLite's default back-off (ms per try); after the table, 100 ms steps.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Entry i is the sum of the delays before try i: kTotals[3] = 1 + 2 + 5 = 8.
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kSteps = sizeof(kDelays) / sizeof(kDelays[0]);

int busy_handler(void* arg, int count) {
  const int timeout = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  int delay, prior;
  if (count < kSteps) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    delay = kDelays[kSteps - 1];
    // Past the table each try adds 100 ms: count 12 gives 228 + 100 * 1 = 328 ms already waited.
    prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  }
  // The last wait is cut to fit. With a 10000 ms timeout, count 108 has 9928 ms behind it and
  // waits 72; count 109 gets a negative delay and returns 0, which makes SQLite answer busy.
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  // Inside a running statement: the thread's wait hook must not touch the
  // connection now.
  const zv::thread_wait_hook hook = zv::set_thread_wait_hook(nullptr);
  const bool waited = zv::wait_ms(static_cast<uint64_t>(delay));
  zv::set_thread_wait_hook(hook);
  return waited ? 1 : 0;
}

// A busy answer that no new try can change: a write inside a read
// transaction whose snapshot is stale.
bool retry_hopeless(sqlite3* db) {
  // The result codes compared elsewhere are the primary ones, so the snapshot case shows only in
  // the extended code. It reads the connection's last error, so ask before another call on that
  // connection replaces it.
  return db && sqlite3_extended_errcode(db) == SQLITE_BUSY_SNAPSHOT && !sqlite3_get_autocommit(db);
}

// Idle cached statements per connection, by text. A statement in use is
// out of the cache, so no two threads ever step the same one.
struct stmt_cache {
  std::mutex mutex;
  // A multimap, because two threads running the same text at once each hold a statement of their
  // own and both may come back.
  std::unordered_map<sqlite3*, std::unordered_multimap<std::string, sqlite3_stmt*>> idle;
  // Connections being closed: a statement given back for one is finalised.
  // An address leaves the set when an open hands it out again.
  std::unordered_set<sqlite3*> closing;
};

stmt_cache& cache() {
  static auto* c = new stmt_cache();  // never destroyed: connections may outlive static destructors
  return *c;
}

constexpr size_t kMaxIdlePerConnection = 64;

std::mutex g_probe_mutex;
db3_plan_probe g_probe;
// Lets prepare_cached skip the probe's mutex when no probe is set; probe_plan checks the function
// itself again under the lock.
std::atomic<bool> g_probing{false};

void probe_plan(sqlite3* db, const char* sql) {
  db3_plan_probe probe;
  {
    std::lock_guard lk(g_probe_mutex);
    // Copied so that the probe runs without the lock held and may itself call db3_set_plan_probe.
    probe = g_probe;
  }
  if (!probe) return;
  std::string plan;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!plan.empty()) plan += "; ";
      const unsigned char* detail = sqlite3_column_text(st, 3);
      plan += detail ? reinterpret_cast<const char*>(detail) : "";
    }
  }
  sqlite3_finalize(st);
  probe(sql, plan);
}

sqlite3_stmt* cache_take(sqlite3* db, const char* sql) {
  stmt_cache& c = cache();
  std::lock_guard lk(c.mutex);
  auto conn = c.idle.find(db);
  if (conn == c.idle.end()) return nullptr;
  auto it = conn->second.find(sql);
  if (it == conn->second.end()) return nullptr;
  sqlite3_stmt* st = it->second;
  // Erasing the entry hands ownership to the caller, who must return the statement through
  // cache_give_back or finalise it.
  conn->second.erase(it);
  return st;
}

void cache_give_back(sqlite3_stmt* st) {
  sqlite3* db = sqlite3_db_handle(st);
  stmt_cache& c = cache();
  std::lock_guard lk(c.mutex);
  auto& idle = c.idle[db];
  // Checked under the same lock that db3_stmt_cache_drop holds while it marks the connection, so a
  // statement is either finalised there or here, and none is parked on a closing handle.
  if (c.closing.count(db) != 0 || idle.size() >= kMaxIdlePerConnection) {
    sqlite3_finalize(st);
    return;
  }
  idle.emplace(sqlite3_sql(st), st);
}

int transaction_statement(sqlite3* db, const char* sql) {
  std::string msg;
  int rc = sqlite3_exec_retry(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) LOG_ERROR("SQL error: %s", msg.c_str());
  return rc;
}

}  // namespace

int sqlite3_exec_retry(sqlite3* db, const char* sql, db3_row_fn cb, void* arg, std::string* errmsg) {
  if (errmsg) errmsg->clear();
  for (;;) {
    char* msg = nullptr;
    int rc = db ? sqlite3_exec(db, sql, cb, arg, &msg) : SQLITE_MISUSE;
    if (errmsg) {
      if (msg)
        *errmsg = msg;
      else if (rc != SQLITE_OK)
        *errmsg = db3_errmsg(db);
    }
    sqlite3_free(msg);
    // With a stale snapshot the caller has to end its transaction first; repeating the statement
    // inside it would get the same answer.
    if (!busy_or_locked(rc) || retry_hopeless(db)) return rc;
    if (!zv::wait_ms(DB3_RETRY_MS)) return rc;
  }
}

int sqlite3_begin_transaction(sqlite3* db) { return transaction_statement(db, "BEGIN TRANSACTION;"); }
// A COMMIT that answers busy leaves the transaction open, which is why it can simply be run again.
int sqlite3_commit_transaction(sqlite3* db) { return transaction_statement(db, "COMMIT TRANSACTION;"); }

int sqlite3_close_retry(sqlite3* db) {
  for (;;) {
    // Idle cached statements count as unfinished for sqlite3_close and would keep it busy on every
    // try.
    db3_stmt_cache_drop(db);
    int rc = sqlite3_close(db);
    if (rc != SQLITE_BUSY) return rc;
    if (!zv::wait_ms(DB3_RETRY_MS)) return sqlite3_close_v2(db);
  }
}

int db3_busy_timeout(sqlite3* db, int ms) {
  if (db == nullptr) return SQLITE_MISUSE;
  // The timeout travels in the pointer value itself, so there is no object to keep alive for the
  // handler.
  return sqlite3_busy_handler(db, busy_handler, reinterpret_cast<void*>(static_cast<intptr_t>(ms)));
}

int db3_open(const std::string& path, sqlite3** db) {
  *db = nullptr;
  // The databases are the account's own: private before SQLite makes them
  // (their -wal and -shm files take the database's mode).
  if (const int e = zv::make_private_file(path); e != 0) LOG_ERROR("Can't make %s private (%i)", path.c_str(), e);
  // Companion files left by an earlier run keep the mode they had, so it is set here too. Their
  // absence is normal and not logged.
  for (const char* companion : {"-wal", "-shm"})
    if (chmod((path + companion).c_str(), 0600) != 0 && errno != ENOENT)
      LOG_ERROR("Can't make %s%s private (%i)", path.c_str(), companion, errno);
  sqlite3* h = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    LOG_ERROR("Can't open database: %s, %u [%s]", h ? sqlite3_errmsg(h) : sqlite3_errstr(rc), static_cast<unsigned>(rc),
              path.c_str());
    // SQLite usually hands out a handle even when the open fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close_retry(h);
    return rc;
  }
  {
    stmt_cache& c = cache();
    std::lock_guard lk(c.mutex);
    // SQLite may reuse the address of a closed connection. Left in the set, it would make every
    // statement given back for the new connection be finalised instead of cached.
    c.closing.erase(h);
  }
  *db = h;
  return SQLITE_OK;
}

void db3_stmt_cache_drop(sqlite3* db) {
  if (db == nullptr) return;
  stmt_cache& c = cache();
  std::lock_guard lk(c.mutex);
  c.closing.insert(db);
  auto conn = c.idle.find(db);
  if (conn == c.idle.end()) return;
  for (auto& [sql, st] : conn->second) sqlite3_finalize(st);
  c.idle.erase(conn);
}

int db3_errcode(sqlite3* db) { return db ? sqlite3_errcode(db) : SQLITE_MISUSE; }
const char* db3_errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_MISUSE); }

// --- db3_stmt -------------------------------------------------------------

int db3_stmt::prepare(sqlite3* db, const char* sql) {
  finalize();
  if (db == nullptr || sql == nullptr || *sql == 0) return SQLITE_MISUSE;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) finalize();
  return rc;
}

int db3_stmt::prepare_cached(sqlite3* db, const char* sql) {
  finalize();
  if (db == nullptr || sql == nullptr || *sql == 0) return SQLITE_MISUSE;
  if ((stmt_ = cache_take(db, sql)) != nullptr) {
    cached_ = true;
    return SQLITE_OK;
  }
  // The persistent flag tells SQLite that the statement will be kept for long, so it spares the
  // connection's small lookaside memory.
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    finalize();
    return rc;
  }
  cached_ = true;
  if (g_probing.load(std::memory_order_relaxed)) probe_plan(db, sql);
  return rc;
}

void db3_set_plan_probe(db3_plan_probe probe) {
  std::lock_guard lk(g_probe_mutex);
  // Must come before the move below, after which probe no longer tells whether a function was
  // given.
  g_probing.store(static_cast<bool>(probe));
  g_probe = std::move(probe);
}

int db3_stmt::finalize() {
  if (stmt_ == nullptr) return SQLITE_OK;
  int rc;
  if (cached_) {
    rc = sqlite3_reset(stmt_);
    // A reset keeps the bound values; without this the next user of the statement would inherit
    // any parameter it does not bind.
    sqlite3_clear_bindings(stmt_);
    cache_give_back(stmt_);
  } else {
    rc = sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = false;
  return rc;
}

int db3_stmt::bind_text(int i, std::string_view text) {
  // A default string_view has a null data pointer, which SQLite would bind as NULL; "" keeps it an
  // empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the
  // call.
  return sqlite3_bind_text(stmt_, i, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
int db3_stmt::bind_text(int i, const char* text) { return text ? bind_text(i, std::string_view(text)) : bind_null(i); }
int db3_stmt::bind_blob(int i, std::string_view bytes) {
  // A zero-length blob stays a blob (an empty item value), not NULL.
  return sqlite3_bind_blob(stmt_, i, bytes.data() ? bytes.data() : "", static_cast<int>(bytes.size()),
                           SQLITE_TRANSIENT);
}
int db3_stmt::bind_int(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v); }
int db3_stmt::bind_null(int i) { return sqlite3_bind_null(stmt_, i); }

int db3_stmt::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

int db3_stmt::step_busy() {
  int rc = step();
  while (rc == SQLITE_BUSY && !zv::stop_requested() && !retry_hopeless(sqlite3_db_handle(stmt_))) rc = step();
  return rc;
}

std::string_view db3_stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length is asked after the text, since fetching the text may convert the value and change
  // its byte count.
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
const char* db3_stmt::cstr(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  return p ? reinterpret_cast<const char*>(p) : "";
}
std::string_view db3_stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  // SQLite returns null for a zero-length blob as well, so an empty view does not prove NULL;
  // is_null tells them apart.
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
int64_t db3_stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
// Ask this before text, cstr or blob on the same column: after a conversion SQLite leaves the
// reported type undefined.
bool db3_stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// --- statements with the busy rule ----------------------------------------

int db3_run_retry(sqlite3* db, const char* sql, const db3_bind_fn& bind, db3_row_fn cb, void* arg,
                  std::string* errmsg) {
  if (errmsg) errmsg->clear();
  for (;;) {
    db3_stmt st;
    int rc = st.prepare_cached(db, sql);
    if (rc == SQLITE_OK && bind) rc = bind(st);
    if (rc == SQLITE_OK) {
      // A retry starts from the first row, so cb can see rows again that it was given before the
      // busy answer.
      while ((rc = st.step()) == SQLITE_ROW) {
        if (cb == nullptr) continue;
        const int n = sqlite3_column_count(st.get());
        std::vector<char*> values(static_cast<size_t>(n)), names(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          values[i] = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(st.get(), i)));
          names[i] = const_cast<char*>(sqlite3_column_name(st.get(), i));
        }
        if (cb(arg, n, values.data(), names.data()) != 0) {
          rc = SQLITE_ABORT;
          break;
        }
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    // An abort by cb is not an error the connection knows of, so its text comes from the code
    // alone.
    if (rc != SQLITE_OK && errmsg) *errmsg = rc == SQLITE_ABORT ? sqlite3_errstr(rc) : db3_errmsg(db);
    if (!busy_or_locked(rc) || retry_hopeless(db)) return rc;
    // Gives the statement back before the wait, so that it holds no read lock during the pause.
    st.finalize();
    if (!zv::wait_ms(DB3_RETRY_MS)) return rc;
  }
}

int db3_write(sqlite3* db, const char* sql, const db3_bind_fn& bind, bool log_prepare_sql) {
  constexpr int kSchemaRetries = 8;  // prepare_v2 already re-prepares; a short safety net
  for (int attempt = 0;; ++attempt) {
    db3_stmt st;
    int rc = st.prepare_cached(db, sql);
    if (rc != SQLITE_OK) {
      if (log_prepare_sql)
        DB3_LOG_PREPARE_ERR(rc, db, sql ? sql : "");
      else
        LOG_ERROR("SQL error: %i", rc);
      return rc;
    }
    if (bind) bind(st);
    rc = st.step_busy();
    if (rc == SQLITE_SCHEMA && attempt < kSchemaRetries) continue;
    if (rc == SQLITE_DONE) {
      int f = st.finalize();
      if (f == SQLITE_SCHEMA && attempt < kSchemaRetries) continue;
      return f;
    }
    LOG_ERROR("ERROR: %i", rc);
    int f = st.finalize();
    // A statement that returns a row also ends here: finalize answers 0, so SQLITE_ROW itself is
    // returned as the failure.
    return f != SQLITE_OK ? f : rc;
  }
}

uint64_t db3_walk(uint64_t limit, const std::function<int()>& step, const std::function<int(uint64_t index)>& on_row,
                  int* result) {
  if (result) *result = 0;
  const uint64_t max = limit != 0 ? limit : static_cast<uint64_t>(INT64_MAX);
  uint64_t i = 0;
  for (; i != max; ++i) {
    const int rc = step();
    if (rc == SQLITE_ROW) {
      const int r = on_row(i);
      if (result) *result = r;
      if (r != 0) break;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    LOG_ERROR("SQL error: %i", rc);
    // Going on raises i, so row indexes can have gaps. Row, busy, row with limit 3 calls on_row(0)
    // and on_row(2) and returns 3.
    if (busy_or_locked(rc) && !zv::stop_requested()) continue;
    if (result) *result = rc;
    break;
  }
  return i;
}

int db3_checkpoint(const std::function<int(int* log, int* ckpt)>& try_once, int* log, int* ckpt) {
  int rc = SQLITE_OK;
  for (int i = 0; i < 21; ++i) {
    *log = *ckpt = 0;
    rc = try_once(log, ckpt);
    // Leaves after the last try without a further wait: 21 tries have 20 pauses, 6 seconds in all.
    if (rc != SQLITE_BUSY || i == 20) break;
    if (!zv::wait_ms(300)) break;
    LOG_TRACE("checkpoint busy");
  }
  return rc;
}

std::string db3_prefix_upper(std::string_view prefix) {
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  // The bytes of 0xFF are gone, so adding one cannot overflow: "ab" gives "ac", and "a" followed
  // by 0xFF gives "b".
  if (!upper.empty()) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return upper;
}

void db3_shared_init(db3_shared& conn, const std::function<sqlite3*()>& open) {
  {
    std::shared_lock lk(conn.mutex);
    if (conn.db) return;
  }
  std::unique_lock lk(conn.mutex);
  // Checked again because another thread may have opened it between the two locks. A failed open
  // leaves null, so the next call tries again.
  if (conn.db == nullptr) conn.db = open();
}

int db3_shared_close(db3_shared& conn) {
  sqlite3* old = nullptr;
  {
    std::unique_lock lk(conn.mutex);
    old = conn.db;
    conn.db = nullptr;
  }
  // Closed outside the lock, since the close may retry for long; threads that take the lock
  // meanwhile find a null handle.
  return old ? sqlite3_close_retry(old) : SQLITE_OK;
}
