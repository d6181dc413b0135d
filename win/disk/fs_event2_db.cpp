/*
 * Stores file system events as rows of one SQLite table and answers questions about them. A row
 * enters through register_event with processed left NULL, which is what the queries here read as
 * pending; update_status later records its outcome, while register_action stores an action
 * together with its outcome. The was_* queries look for the trace of an earlier action, and the
 * is_queued and has_pending ones look for work still waiting. They share the connection in g_fs,
 * which open_ev_db1 must have opened; while it is closed they find nothing and answer 0. A thread
 * that holds an ev_scan_writer has its events collected and stored in batches over a second
 * connection.
 */
#include "fs_event2_db.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "account.h"
#include "config.h"
#include "log_line.h"
#include "platform/clock.h"

namespace {

// The final true keeps the indexes of EV_QUEUE_INDEXES alone: ev_store_open drops the other nine
// of the fourteen columns in kIndexed. Many statements below spell the table name out, so it
// cannot be changed here alone.
ev_store g_fs{"zv_fs_events", "/.zvd_fs_events.db3", {}, true};
// The closed-database line is logged once per closed period.
std::atomic<bool> g_closed_logged{false};

// Passing a null pointer to a %s conversion is undefined, so texts that may be null go through
// here on their way to the log.
const char* nz(const char* s) { return s ? s : ""; }
// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes it
// fit %llu on both.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The column processed has no default, so an insert that leaves it out stores NULL and thereby
// queues the row. The table is made with CREATE TABLE IF NOT EXISTS, so a column added here does
// not reach a database that already has the table.
const char kColumns[] =
    "ev_id INTEGER PRIMARY KEY, hr_time INTEGER, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, src TEXT NOT NULL, "
    "pathname TEXT NOT NULL, ev_type INTEGER, descr TEXT DEFAULT '', isdir INTEGER, exist INTEGER, cnt INTEGER, "
    "action TEXT DEFAULT '', param TEXT DEFAULT '', uid INTEGER, processed INTEGER, ior INTEGER, status TEXT "
    "DEFAULT '', attempts INTEGER DEFAULT 0, last_attempt INTEGER, processed_by TEXT DEFAULT '', id TEXT DEFAULT "
    "'', version INTEGER, modtime INTEGER, size INTEGER, hash TEXT DEFAULT '', etag TEXT DEFAULT '', reply TEXT "
    "DEFAULT '', fn TEXT DEFAULT ''";

const char* const kIndexed[] = {"etag",    "hash",  "id",      "version",   "modtime", "pathname", "timestamp",
                                "ev_type", "exist", "hr_time", "processed", "src",     "action",   "ior"};

// The order is tied to read_row, which fetches these 27 columns by position, 0 for ev_id to 26 for
// fn. A column added or moved here must be added or moved there too.
const char kWalkColumns[] =
    "SELECT  ev_id, hr_time, timestamp, src,  pathname, ev_type, descr,  isdir, exist, cnt, action, param, uid,  "
    "processed, ior, status, attempts, last_attempt, processed_by,  id, version, modtime, size, hash, etag,  reply, "
    "fn FROM ";

// The condition of a walk filter ("" for none).
const char* filter_condition(ev_filter f) {
  switch (f) {
    case ev_filter::with_action:
      return "length(action)>0";
    case ev_filter::queued:
      return "processed IS NULL";
    case ev_filter::all:
      break;
  }
  return "";
}

// Rows a walk reads at a time.
constexpr int kWalkSlice = 256;

// A row of a walk with texts of its own: the walk's statement is reset
// before the row's callback runs.
struct owned_event {
  fs_event ev{};
  std::string src, pathname, descr, action, param, status, processed_by, id, hash, etag, reply, fn;
  // The struct copy takes over pointers into the statement's memory, so the twelve text pointers
  // are then set to the strings held here. None of the incoming pointers may be null, since a
  // std::string cannot be assigned from one. Copying an owned_event would leave the copy's ev
  // pointing into the source's strings; the walk therefore fills a single object again for each
  // row.
  void take(const fs_event& e) {
    ev = e;
    src = e.src;
    pathname = e.pathname;
    descr = e.descr;
    action = e.action;
    param = e.param;
    status = e.status;
    processed_by = e.processed_by;
    id = e.id;
    hash = e.hash;
    etag = e.etag;
    reply = e.reply;
    fn = e.fn;
    ev.src = src.c_str();
    ev.pathname = pathname.c_str();
    ev.descr = descr.c_str();
    ev.action = action.c_str();
    ev.param = param.c_str();
    ev.status = status.c_str();
    ev.processed_by = processed_by.c_str();
    ev.id = id.c_str();
    ev.hash = hash.c_str();
    ev.etag = etag.c_str();
    ev.reply = reply.c_str();
    ev.fn = fn.c_str();
  }
};

// The eleven leading columns both inserts share, in their order.
void bind_leading(db3_stmt& st, uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir,
                  bool exist, const char* action, const char* param, uint64_t modtime, uint64_t size,
                  const char* hash) {
  // Parameters count from 1, unlike the result columns in read_row, which count from 0. An insert
  // that uses this helper must list these eleven columns first and bind its own from 12 on.
  st.bind_u64(1, hr_time);
  st.bind_text(2, pathname);
  st.bind_int(3, ev_type);
  st.bind_text(4, descr);
  st.bind_int(5, isdir ? 1 : 0);
  st.bind_int(6, exist ? 1 : 0);
  st.bind_text(7, action);
  st.bind_text(8, param);
  st.bind_u64(9, modtime);
  st.bind_u64(10, size);
  st.bind_text(11, hash);
}

// Caller holds the shared lock.
bool available_locked(const char* caller) {
  // The exchange lets just the first caller of a closed period write the line, even when several
  // threads arrive together. open_ev_db1 arms it again.
  if (g_fs.conn.db) return true;
  if (!g_closed_logged.exchange(true)) LOG_TRACE("Skip fs event DB query: db is closed (%s)", nz(caller));
  return false;
}

// The texts of the result belong to the statement and last until its next step, reset or finalise,
// so a caller that keeps the row longer must copy them, as owned_event::take does.
fs_event read_row(const db3_stmt& st) {
  fs_event e;
  e.ev_id = st.u64(0);
  e.hr_time = st.u64(1);
  e.timestamp = st.int64(2);
  e.src = st.cstr(3);
  e.pathname = st.cstr(4);
  e.ev_type = static_cast<int32_t>(st.int64(5));
  e.descr = st.cstr(6);
  e.isdir = st.int64(7) != 0;
  e.exist = st.int64(8) != 0;
  e.cnt = static_cast<int32_t>(st.int64(9));
  e.action = st.cstr(10);
  e.param = st.cstr(11);
  e.uid = static_cast<int32_t>(st.int64(12));
  // NULL and 0 both become false here, so whether a row is still queued cannot be told from this
  // field; the filters test the column for NULL in SQL instead.
  e.processed = st.int64(13) != 0;
  e.ior = static_cast<int32_t>(st.int64(14));
  e.status = st.cstr(15);
  e.attempts = static_cast<int32_t>(st.int64(16));
  e.last_attempt = st.u64(17);
  e.processed_by = st.cstr(18);
  e.id = st.cstr(19);
  e.version = st.u64(20);
  e.modtime = st.u64(21);
  e.size = st.u64(22);
  e.hash = st.cstr(23);
  e.etag = st.cstr(24);
  e.reply = st.cstr(25);
  e.fn = st.cstr(26);
  return e;
}

// Statements prepared and not finalised on the connection, counted under its
// own mutex so no other thread can finalise one under the count.
int active_statements(sqlite3* db) {
  if (db == nullptr) return 0;
  // SQLite gives no mutex when the connection does not run in serialized mode, hence the two null
  // tests. The count includes idle statements kept for reuse, not just those in the middle of a
  // step.
  sqlite3_mutex* m = sqlite3_db_mutex(db);
  if (m) sqlite3_mutex_enter(m);
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  if (m) sqlite3_mutex_leave(m);
  return n;
}

unsigned long long len_of(const char* s) { return s ? std::char_traits<char>::length(s) : 0; }

// One guarded echo query: entry line, prepare, bind, one step. A row goes
// to found (columns 0 and 1) and its ev_id is the answer; no row logs
// "rc=%i" and answers 0.
struct echo_row {
  // The second column means what the statement selected there: hr_time in most queries, ior in
  // has_fatal_upload_errors. It stays 0 for a statement with one column.
  uint64_t ev_id = 0;
  int64_t col1 = 0;
};

uint64_t echo_query(const char* name, const char* sql, const std::function<void()>& entry, const db3_bind_fn& bind,
                    const std::function<void(const echo_row&)>& found, int* prepare_rc = nullptr) {
  // The lock is held until the return, so entry, bind and found all run under it and should do no
  // more than log, bind or copy values. An answer of 0 can mean no match, a closed database or a
  // failed statement; callers cannot tell these apart by the result.
  db3_shared_use lk(g_fs.conn);
  // This return leaves prepare_rc untouched, so a caller that reads it must set it beforehand, as
  // is_queued does.
  if (!available_locked(name)) return 0;
  if (entry) entry();
  db3_stmt st;
  int rc = st.prepare_cached(g_fs.conn.db, sql);
  if (prepare_rc) *prepare_rc = rc;
  if (rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, g_fs.conn.db, sql);
    return 0;
  }
  bind(st);
  rc = st.step_busy();
  if (rc != SQLITE_ROW) {
    // A plain miss is logged here too: SQLite ends a query without rows with SQLITE_DONE, so the
    // line reads rc=101.
    LOG_TRACE("rc=%i", rc);
    return 0;
  }
  echo_row row{st.u64(0), sqlite3_column_count(st.get()) > 1 ? st.int64(1) : 0};
  found(row);
  return row.ev_id;
}

}  // namespace

// Names come out in the order of the table, not of the bits, and a bit without an entry is left
// out silently. Flags holding EV_ItemIsFile and EV_ItemCreated give "ItemCreated ItemIsFile"; 0
// gives an empty text.
std::string fs_event_flags_str(int flags) {
  static const struct {
    const char* name;
    int bit;
  } kFlags[] = {
      {"MustScanSubDirs", EV_MustScanSubDirs},
      {"UserDropped", EV_UserDropped},
      {"KernelDropped", EV_KernelDropped},
      {"EventIdsWrapped", EV_EventIdsWrapped},
      {"HistoryDone", EV_HistoryDone},
      {"RootChanged", EV_RootChanged},
      {"Mount", EV_Mount},
      {"Unmount", EV_Unmount},
      {"ItemChangeOwner", EV_ItemChangeOwner},
      {"ItemCreated", EV_ItemCreated},
      {"ItemFinderInfoMod", EV_ItemFinderInfoMod},
      {"ItemInodeMetaMod", EV_ItemInodeMetaMod},
      {"ItemIsDir", EV_ItemIsDir},
      {"ItemIsFile", EV_ItemIsFile},
      {"ItemIsSymlink", EV_ItemIsSymlink},
      {"ItemModified", EV_ItemModified},
      {"ItemRemoved", EV_ItemRemoved},
      {"ItemRenamed", EV_ItemRenamed},
      {"ItemXattrMod", EV_ItemXattrMod},
  };
  std::string text;
  for (const auto& f : kFlags) {
    if (flags & f.bit) {
      text += ' ';
      text += f.name;
    }
  }
  // Each name was added with a space before it, so a text that is not empty starts with one to
  // remove.
  if (text.size() >= 2) text.erase(0, 1);
  return text;
}

// The queries run per item (the full scan, the download's checks) look an
// event up by its path or id. A bulk copy gives thousands of events the
// same time, source or state, and SQLite's planner, with no statistics,
// may take any one-column index: every other column is written "+column"
// so that only the path (or id) index applies.

// --- shared store ----------------------------------------------------------

const char* const EV_QUEUE_INDEXES[5] = {"id", "version", "pathname", "processed", "action"};

// The exclusive lock is held throughout, so no query sees a half-prepared store. A store that is
// already open is left as it is and answers 0, whatever account is passed. Early failures return
// their SQLite code with the store closed, but the final value is the sum of the index and
// checkpoint results: two failures of 5 give 10, with the store open all the same.
int ev_store_open(ev_store& store, const Account& account) {
  std::unique_lock lk(store.conn.mutex);
  if (store.conn.db) return 0;
  sqlite3* db = nullptr;
  int rc = db3_open(account_path(account.server, account.login, store.suffix), &db);
  if (rc != SQLITE_OK) return rc;
  std::string msg;
  const std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + store.table + " (" + kColumns + ")";
  rc = sqlite3_exec_retry(db, create.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    LOG_ERROR("SQL error: %s", msg.c_str());
    sqlite3_close_retry(db);
    return rc;
  }
  // WAL mode is recorded in the database file, so the connection of an ev_scan_writer finds it
  // already set. The synchronous setting belongs to a connection, and each has to make it for
  // itself.
  sqlite3_exec_retry(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // A row's commit does not wait for the disk (a crash of the process
  // loses nothing; a power cut at most the last rows, which the next full
  // scan finds again); checkpoints still sync.
  sqlite3_exec_retry(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
  int sum = 0;
  for (const char* col : kIndexed) {
    // The comparison goes through string_view so that it looks at the characters and not at the
    // pointers. With used_indexes_only set, "pathname" yields a CREATE INDEX for idx_pathname and
    // "etag" yields DROP INDEX IF EXISTS idx_etag. The index names do not contain the table's
    // name, and SQLite keeps them unique per database, so two such tables cannot share one file.
    const bool used = !store.used_indexes_only || std::find(std::begin(EV_QUEUE_INDEXES), std::end(EV_QUEUE_INDEXES),
                                                             std::string_view(col)) != std::end(EV_QUEUE_INDEXES);
    // A database an older build made keeps its rows; an older build that
    // opens this one makes the dropped indexes again.
    const std::string sql = used ? std::string("CREATE INDEX IF NOT EXISTS idx_") + col + " ON " + store.table +
                                       "(" + col + ")"
                                 : std::string("DROP INDEX IF EXISTS idx_") + col;
    sum += sqlite3_exec_retry(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sum += sqlite3_exec_retry(db, "PRAGMA wal_checkpoint", nullptr, nullptr, nullptr);
  // The handle is published last, after the table and indexes were dealt with, because the other
  // functions take a non-null handle as the sign that the store can be used.
  store.conn.db = db;
  return sum;
}

// Runs one insert to its end and hands out the new row's id, which stays 0 unless the result is
// SQLITE_OK. A changed schema makes it start over with a fresh statement, at most eight times
// after the first try, so bind may run repeatedly and must give the same values each time.
int ev_store_insert(sqlite3* db, const char* sql, const db3_bind_fn& bind, uint64_t* ev_id) {
  constexpr int kSchemaRetries = 8;
  if (ev_id) *ev_id = 0;
  for (int attempt = 0;; ++attempt) {
    db3_stmt st;
    int rc = st.prepare_cached(db, sql);
    if (rc != SQLITE_OK) {
      DB3_LOG_PREPARE_ERR(rc, db, sql);
      return rc;
    }
    bind(st);
    rc = st.step();
    while (rc == SQLITE_BUSY) {
      LOG_TRACE("#BUSY");
      // The wait returns false when the program stops; rc is then still SQLITE_BUSY and goes out
      // through the error path below, with the row not stored.
      if (!zv::wait_ms(500)) break;
      rc = st.step();
    }
    uint64_t id = 0;
    if (rc == SQLITE_ROW) {
      // The row is written by the first step; the id comes back with it.
      id = st.u64(0);
      // The statement must also run to its end: outside an explicit transaction, SQLite commits
      // the write when the statement finishes, not when it returns the id.
      rc = st.step();
    }
    if (rc == SQLITE_SCHEMA && attempt < kSchemaRetries) continue;
    if (rc == SQLITE_DONE) {
      int f = st.finalize();
      if (f == SQLITE_SCHEMA && attempt < kSchemaRetries) continue;
      if (f != SQLITE_OK) return f;
      if (ev_id) *ev_id = id;
      return SQLITE_OK;
    }
    LOG_ERROR("ERROR: %i", rc);
    int f = st.finalize();
    return f != SQLITE_OK ? f : rc;
  }
}

int ev_insert_event_row(sqlite3* db, const char* table, uint64_t hr_time, const char* pathname, int ev_type,
                        const char* descr, bool isdir, bool exist, uint64_t modtime, uint64_t size, const char* hash,
                        const char* id, uint64_t version, uint64_t* ev_id, const char* action, const char* param,
                        const char* src, const char* fn) {
  // A table name cannot be a bound parameter, so it is spliced into the text and must come from
  // the program itself. The insert names no ev_id, and no other column is unique, so nothing is
  // replaced: the same path registered twice gives two rows, and the queries pick the newest by
  // the highest ev_id.
  const std::string sql = std::string("INSERT OR REPLACE INTO ") + table +
                          " (hr_time, pathname, ev_type, descr, isdir, exist, action, param, modtime, size, hash, id, "
                          "version, src, fn) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ev_id";
  return ev_store_insert(
      db, sql.c_str(),
      [&](db3_stmt& st) {
        bind_leading(st, hr_time, pathname, ev_type, descr, isdir, exist, action, param, modtime, size, hash);
        // The column's default of '' applies only when an insert leaves the column out, so a null
        // id is turned into '' by hand.
        st.bind_text(12, nz(id));
        st.bind_u64(13, version);
        st.bind_text(14, src);
        return st.bind_text(15, fn);
      },
      ev_id);
}

uint64_t ev_store_walk(ev_store& store, const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user,
                       int* cb_result, bool srv_format) {
  if (cb_result) *cb_result = 0;
  // The walk takes the ids of its rows a slice at a time, and reads each
  // row anew just before its callback, each statement reset before the
  // callback runs: a read transaction kept open through a callback would
  // make every write of the callback on this connection busy for ever once
  // another connection (a scan's batch) has committed meanwhile, and a row
  // is judged as it is then (a removal paired into a move meanwhile is a
  // move). A row that no longer matches the filter is passed over.
  const std::string cond = filter_condition(filter);
  const std::string and_cond = cond.empty() ? std::string() : " AND " + cond;
  const std::string ids_sql = std::string("SELECT ev_id FROM ") + store.table + " WHERE ev_id > ?" + and_cond +
                              " ORDER BY ev_id LIMIT " + std::to_string(kWalkSlice);
  const std::string row_sql = std::string(kWalkColumns) + store.table + " WHERE ev_id = ?" + and_cond;
  sqlite3* db = nullptr;
  {
    // Preparing the statement once before the walk lets a broken one end the call early, and fixes
    // the connection that the walk is tied to.
    db3_shared_use lk(store.conn);
    db = store.conn.db;
    db3_stmt st;
    int rc = st.prepare_cached(db, ids_sql.c_str());
    if (rc != SQLITE_OK) {
      DB3_LOG_PREPARE_ERR(rc, db, ids_sql.c_str());
      return 0;
    }
  }
  std::vector<uint64_t> ids;
  size_t next = 0;
  bool more = true;
  owned_event current;
  const uint64_t i = db3_walk(
      limit,
      [&] {
        // The lock is taken anew for each row and released on return, so the callback runs without
        // it and can call functions such as update_status that take it themselves.
        db3_shared_use lk(store.conn);
        // Closed (or closed and reopened) under the walk: end it.
        if (store.conn.db != db) return SQLITE_MISUSE;
        for (;;) {
          if (next == ids.size()) {
            if (!more) return SQLITE_DONE;
            // The next slice starts after the last id read, not at an offset, so rows deleted or
            // processed meanwhile cannot make the walk skip others.
            const uint64_t after = ids.empty() ? 0 : ids.back();
            ids.clear();
            next = 0;
            db3_stmt st;
            int rc = st.prepare_cached(db, ids_sql.c_str());
            if (rc != SQLITE_OK) return rc;
            st.bind_u64(1, after);
            while ((rc = st.step_busy()) == SQLITE_ROW) ids.push_back(st.u64(0));
            if (rc != SQLITE_DONE) return rc;
            // A full slice means there may be more. With 300 rows the slices hold 256 and 44 ids
            // and the second ends the reading; with exactly 256 a second, empty slice ends it. A
            // row added once a short slice was read is left for the next walk.
            more = ids.size() == static_cast<size_t>(kWalkSlice);
            if (ids.empty()) return SQLITE_DONE;
          }
          db3_stmt st;
          int rc = st.prepare_cached(db, row_sql.c_str());
          if (rc != SQLITE_OK) return rc;
          // The position moves on before the step, so a row that was deleted or stopped matching,
          // which gives SQLITE_DONE, is passed and the loop goes on to the next id.
          st.bind_u64(1, ids[next++]);
          rc = st.step_busy();
          if (rc == SQLITE_ROW) {
            current.take(read_row(st));
            return SQLITE_ROW;
          }
          if (rc != SQLITE_DONE) return rc;
        }
      },
      [&](uint64_t index) {
        const fs_event& ev = current.ev;
        // Without a callback the rows are just counted. A non-zero answer is logged as the reason
        // the walk breaks off; srv_format alters nothing but the form of that line.
        const int r = cb ? cb(index, ev, user) : 0;
        if (r != 0) {
          if (srv_format)
            LOG_ERROR("Break, err=%i, #%llu#, file=%s", r, ull(ev.ev_id), ev.pathname);
          else
            LOG_ERROR("Break, err=%i, <%llu>, file=%s", r, ull(ev.ev_id), ev.pathname);
        }
        return r;
      },
      cb_result);
  return i;
}

// --- the local queue ---------------------------------------------------------

int open_ev_db1(const Account& account) {
  int rc = ev_store_open(g_fs, account);
  std::shared_lock lk(g_fs.conn.mutex);
  // The flag is cleared only when the store really is open, so a failed attempt to open does not
  // make the closed-database line appear a second time in the same closed period.
  if (g_fs.conn.db) g_closed_logged = false;
  return rc;
}

void close_ev_db() { db3_shared_close(g_fs.conn); }

// ev_store_open does nothing on an open store, so it takes the close in between for the last call
// to open the file anew. Only the result of that last call is returned.
int reopen_ev_db(const Account& account) {
  open_ev_db1(account);
  close_ev_db();
  return open_ev_db1(account);
}

// The lock is released before the answer is used, so the store may be closed again by then. Code
// that goes on to use the connection must look again under its own lock, as db_checkpoint does.
bool db_available(const char* caller) {
  std::shared_lock lk(g_fs.conn.mutex);
  return available_locked(caller);
}

namespace {
// Being thread-local, it diverts just the events registered by the thread that made the writer;
// other threads keep using the shared connection meanwhile.
thread_local ev_scan_writer* t_scan_writer = nullptr;

// A batch's rows go in with INSERT OR FAIL and no RETURNING: their ids are
// not handed out, and a row whose constraint checks come before any write
// never needs the statement journal that OR REPLACE (ABORT) keeps per row
// in a batch's transaction (a copy of every index page the row touches).
const char kScanInsert[] =
    "INSERT OR FAIL INTO zv_fs_events (hr_time, pathname, ev_type, descr, isdir, exist, action, param, modtime, "
    "size, hash, id, version, src, fn) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Rows of a batch stored by one statement: a statement per row opened and
// closed the table's and every index's cursor each time.
constexpr size_t kRowsPerInsert = 16;
// Must equal the number of placeholders per row in kScanInsert and in scan_insert_sql, and the
// highest position bound in insert_scan_rows. A full statement of 16 rows thus has 240 parameters.
constexpr int kInsertColumns = 15;

std::string scan_insert_sql(size_t rows) {
  std::string sql = kScanInsert;
  // kScanInsert already contains the group for the first row, so the loop starts at 1 and adds
  // fifteen groups for sixteen rows.
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// n rows through the statement (reset after it); the texts stay the rows'
// own while it runs.
int insert_scan_rows(sqlite3_stmt* st, const ev_scan_row* rows, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const ev_scan_row& r = rows[k];
    // Each row's parameters start 15 after those of the row before: for the third row, k = 2, the
    // offset is 30 and its pathname is parameter 32.
    const int at = static_cast<int>(k) * kInsertColumns;
    const auto text = [st, at](int i, const std::string& v) {
      // SQLITE_STATIC makes SQLite use the text in place without a copy, so the rows must neither
      // move nor change until the statement was reset.
      return sqlite3_bind_text(st, at + i, v.c_str(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    sqlite3_bind_int64(st, at + 1, static_cast<sqlite3_int64>(r.hr_time));
    text(2, r.pathname);
    sqlite3_bind_int(st, at + 3, r.ev_type);
    text(4, r.descr);
    sqlite3_bind_int(st, at + 5, r.isdir ? 1 : 0);
    sqlite3_bind_int(st, at + 6, r.exist ? 1 : 0);
    text(7, r.action);
    text(8, r.param);
    sqlite3_bind_int64(st, at + 9, static_cast<sqlite3_int64>(r.modtime));
    sqlite3_bind_int64(st, at + 10, static_cast<sqlite3_int64>(r.size));
    text(11, r.hash);
    text(12, r.id);
    sqlite3_bind_int64(st, at + 13, static_cast<sqlite3_int64>(r.version));
    text(14, r.src);
    text(15, r.fn);
  }
  int rc = sqlite3_step(st);
  while (rc == SQLITE_BUSY) {
    LOG_TRACE("#BUSY");
    if (!zv::wait_ms(500)) break;
    rc = sqlite3_step(st);
  }
  const int reset = sqlite3_reset(st);
  // A reset keeps the bindings. Without this call, a statement kept for the next batch would go on
  // pointing at texts that are freed with the rows of this one.
  sqlite3_clear_bindings(st);
  if (rc == SQLITE_DONE) return SQLITE_OK;
  LOG_ERROR("ERROR: %i", rc);
  return reset != SQLITE_OK ? reset : rc;
}
}  // namespace

// The writer becomes the thread's own only in the last line, after its connection is set up. Where
// that fails, or when another writer is already active, db_ stays null: add then refuses rows, the
// destructor has nothing to do, and events go through the outer writer or the shared connection.
ev_scan_writer::ev_scan_writer(const Account& account, int cache_kib) {
  if (t_scan_writer != nullptr) return;  // nested: the outer one serves
  if (db3_open(account_path(account.server, account.login, g_fs.suffix), &db_) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and that handle has to be closed
    // as well.
    sqlite3_close_retry(db_);
    db_ = nullptr;
    return;
  }
  db3_busy_timeout(db_, DB3_BUSY_TIMEOUT_MS);
  sqlite3_exec_retry(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // A walk of a tree the queue does not know touches every index's newest
  // pages for each row: with SQLite's 2 MB cache they were read back for
  // every batch once the queue had grown.
  if (cache_kib > 0) {
    // A negative cache_size counts KiB and a positive one counts pages, so 8192 becomes "-8192"
    // for a cache of 8 MiB.
    const std::string sql = "PRAGMA cache_size=-" + std::to_string(cache_kib);
    sqlite3_exec_retry(db_, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(db_, EV_SCAN_CHECKPOINT_PAGES);
    late_checkpoints_ = true;
  }
  sqlite3_exec_retry(db_, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  t_scan_writer = this;
}

// Must run on the thread that made the writer, since it clears that thread's pointer. The last
// partial batch is stored first, which may wait for a closed queue to open; the two statements are
// finalised before the close, because SQLite does not fully close a connection that still has
// some.
ev_scan_writer::~ev_scan_writer() {
  if (db_ == nullptr) return;
  flush();
  end_read();
  // The log this writer let grow is copied now, not by whoever commits
  // next.
  if (late_checkpoints_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  t_scan_writer = nullptr;
  sqlite3_finalize(insert_);
  sqlite3_finalize(insert_many_);
  sqlite3_close_retry(db_);
}

// Gives the calling thread's look-ups its writer's connection, with one read transaction kept
// across them for about EV_BATCH_MS, so that they do not each start their own. Null means that the
// caller has to use the shared connection, under its statement mutex.
sqlite3* ev_scan_writer::reader() {
  ev_scan_writer* w = t_scan_writer;
  if (w == nullptr || w->db_ == nullptr) return nullptr;
  if (w->read_since_ms_ != 0 && zv::mono_ms() - w->read_since_ms_ >= EV_BATCH_MS) w->end_read();
  if (w->read_since_ms_ == 0) {
    // The snapshot is taken by the first look-up after it.
    if (sqlite3_exec(w->db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    // Zero in read_since_ms_ stands for "no transaction open", so a clock that reads 0 is stored
    // as 1.
    w->read_since_ms_ = std::max<uint64_t>(zv::mono_ms(), 1);
  }
  return w->db_;
}

// Must come before BEGIN IMMEDIATE in flush, since SQLite refuses to start a transaction inside
// another. If the COMMIT fails, the ROLLBACK keeps the connection from staying inside the old one.
void ev_scan_writer::end_read() {
  if (read_since_ms_ == 0) return;
  read_since_ms_ = 0;
  // A read-only transaction: its end cannot fail for want of a lock.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The age of a batch is looked at only when a row arrives, so a partial batch stays in memory
// until the next add or a flush. Until it is stored, scan_queue_check does not find its rows. True
// means that the row was accepted, not that it is in the database.
bool ev_scan_writer::add(ev_scan_row&& row) {
  if (db_ == nullptr) return false;
  if (rows_.empty()) first_ms_ = zv::mono_ms();
  rows_.push_back(std::move(row));
  if (rows_.size() >= EV_BATCH_ROWS || zv::mono_ms() - first_ms_ >= EV_BATCH_MS) flush();
  return true;
}

void ev_scan_writer::flush() {
  // The next look-ups see this batch (and what others stored meanwhile);
  // a checkpoint waits for no old read of ours through the pause.
  end_read();
  if (rows_.empty()) return;
  std::vector<ev_scan_row> rows;
  rows.swap(rows_);
  rows_.reserve(rows.size());
  // The batch is written over the writer's own connection, yet the shared lock on the queue is
  // held to the end: clear_ev_db and ev_store_open need it exclusively and so cannot act in the
  // middle of a batch.
  std::shared_lock lk(g_fs.conn.mutex);
  while (!available_locked("ev_scan_writer")) {
    // The queue is being opened (or reopened): the rows wait for it, they
    // are never dropped. Only a stop ends the wait; the next start's scan
    // finds the same items again.
    lk.unlock();
    if (!zv::wait_ms(EV_CLOSED_WAIT_MS)) {
      LOG_ERROR("%zu scan rows not stored: the queue is closed and the program stops", rows.size());
      return;
    }
    lk.lock();
  }
  // The write lock is taken at once: no upgrade that could fail half-way.
  int rc = sqlite3_exec_retry(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && insert_ == nullptr)
    rc = sqlite3_prepare_v3(db_, kScanInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
  if (rc == SQLITE_OK && insert_many_ == nullptr)
    rc = sqlite3_prepare_v3(db_, scan_insert_sql(kRowsPerInsert).c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                            &insert_many_, nullptr);
  if (rc == SQLITE_OK) {
    size_t i = 0;
    // Full groups go through the long statement and the rest one by one: 40 rows make two
    // statements of 16 and eight single ones.
    for (; i + kRowsPerInsert <= rows.size(); i += kRowsPerInsert) {
      const int w = insert_scan_rows(insert_many_, &rows[i], kRowsPerInsert);
      if (w == SQLITE_OK) continue;
      // OR FAIL keeps the rows before the one refused: the rest go one by one.
      const size_t stored = std::min<size_t>(static_cast<size_t>(sqlite3_changes(db_)), kRowsPerInsert);
      LOG_ERROR("Scan row not stored, err=%i", w);
      // Starts after the refused row, which is given up. With i = 16 and stored = 4, rows 16 to 19
      // are in, row 20 was refused, and rows 21 to 31 are tried singly.
      for (size_t j = i + stored + 1; j < i + kRowsPerInsert; ++j)
        if (int e = insert_scan_rows(insert_, &rows[j], 1); e != SQLITE_OK) LOG_ERROR("Scan row not stored, err=%i", e);
    }
    for (; i < rows.size(); ++i)
      if (int w = insert_scan_rows(insert_, &rows[i], 1); w != SQLITE_OK) LOG_ERROR("Scan row not stored, err=%i", w);
    // A refused row is logged but does not spoil the batch; the others are committed.
    rc = sqlite3_commit_transaction(db_);
    if (rc == SQLITE_OK) return;
    // Undoes the whole batch, so the fallback below can go through all the rows again without
    // storing any of them twice.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // One by one through the shared connection, as without a batch.
  LOG_ERROR("Scan batch of %zu rows not stored, err=%i; storing them one by one", rows.size(), rc);
  // The shared lock is still held from above, so the shared connection cannot be closed here; the
  // statement mutex keeps other threads' statements off it until the rows are in.
  std::lock_guard one_statement(g_fs.conn.statement);
  for (const ev_scan_row& row : rows) {
    int w = SQLITE_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
      sqlite3_stmt* st = nullptr;
      w = sqlite3_prepare_v2(g_fs.conn.db, kScanInsert, -1, &st, nullptr);
      if (w == SQLITE_OK) w = insert_scan_rows(st, &row, 1);
      sqlite3_finalize(st);
      // Only a changed schema is worth a second try, with a newly prepared statement; any other
      // result, good or bad, is final for the row.
      if (w != SQLITE_SCHEMA) break;
    }
    if (w != SQLITE_OK) LOG_ERROR("Scan row not stored, err=%i", w);
  }
}

int register_event(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                   uint64_t modtime, uint64_t size, const char* hash, const char* id, uint64_t version, uint64_t* ev_id,
                   const char* action, const char* param, const char* src, const char* fn) {
  // The id stays 0 for a row handed to a scan's batch and for an event that came while the store
  // was closed. Both cases also return 0, so that result alone does not prove that the row is
  // stored.
  if (ev_id) *ev_id = 0;
  // The batch row holds std::string texts, which cannot be made from null pointers; an event with
  // a null text takes the direct way below.
  if (t_scan_writer && pathname && descr && hash && id && action && param && src && fn) {
    // The row is stored with the scan's next batch (which waits for a queue
    // that is not open yet): its texts are copied. No lock is held here,
    // since a batch stored now takes it itself.
    ev_scan_row row;
    row.hr_time = hr_time;
    row.pathname = pathname;
    row.ev_type = ev_type;
    row.descr = descr;
    row.isdir = isdir;
    row.exist = exist;
    row.action = action;
    row.param = param;
    row.modtime = modtime;
    row.size = size;
    row.hash = hash;
    row.id = id;
    row.version = version;
    row.src = src;
    row.fn = fn;
    if (t_scan_writer->add(std::move(row))) return 0;
  }
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("register_event")) return 0;
  return ev_insert_event_row(g_fs.conn.db, g_fs.table, hr_time, pathname, ev_type, descr, isdir, exist, modtime, size,
                             hash, id, version, ev_id, action, param, src, fn);
}

// Stores an action with its outcome already known, past any scan writer. The was_* queries that
// ask for processed = 1 find the row later by its src, path, id or version, so these must be
// stored in the form those queries compare.
int register_action(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                    uint64_t modtime, uint64_t size, const char* hash, const char* etag, uint64_t* ev_id,
                    const char* action, const char* param, int processed, int ior, const char* id, const char* status,
                    const char* reply, uint64_t version, const char* src, const char* fn) {
  if (ev_id) *ev_id = 0;
  db3_shared_use lk(g_fs.conn);
  if (g_fs.conn.db == nullptr) {
    LOG_TRACE("WARNING: event DB not opened");
    return 0;
  }
  return ev_store_insert(
      g_fs.conn.db,
      "INSERT OR REPLACE INTO zv_fs_events (hr_time, pathname, ev_type, descr, isdir, exist, action, param, modtime, "
      "size, hash, etag, src, fn, processed, ior, id, status, reply, version, attempts, last_attempt) VALUES(?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ev_id",
      [&](db3_stmt& st) {
        bind_leading(st, hr_time, pathname, ev_type, descr, isdir, exist, action, param, modtime, size, hash);
        st.bind_text(12, etag);
        st.bind_text(13, src);
        st.bind_text(14, fn);
        st.bind_int(15, processed);
        st.bind_int(16, ior);
        st.bind_text(17, id);
        st.bind_text(18, status);
        st.bind_text(19, reply);
        st.bind_u64(20, version);
        // The row starts with one attempt made just now, whereas a row from register_event starts
        // at 0 and is counted up by update_status.
        st.bind_int(21, 1);
        return st.bind_u64(22, now_ms());
      },
      ev_id);
}

int update_status(uint64_t ev_id, int processed, int ior, const char* id, const char* pathname, const char* status,
                  const char* reply, uint64_t version, const char* processed_by) {
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("update_status")) return 0;
  LOG_TRACE("Save status: <%llu> %i %i [%s]:%llu (%s) %s %s", ull(ev_id), processed, ior, nz(id), ull(version),
            nz(pathname), nz(status), nz(reply));
  // Any number stored in processed, 0 included, takes the row out of the queue, because the queue
  // is defined by processed IS NULL. The row's id and version are overwritten as well, so the
  // caller must pass the values that are to remain.
  return db3_write(g_fs.conn.db,
                   "UPDATE zv_fs_events SET  processed = ?, ior = ?, id = ?, status = ?, reply = ?, attempts = "
                   "attempts+1, last_attempt = ?, version = ?, processed_by = ?  WHERE ev_id = ?",
                   [&](db3_stmt& st) {
                     st.bind_int(1, processed);
                     st.bind_int(2, ior);
                     st.bind_text(3, id);
                     st.bind_text(4, status);
                     st.bind_text(5, reply);
                     st.bind_u64(6, now_ms());
                     st.bind_u64(7, version);
                     st.bind_text(8, processed_by);
                     return st.bind_u64(9, ev_id);
                   });
}

int set_type(uint64_t ev_id, int ev_type) {
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("set_type")) return 0;
  // The descr column is the readable form of ev_type, so both are written in one statement and
  // stay in step. The text is made outside the callback so that it outlives the statement's run.
  const std::string descr = fs_event_flags_str(ev_type);
  std::string msg;
  return db3_run_retry(
      g_fs.conn.db, "UPDATE zv_fs_events SET ev_type = ?, descr = ? WHERE ev_id = ?",
      [&](db3_stmt& st) {
        st.bind_int(1, ev_type);
        st.bind_text(2, descr);
        return st.bind_u64(3, ev_id);
      },
      nullptr, nullptr, &msg);
}

uint64_t for_each_event(const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user, int* cb_result) {
  if (cb_result) *cb_result = 0;
  if (!db_available("for_each_event")) return 0;
  return ev_store_walk(g_fs, cb, filter, limit, user, cb_result, false);
}

// Has the form of a walk callback: given to for_each_event it logs each row, and its 0 lets the
// walk go on.
int events_iterator(uint64_t index, const fs_event& ev, const char* user) {
  LOG_TRACE("%llu %llu %s %s %s", ull(index), ull(ev.ev_id), ev.action, ev.pathname, nz(user));
  return 0;
}

int db_checkpoint() {
  if (!db_available("db_checkpoint")) return 0;
  int log = 0, ckpt = 0;
  int rc = db3_checkpoint(
      [](int* l, int* c) {
        // The store may have been closed since the check above, so the handle is tested again
        // under the lock taken for the checkpoint itself.
        db3_shared_use lk(g_fs.conn);
        if (g_fs.conn.db == nullptr) return SQLITE_MISUSE;
        return sqlite3_wal_checkpoint_v2(g_fs.conn.db, "main", SQLITE_CHECKPOINT_TRUNCATE, l, c);
      },
      &log, &ckpt);
  // A truncating checkpoint that ran to its end reports 0 for both counts, so a line is written
  // only when it failed or something was left in the log.
  if (rc != SQLITE_OK || log != 0 || ckpt != 0) LOG_TRACE("EVCP res=%i, log=%i, ckpt=%i", rc, log, ckpt);
  return rc;
}

uint64_t to_upload(uint64_t* count, uint64_t* size) {
  static const char kSql[] =
      "SELECT count(*) cnt, sum(size) from zv_fs_events where processed IS NULL and (ev_type&0x00008000=0) and "
      "(ev_type&0x00010000=0x00010000);";
  // In SQLite & binds tighter than =, unlike in C, so the two tests on ev_type need no inner
  // brackets. A queued row with ev_type 0x10100 is counted, one with 0x18100 is not. When the
  // store is closed or the query fails, count and size are left unwritten.
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("to_upload")) return 0;
  db3_stmt st;
  int rc = st.prepare_cached(g_fs.conn.db, kSql);
  if (rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, g_fs.conn.db, kSql);
    return 0;
  }
  rc = st.step_busy();
  if (rc != SQLITE_ROW) {
    LOG_TRACE("rc=%i", rc);
    return 0;
  }
  const uint64_t n = st.u64(0);
  if (count) *count = n;
  if (size) *size = st.u64(1);  // a NULL sum reads as 0
  return n;
}

// Leaves the store closed, even when the delete fails, so open_ev_db1 must follow before events
// are taken again. The exclusive lock waits for running queries, and a walk in progress ends when
// it finds the handle changed.
int clear_ev_db() {
  sqlite3* old = nullptr;
  int rc = SQLITE_OK;
  {
    std::unique_lock lk(g_fs.conn.mutex);
    if (g_fs.conn.db == nullptr) return 0;
    rc = sqlite3_exec_retry(g_fs.conn.db, "DELETE FROM zv_fs_events", nullptr, nullptr, nullptr);
    old = g_fs.conn.db;
    g_fs.conn.db = nullptr;
  }
  // The handle was already detached, so closing it, with its retries, happens outside the lock and
  // holds up nobody who needs it.
  sqlite3_close_retry(old);
  return rc;
}

// --- echo and pending-change queries -----------------------------------------

uint64_t was_uploaded(const char* id, const char* path, uint64_t version, uint64_t modtime, const char* etag,
                      uint64_t* hr_time) {
  static const char kSql[] =
      "SELECT  ev_id, hr_time FROM zv_fs_events WHERE ((+version = ?) OR (+isdir = 1 AND +pathname = ? AND +version = "
      "(?-1000))  OR (LENGTH(etag) > 0 and +etag = ?)) AND id = ? AND +processed=1 AND +src='A' ORDER BY ev_id DESC "
      "limit 1";
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("was_uploaded")) return 0;
  LOG_TRACE("%llu %llu [%s] (%s) %s", ull(version), ull(modtime), nz(id), nz(path), nz(etag));
  sqlite3* db = g_fs.conn.db;
  const unsigned long long id_len = len_of(id), path_len = len_of(path), etag_len = len_of(etag);
  db3_stmt st;
  uint32_t t0 = tick_count();
  int rc = st.prepare_cached(db, kSql);
  // Unsigned subtraction stays right when the 32-bit counter wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 32.
  uint32_t elapsed = tick_count() - t0;
  if (rc != SQLITE_OK) {
    LOG_ERROR(
        "Prepare err: rc=%i(%s), errcode=%i(%s), extended=%i(%s), elapsed_ms=%u, active_stmt=%i, autocommit=%i, "
        "db=%p, db_file=%s, id_len=%llu, path_len=%llu, etag_len=%llu, version=%llu, modtime=%llu, sql=(%s), msg=%s",
        rc, sqlite3_errstr(rc), sqlite3_errcode(db), sqlite3_errstr(sqlite3_errcode(db)), sqlite3_extended_errcode(db),
        sqlite3_errstr(sqlite3_extended_errcode(db)), elapsed, active_statements(db), sqlite3_get_autocommit(db),
        static_cast<void*>(db), nz(sqlite3_db_filename(db, "main")), id_len, path_len, etag_len, ull(version),
        ull(modtime), kSql, sqlite3_errmsg(db));
    return 0;
  }
  if (elapsed >= 200)
    LOG_ERROR(
        "FENDO_SQL_SLOW op=was_uploaded.prepare elapsed_ms=%u active_stmt=%i db=%p id_len=%llu path_len=%llu "
        "etag_len=%llu version=%llu modtime=%llu",
        elapsed, active_statements(db), static_cast<void*>(db), id_len, path_len, etag_len, ull(version), ull(modtime));
  // The version is bound twice, for two of three ways to match. Asked for 7000, a row with 7000
  // matches, and so does a folder row of this path with 6000; the third way is an equal etag that
  // is not empty. Each also needs the same id, processed = 1 and source 'A'. The modtime serves
  // the log lines alone.
  st.bind_u64(1, version);
  st.bind_text(2, path);
  st.bind_u64(3, version);
  st.bind_text(4, etag);
  st.bind_text(5, id);
  auto slow_line = [&](const char* op, int r, uint32_t ms) {
    LOG_ERROR(
        "FENDO_SQL_SLOW op=%s elapsed_ms=%u rc=%i(%s) errcode=%i(%s) extended=%i(%s) active_stmt=%i db=%p "
        "id_len=%llu path_len=%llu etag_len=%llu version=%llu modtime=%llu msg=%s",
        op, ms, r, sqlite3_errstr(r), sqlite3_errcode(db), sqlite3_errstr(sqlite3_errcode(db)),
        sqlite3_extended_errcode(db), sqlite3_errstr(sqlite3_extended_errcode(db)), active_statements(db),
        static_cast<void*>(db), id_len, path_len, etag_len, ull(version), ull(modtime), sqlite3_errmsg(db));
  };
  t0 = tick_count();
  rc = st.step_busy();
  elapsed = tick_count() - t0;
  if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || elapsed >= 200) slow_line("was_uploaded.step", rc, elapsed);
  uint64_t ev_id = 0;
  if (rc == SQLITE_ROW) {
    ev_id = st.u64(0);
    const uint64_t t = st.u64(1);
    if (hr_time) *hr_time = t;
    LOG_TRACE("upload ev_id=<%llu> t=%llu", ull(ev_id), ull(t));
  } else {
    LOG_TRACE("rc=%i", rc);
  }
  t0 = tick_count();
  // Finalised by hand rather than by the destructor so that this step is timed too, and its error
  // or delay logged like those of the prepare and the step.
  rc = st.finalize();
  elapsed = tick_count() - t0;
  if (rc != SQLITE_OK || elapsed >= 200) slow_line("was_uploaded.finalize", rc, elapsed);
  return ev_id;
}

uint64_t child_uploaded(const char* folder, uint64_t version, uint64_t* hr_time) {
  static const char kSql[] =
      "SELECT  ev_id, hr_time, pathname FROM zv_fs_events WHERE (version = ?) AND src='A' ORDER BY ev_id DESC limit 1";
  if (folder == nullptr) return 0;
  db3_shared_use lk(g_fs.conn);
  if (!available_locked("child_uploaded")) return 0;
  LOG_TRACE("%llu (%s)", ull(version), folder);
  // The slash keeps siblings out: for the folder "/a/b" the prefix "/a/b/" matches "/a/b/x" but
  // not "/a/bc/x". The size test below also leaves out a path equal to the bare prefix.
  const std::string prefix = std::string(folder) + "/";
  db3_stmt st;
  int rc = st.prepare_cached(g_fs.conn.db, kSql);
  if (rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, g_fs.conn.db, kSql);
    return 0;
  }
  st.bind_u64(1, version);
  // Bounds the work when many rows share the version. Failed steps use up the same 1000 rounds as
  // rows do, so a lasting error cannot keep the loop going for ever.
  for (int n = 0; n < 1000; ++n) {
    rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      LOG_ERROR("SQL error: %i", rc);
      if (zv::stop_requested()) break;
      continue;
    }
    const std::string_view path = st.text(2);
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    const uint64_t ev_id = st.u64(0), t = st.u64(1);
    if (hr_time) *hr_time = t;
    LOG_TRACE("child upload ev_id=<%llu> t=%llu", ull(ev_id), ull(t));
    return ev_id;
  }
  return 0;
}

namespace {

// was_renamed_l and was_renamed_r share their lines and values.
uint64_t renamed(const char* name, const char* sql, const char* id, const char* pathname, const char* param,
                 uint64_t version, bool version_twice) {
  return echo_query(
      name, sql, [&] { LOG_TRACE("%llu [%s] (%s)->(%s)", ull(version), nz(id), nz(param), nz(pathname)); },
      [&](db3_stmt& st) {
        // The positions follow the statements: version, once more for was_renamed_r, then id,
        // pathname and param. Pathname is the new name and param the old one, as the log line's
        // arrow shows.
        int i = 1;
        st.bind_u64(i++, version);
        if (version_twice) st.bind_u64(i++, version);
        st.bind_text(i++, id);
        st.bind_text(i++, pathname);
        return st.bind_text(i, param);
      },
      [](const echo_row& r) { LOG_TRACE("rename ev_id=<%llu>", ull(r.ev_id)); });
}

// The found line of the delete and move queries that hand out hr_time.
std::function<void(const echo_row&)> found_with_time(uint64_t* hr_time) {
  // The pointer is captured, not the value, and is written only when a row is found; a caller must
  // give its variable a start value. The statements used with it select hr_time as their second
  // column.
  return [hr_time](const echo_row& r) {
    if (hr_time) *hr_time = static_cast<uint64_t>(r.col1);
    LOG_TRACE("rename/delete ev_id=<%llu> t=%llu", ull(r.ev_id), ull(static_cast<uint64_t>(r.col1)));
  };
}

// was_deleted_l and was_deleted_e: the newest row of the path at or below the
// version with the source letter of the statement.
uint64_t deleted_by_source(const char* name, const char* sql, const char* id, const char* path, uint64_t version,
                           uint64_t modtime, uint64_t* hr_time) {
  // The id is no part of the match, which goes by path, version and source; it is required here
  // and shown in the log.
  if (id == nullptr) return 0;
  return echo_query(
      name, sql, [&] { LOG_TRACE("%llu %llu [%s] (%s)", ull(version), ull(modtime), id, nz(path)); },
      [&](db3_stmt& st) {
        st.bind_text(1, path);
        return st.bind_u64(2, version);
      },
      found_with_time(hr_time));
}

// has_local_changes and has_pending_local_moves.
uint64_t newer_local(const char* name, const char* sql, const char* path, uint64_t time) {
  return echo_query(
      name, sql, [&] { LOG_TRACE("%llu (%s)", ull(time), nz(path)); },
      [&](db3_stmt& st) {
        st.bind_u64(1, time);
        return st.bind_text(2, path);
      },
      [&](const echo_row& r) { LOG_TRACE("%s has newer local chages <%llu>", nz(path), ull(r.ev_id)); });
}

}  // namespace

// A row with source 'R' or 'C' matches whatever its id; with another source the id must be equal
// too. The version has to match in either case.
uint64_t was_renamed_l(const char* id, const char* pathname, const char* param, uint64_t version) {
  return renamed("was_renamed_l",
                 "SELECT  ev_id, hr_time FROM zv_fs_events WHERE +version = ? AND (+id = ? OR +src = 'R' OR +src = 'C') "
                 "AND +processed=1 AND pathname = ? and +param = ? ORDER BY ev_id DESC limit 1",
                 id, pathname, param, version, false);
}

// Asks for neither version nor id, so an old copy between the same two paths still counts.
uint64_t was_copied_l(const char* pathname, const char* param) {
  return echo_query(
      "was_copied_l",
      "SELECT  ev_id, hr_time FROM zv_fs_events WHERE +src = 'C' AND +processed=1 AND pathname = ? and +param = ? "
      "ORDER BY ev_id DESC limit 1",
      [&] { LOG_TRACE("(%s)->(%s)", nz(param), nz(pathname)); },
      [&](db3_stmt& st) {
        st.bind_text(1, pathname);
        return st.bind_text(2, param);
      },
      [](const echo_row& r) { LOG_TRACE("copy ev_id=<%llu>", ull(r.ev_id)); });
}

// Unlike was_renamed_l, it insists on the id, but accepts the version in either the version or the
// modtime column, which is why it is bound twice.
uint64_t was_renamed_r(const char* id, const char* pathname, const char* param, uint64_t version) {
  return renamed("was_renamed_r",
                 "SELECT  ev_id, hr_time FROM zv_fs_events WHERE (+version = ? OR +modtime = ?) AND +id = ? AND +src = 'N' "
                 "AND +processed=1 AND pathname = ? and +param = ? ORDER BY ev_id DESC limit 1",
                 id, pathname, param, version, true);
}

// True for a path that was recorded as gone or as the old name of a move. The same number is
// compared with hr_time in one half and with version in the other, so it must make sense on both
// scales; equal values do not count. Each half leaves one column without a plus, pathname and
// action, so that each can use its own index.
uint64_t was_renamed_or_deleted(const char* id, const char* path, uint64_t version, uint64_t modtime,
                                uint64_t* hr_time) {
  return echo_query(
      "was_renamed_or_deleted",
      "SELECT  ev_id, hr_time FROM zv_fs_events WHERE (+hr_time > ? AND pathname = ? AND +exist = 0) OR(+version > ? "
      "AND +param = ? AND action = 'RENAME_FROM') ORDER BY ev_id DESC limit 1",
      [&] { LOG_TRACE("%llu %llu [%s] (%s)", ull(version), ull(modtime), nz(id), nz(path)); },
      [&](db3_stmt& st) {
        st.bind_u64(1, version);
        st.bind_text(2, path);
        st.bind_u64(3, version);
        return st.bind_text(4, path);
      },
      found_with_time(hr_time));
}

// Looks up by id and exact version; the path appears only in the log, so a deleted item is found
// even under another name.
uint64_t was_deleted_r(const char* id, const char* path, uint64_t version, uint64_t modtime) {
  if (id == nullptr) return 0;
  return echo_query(
      "was_deleted_r",
      "SELECT  ev_id, hr_time FROM zv_fs_events WHERE (id = ? AND +version = ? AND +src = 'D') ORDER BY ev_id DESC "
      "limit 1",
      [&] { LOG_TRACE("%llu %llu [%s] (%s)", ull(version), ull(modtime), id, nz(path)); },
      [&](db3_stmt& st) {
        st.bind_text(1, id);
        return st.bind_u64(2, version);
      },
      [](const echo_row& r) { LOG_TRACE("rename/delete ev_id=<%llu>", ull(r.ev_id)); });
}

uint64_t was_deleted_l(const char* id, const char* path, uint64_t version, uint64_t modtime, uint64_t* hr_time) {
  return deleted_by_source("was_deleted_l",
                           "SELECT  ev_id, hr_time FROM zv_fs_events WHERE (pathname = ? AND +version <= ? AND +src = "
                           "'X') ORDER BY ev_id DESC limit 1",
                           id, path, version, modtime, hr_time);
}

uint64_t was_deleted_e(const char* id, const char* path, uint64_t version, uint64_t modtime, uint64_t* hr_time) {
  return deleted_by_source("was_deleted_e",
                           "SELECT  ev_id, hr_time FROM zv_fs_events WHERE (pathname = ? AND +version <= ? AND +src = "
                           "'D') ORDER BY ev_id DESC limit 1",
                           id, path, version, modtime, hr_time);
}

uint64_t is_queued(const char* path) {
  int prepare_rc = SQLITE_OK;
  const uint64_t ev_id = echo_query(
      "is_queued",
      "SELECT  ev_id FROM zv_fs_events WHERE pathname = ? AND +processed IS NULL   ORDER BY ev_id DESC limit 1", nullptr,
      [&](db3_stmt& st) { return st.bind_text(1, path); },
      [](const echo_row& r) { LOG_TRACE("already queued <%llu>", ull(r.ev_id)); }, &prepare_rc);
  // The lock was released when echo_query returned, so this second of waiting delays the caller
  // alone. The answer is then 0, as for a path that is not queued.
  if (prepare_rc == SQLITE_MISUSE) zv::wait_ms(1000);
  return ev_id;
}

// Narrower than is_queued: a pending delete has exist = 0 and a pending move has an action, so
// neither stops an item that is there now from being queued.
uint64_t is_queued_as_is(const char* path) {
  return echo_query(
      "is_queued_as_is",
      "SELECT  ev_id FROM zv_fs_events WHERE pathname = ? AND +processed IS NULL AND +exist = 1 AND length(+action) = 0 "
      "ORDER BY ev_id DESC limit 1",
      nullptr, [&](db3_stmt& st) { return st.bind_text(1, path); },
      [](const echo_row& r) { LOG_TRACE("already queued <%llu>", ull(r.ev_id)); });
}

// The path may stand in either of two columns, so here processed is the column left without a
// plus: the search goes through the pending rows rather than by path.
uint64_t is_queued_gone(const char* path) {
  return echo_query(
      "is_queued_gone",
      "SELECT  ev_id FROM zv_fs_events WHERE processed IS NULL AND ((+pathname = ? AND +exist = 0) OR (+param = ? AND "
      "+action = 'RENAME_FROM')) ORDER BY ev_id DESC limit 1",
      nullptr,
      [&](db3_stmt& st) {
        st.bind_text(1, path);
        return st.bind_text(2, path);
      },
      [](const echo_row& r) { LOG_TRACE("already queued as gone <%llu>", ull(r.ev_id)); });
}

// An ior of 4 or 6 counts as fatal, 3 and 5 do not. The modtime must be equal, so a later change
// of the item makes the old failure stop matching.
uint64_t has_fatal_upload_errors(const char* path, uint64_t modtime) {
  return echo_query(
      "has_fatal_upload_errors",
      "SELECT  ev_id, ior FROM zv_fs_events WHERE pathname = ?  AND +modtime = ? AND +processed NOT NULL AND +ior > 3 "
      "AND +ior != 5 ORDER BY ev_id DESC limit 1",
      nullptr,
      [&](db3_stmt& st) {
        st.bind_text(1, path);
        return st.bind_u64(2, modtime);
      },
      [&](const echo_row& r) {
        LOG_TRACE("has fatal error (%i) <%llu> (%s) %llu; modify item to try again", static_cast<int>(r.col1),
                  ull(r.ev_id), nz(path), ull(modtime));
      });
}

// Answers is_queued_as_is and has_fatal_upload_errors with one query: 1 for queued, 2 for a fatal
// error in this version, 0 for neither. A closed store or a failed query gives 0 as well.
int scan_queue_check(const char* path, uint64_t modtime) {
  static const char sql[] =
      "SELECT  ev_id, (+processed IS NULL AND +exist = 1 AND length(+action) = 0), +ior FROM zv_fs_events WHERE "
      "pathname = ? AND ((+processed IS NULL AND +exist = 1 AND length(+action) = 0) OR (+modtime = ? AND +processed "
      "NOT NULL AND +ior > 3 AND +ior != 5)) ORDER BY ev_id DESC";
  // The queue must be open (a reset closes it) whichever connection reads.
  std::shared_lock open(g_fs.conn.mutex);
  if (!available_locked("is_queued_as_is")) return 0;
  sqlite3* db = ev_scan_writer::reader();
  // Locked only when the shared connection is used; the scan writer's connection belongs to this
  // thread and needs no such guard.
  std::unique_lock<std::mutex> one_statement(g_fs.conn.statement, std::defer_lock);
  if (db == nullptr) {
    one_statement.lock();
    db = g_fs.conn.db;
  }
  db3_stmt st;
  int rc = st.prepare_cached(db, sql);
  if (rc != SQLITE_OK) {
    DB3_LOG_PREPARE_ERR(rc, db, sql);
    return 0;
  }
  st.bind_text(1, path);
  st.bind_u64(2, modtime);
  uint64_t fatal_id = 0;
  int64_t fatal_ior = 0;
  while ((rc = st.step_busy()) == SQLITE_ROW) {
    if (st.int64(1) != 0) {
      LOG_TRACE("already queued <%llu>", ull(st.u64(0)));
      return 1;
    }
    // The loop goes on after a fatal row because a queued one takes precedence even when it is
    // older: a fatal row 90 followed by a queued row 80 gives 1. Rows come newest first, so the
    // first fatal one is the one to report.
    if (fatal_id == 0) {
      fatal_id = st.u64(0);
      fatal_ior = st.int64(2);
    }
  }
  if (rc != SQLITE_DONE) {
    LOG_TRACE("rc=%i", rc);
    return 0;
  }
  if (fatal_id == 0) return 0;
  LOG_TRACE("has fatal error (%i) <%llu> (%s) %llu; modify item to try again", static_cast<int>(fatal_ior),
            ull(fatal_id), nz(path), ull(modtime));
  return 2;
}

// Looks for pending rows with source 'M' registered strictly after the given time; one of exactly
// that time does not count.
uint64_t has_local_changes(const char* path, uint64_t time) {
  return newer_local(
      "has_local_changes",
      "SELECT  ev_id FROM zv_fs_events WHERE +hr_time > ? AND +src = 'M' AND pathname = ? AND +processed IS "
      "NULL ORDER BY ev_id DESC limit 1",
      path, time);
}

uint64_t has_pending_local_moves(const char* path, uint64_t time) {
  return newer_local(
      "has_pending_local_moves",
      "SELECT  ev_id FROM zv_fs_events WHERE +hr_time > ? AND +src = 'M' AND pathname = ? AND +processed IS "
      "NULL AND +exist = 0 ORDER BY ev_id DESC limit 1",
      path, time);
}

// Takes no time limit, unlike has_pending_local_moves, but asks for bit 512 in ev_type: 0x10200
// has it, 0x10800 does not.
uint64_t has_pending_local_delete(const char* path) {
  return echo_query(
      "has_pending_local_delete",
      "SELECT  ev_id FROM zv_fs_events WHERE +src = 'M' AND pathname = ? AND +processed IS NULL AND +exist = 0 AND "
      "(+ev_type & 512) = 512 ORDER BY ev_id DESC limit 1",
      nullptr, [&](db3_stmt& st) { return st.bind_text(1, path); },
      [&](const echo_row& r) { LOG_TRACE("%s is queued for delete <%llu>", nz(path), ull(r.ev_id)); });
}
