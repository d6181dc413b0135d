/*
 * Keeps a registry-like tree of keys and typed values in one SQLite file and maps its failures to
 * Win32 error numbers. Most public calls parse and case-fold their names, take the process's
 * locked connection for the current store path, and run bound statements through Stmt. Writers
 * enter through begin_write, which also empties the connection's value cache; reg_get_value looks
 * in that cache before it parses or queries anything. Two locks are involved: g_conns_mu guards
 * the connection lists, and the mutex in Conn is held for the length of a call. After a fork the
 * child sets the parent's connections aside and opens its own.
 */
#include "platform/registry.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <tuple>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/win_errors.h"

namespace zv {
namespace {

// How long SQLite keeps retrying a locked store before it gives SQLITE_BUSY, which callers see as
// ERROR_BUSY.
constexpr int kBusyTimeoutMs = 10000;

// WITHOUT ROWID stores rows in primary key order, so a key and its subkeys can be read or deleted
// as a range of path_fold. The BLOB column converts nothing: text stays text and a number stays a
// number. Hive roots have no row.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_key("
    " hive INTEGER NOT NULL, path_fold TEXT NOT NULL, path TEXT NOT NULL,"
    " PRIMARY KEY(hive, path_fold)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS reg_value("
    " hive INTEGER NOT NULL, path_fold TEXT NOT NULL, name_fold TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB,"
    " PRIMARY KEY(hive, path_fold, name_fold)) WITHOUT ROWID;";

// One connection per store file and process. A connection opened before a
// fork() belongs to the parent: the child opens its own and leaves the old
// one alone (closing it could disturb the parent's locks).
struct Conn {
  std::string path;
  pid_t pid = 0;
  sqlite3* db = nullptr;
  // Also guards the cache, version_stmt and writes below.
  std::mutex mu;  // one transaction at a time on this connection
  // Values read (or found missing), by hive, key and name as the caller
  // gave them: the hot paths read the same settings over and over. Valid
  // while the store's data version (moved by other connections' commits)
  // stays and this connection writes nothing.
  std::map<std::tuple<int, std::string, std::string>, std::optional<RegValue>> values;
  // -1 matches no version that was read successfully, so the first lookup starts with an empty
  // cache.
  int64_t values_version = -1;
  sqlite3_stmt* version_stmt = nullptr;
  uint64_t writes = 0;  // calls here that may have changed the store
  uint64_t serial = 0;  // which connection: never reused, unlike its address
};
std::atomic<uint64_t> g_conn_serial{0};

// Checked before a lookup, not at insertion: the map can reach 1025 entries, and the next read
// then drops them all.
constexpr size_t kMaxCachedValues = 1024;

// The store's data version as this connection sees it; -1 on failure.
int64_t data_version(Conn* c) {
  // Prepared once and kept for the life of the connection, since this runs on every cached read.
  if (c->version_stmt == nullptr &&
      sqlite3_prepare_v3(c->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &c->version_stmt, nullptr) !=
          SQLITE_OK)
    return -1;
  int64_t v = sqlite3_step(c->version_stmt) == SQLITE_ROW ? sqlite3_column_int64(c->version_stmt, 0) : -1;
  sqlite3_reset(c->version_stmt);
  return v;
}

// The cache of values, emptied when another process changed the store.
decltype(Conn::values)& cached_values(Conn* c) {
  const int64_t v = data_version(c);
  // A failed version query (-1) cannot rule out a change, so the cache is emptied then too.
  if (v < 0 || v != c->values_version || c->values.size() > kMaxCachedValues) {
    c->values.clear();
    c->values_version = v;
  }
  return c->values;
}

// This process's id, asked once (getpid is a system call) and again in a
// child after fork, where a connection of the parent must not be used.
std::atomic<pid_t> g_pid{0};

// 0 stands for "not known": the fork handler stores it in the child, and the next call there asks
// getpid again. Threads that race here store the same number.
pid_t current_pid() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }); });
  pid_t pid = g_pid.load();
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid);
  }
  return pid;
}

// Both lists live until reg_close_all (never destroyed at exit, while other
// threads may still be running).
std::mutex g_conns_mu;
// Both pointers are read and changed only under g_conns_mu.
std::vector<std::unique_ptr<Conn>>* g_conns = nullptr;
std::vector<std::unique_ptr<Conn>>* g_inherited = nullptr;
std::vector<std::unique_ptr<Conn>>& conns() {
  if (!g_conns) g_conns = new std::vector<std::unique_ptr<Conn>>();
  return *g_conns;
}
// Connections inherited from the parent process: kept, never used.
std::vector<std::unique_ptr<Conn>>& inherited() {
  if (!g_inherited) g_inherited = new std::vector<std::unique_ptr<Conn>>();
  return *g_inherited;
}

int win_from_sqlite(int rc) {
  // The low byte is the primary code; extended codes are switched on in open_store. For example
  // 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Takes in I/O errors and a file that cannot be opened.
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Creates the folder (0700) and the file (0600) before SQLite does, so that
// the file and its -wal/-shm companions never exist with looser modes.
int prepare_files(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (int e = make_dirs(dir, 0700)) return win_error_from_errno(e);
  // Also covers a folder that already existed with a different mode.
  chmod(dir.c_str(), 0700);
  if (int e = make_private_file(path)) return win_error_from_errno(e);
  return 0;
}

// Sets *out only when the store is fully ready; on failure the handle is closed here and the
// caller owns nothing.
int open_store(const std::string& path, sqlite3** out) {
  if (int e = prepare_files(path)) return e;
  sqlite3* db = nullptr;
  // NOFOLLOW makes SQLite refuse a path that is a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    // Set before the journal and schema statements, because another process starting at the same
    // time may hold the lock they need.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it must be closed; closing
    // null does nothing.
    sqlite3_close_v2(db);
    return win_from_sqlite(rc);
  }
  *out = db;
  return 0;
}

// Hands out the connection for the current environment's store, locked.
int acquire(Conn** out, std::unique_lock<std::mutex>* lock) {
  // Worked out on each call, so a changed environment leads to another store with its own
  // connection.
  std::string path = registry_path();
  pid_t pid = current_pid();
  Conn* found = nullptr;
  {
    // Held while a store is opened as well, so two threads cannot open two connections to the same
    // path. It is released before the connection's own mutex is taken, so waiting for a busy
    // connection does not block the list.
    std::lock_guard<std::mutex> g(g_conns_mu);
    auto& v = conns();
    for (auto it = v.begin(); it != v.end();) {
      if ((*it)->pid != pid) {
        // Moved rather than erased, which keeps the parent's SQLite handle untouched in the child.
        inherited().push_back(std::move(*it));
        it = v.erase(it);
        continue;
      }
      // No early exit: the loop goes on to sort out the remaining inherited connections.
      if ((*it)->path == path) found = it->get();
      ++it;
    }
    if (!found) {
      sqlite3* db = nullptr;
      if (int e = open_store(path, &db)) return e;
      auto c = std::make_unique<Conn>();
      c->path = path;
      c->pid = pid;
      c->db = db;
      c->serial = ++g_conn_serial;
      found = c.get();
      // The list holds pointers, so the address in found stays valid when the vector grows or
      // shifts.
      v.push_back(std::move(c));
    }
  }
  *lock = std::unique_lock<std::mutex>(found->mu);
  *out = found;
  return 0;
}

struct Key {
  std::string path;  // as given, empty names dropped
  std::string fold;  // case-folded, for matching
  std::vector<std::string> path_parts, fold_parts;
};

// Drops empty names: "\A\\B\" gives "A" and "B", and an empty string gives no parts.
std::vector<std::string> split_backslash(const std::string& s) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t next = s.find('\\', pos);
    if (next == std::string::npos) next = s.size();
    if (next > pos) parts.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// Joins the first n parts; n = 2 of "A", "B", "C" gives "A\B".
std::string join_backslash(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

// Fills both spellings of the key: "\Software\\Zelvan" becomes path "Software\Zelvan" and fold
// "software\zelvan". An empty key is valid and means the hive root.
int parse_key(const std::string& key, Key* k) {
  if (key.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  k->path_parts = split_backslash(key);
  k->path = join_backslash(k->path_parts, k->path_parts.size());
  if (!casefold_utf8(k->path, &k->fold)) return ERROR_INVALID_PARAMETER;
  // Folding keeps "\" and never makes one, so the parts line up.
  k->fold_parts = split_backslash(k->fold);
  // insert_key_rows indexes both lists with the same count, so they must have equal length.
  if (k->fold_parts.size() != k->path_parts.size()) return ERROR_INVALID_PARAMETER;
  return 0;
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // The first prepare or bind error stays in rc_; later binds are skipped and step() returns it,
  // so callers check only once.
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  int prepared() const { return rc_; }
  Stmt& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes. insert_key_rows binds temporaries that are
    // gone before the statement runs.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return rc_ == SQLITE_OK ? sqlite3_step(st_) : rc_; }
  std::string text(int col) {
    // The text is fetched before its length, so that the length counts the UTF-8 form. A NULL
    // column reads as an empty string.
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  int64_t int64(int col) { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// For statements that return no rows: one step carries out the whole INSERT or DELETE.
int run(Stmt& st) {
  int rc = st.step();
  return (rc == SQLITE_DONE || rc == SQLITE_ROW) ? 0 : win_from_sqlite(rc);
}

// Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn fails.
template <typename Fn>
int in_transaction(sqlite3* db, Fn fn) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through fn.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return win_from_sqlite(rc);
  int err = fn();
  if (err == 0) {
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return 0;
    err = win_from_sqlite(rc);
  }
  // Also reached when COMMIT fails, so the connection, which is reused, is not left inside a
  // transaction.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

// Adds a row for the key and each parent: "A\B\C" gives "a", "a\b" and "a\b\c". Rows already there
// are ignored and so keep their first spelling. The hive root adds nothing.
int insert_key_rows(sqlite3* db, RegHive hive, const Key& k) {
  for (size_t n = 1; n <= k.path_parts.size(); ++n) {
    Stmt st(db, "INSERT OR IGNORE INTO reg_key(hive, path_fold, path) VALUES(?1, ?2, ?3)");
    st.bind(1, static_cast<int>(hive)).bind(2, join_backslash(k.fold_parts, n)).bind(3, join_backslash(k.path_parts, n));
    if (int e = run(st)) return e;
  }
  return 0;
}

int key_exists(sqlite3* db, RegHive hive, const Key& k, bool* exists) {
  // The hive root has no row but counts as existing.
  if (k.fold.empty()) {
    *exists = true;
    return 0;
  }
  Stmt st(db, "SELECT 1 FROM reg_key WHERE hive = ?1 AND path_fold = ?2");
  st.bind(1, static_cast<int>(hive)).bind(2, k.fold);
  int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return win_from_sqlite(rc);
  *exists = rc == SQLITE_ROW;
  return 0;
}

// One call's view of the store: its parsed key and value name, and the
// connection, locked for the length of the call.
struct Call {
  Key k;
  std::string name_fold;
  Conn* c = nullptr;
  // Callers declare their Call before any Stmt, so the statement is finalized while the connection
  // is still locked.
  std::unique_lock<std::mutex> lock;
  sqlite3* db() const { return c->db; }
};

// Names are checked first, so an invalid one returns without opening or locking the store. name is
// null for calls about a key alone.
int begin_call(const std::string& key, const std::string* name, Call* call) {
  if (int e = parse_key(key, &call->k)) return e;
  if (name && !casefold_utf8(*name, &call->name_fold)) return ERROR_INVALID_PARAMETER;
  return acquire(&call->c, &call->lock);
}

// A call that may change the store: the cached values go.
int begin_write(const std::string& key, const std::string* name, Call* call) {
  int e = begin_call(key, name, call);
  if (e == 0) {
    // SQLite's data version does not move for commits made on this same connection, so the cache
    // must be emptied by hand. This happens before the write and holds even if the write then
    // fails.
    call->c->values.clear();
    ++call->c->writes;
  }
  return e;
}

// 0 when the call's key exists, else 2 (or the store's error).
int require_key(RegHive hive, const Call& call) {
  bool exists = false;
  if (int e = key_exists(call.db(), hive, call.k, &exists)) return e;
  return exists ? 0 : ERROR_FILE_NOT_FOUND;
}

// A non-null text is stored as the data; otherwise dword is. Key rows and value share one
// transaction, so a failure leaves neither.
int set_value(RegHive hive, const std::string& key, const std::string& name, uint32_t type, const std::string* text,
              uint32_t dword) {
  Call call;
  if (int e = begin_write(key, &name, &call)) return e;
  return in_transaction(call.db(), [&] {
    if (int e = insert_key_rows(call.db(), hive, call.k)) return e;
    // On a conflict only type and data change: writing "PATH" over an existing "Path" keeps the
    // name "Path".
    Stmt st(call.db(),
            "INSERT INTO reg_value(hive, path_fold, name_fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(hive, path_fold, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.bind(1, static_cast<int>(hive)).bind(2, call.k.fold).bind(3, call.name_fold).bind(4, name).bind(5, type);
    if (text) st.bind(6, *text);
    else st.bind(6, static_cast<int64_t>(dword));
    return run(st);
  });
}

// Expects the columns name, type, data in that order, and resets the field the type does not use.
void read_value_row(Stmt& st, RegValue* v) {
  v->name = st.text(0);
  v->type = static_cast<uint32_t>(st.int64(1));
  if (v->type == REG_DWORD) {
    v->dword = static_cast<uint32_t>(st.int64(2));
    v->text.clear();
  } else {
    v->text = st.text(2);
    v->dword = 0;
  }
}

}  // namespace

std::string registry_path() { return config_home() + "/Zelvan/registry.db"; }

int reg_create_key(RegHive hive, const std::string& key) {
  Call call;
  if (int e = begin_write(key, nullptr, &call)) return e;
  return in_transaction(call.db(), [&] { return insert_key_rows(call.db(), hive, call.k); });
}

int reg_open_key(RegHive hive, const std::string& key) {
  Call call;
  if (int e = begin_call(key, nullptr, &call)) return e;
  return require_key(hive, call);
}

int reg_set_string(RegHive hive, const std::string& key, const std::string& name, const std::string& text) {
  return set_value(hive, key, name, REG_SZ, &text, 0);
}

int reg_set_dword(RegHive hive, const std::string& key, const std::string& name, uint32_t value) {
  return set_value(hive, key, name, REG_DWORD, nullptr, value);
}

// The serial is part of the stamp because data versions compare only within one connection; after
// a reopen the stamp differs.
int reg_change_stamp(RegStamp* out) {
  Conn* c = nullptr;
  std::unique_lock<std::mutex> lock;
  if (int e = acquire(&c, &lock)) return e;
  const int64_t v = data_version(c);
  if (v < 0) return ERROR_BADDB;
  *out = RegStamp{c->serial, v, c->writes};
  return 0;
}

int reg_get_value(RegHive hive, const std::string& key, const std::string& name, RegValue* out) {
  Conn* c = nullptr;
  std::unique_lock<std::mutex> lock;
  if (int e = acquire(&c, &lock)) return e;
  // The version is read before the query below. A commit landing between the two shows up as a new
  // version on the next call, so an entry cannot stay stale.
  auto& values = cached_values(c);
  // Uses the caller's spelling, which spares a hit the folding; "A" and "a" get separate entries
  // for the same row.
  auto id = std::make_tuple(static_cast<int>(hive), key, name);
  if (auto it = values.find(id); it != values.end()) {
    // An empty entry records that the value was missing.
    if (!it->second) return ERROR_FILE_NOT_FOUND;
    *out = *it->second;
    return 0;
  }
  // Holds only the parsed names. The connection is already locked above, and begin_call would try
  // to lock the same mutex again.
  Call call;
  if (int e = parse_key(key, &call.k)) return e;
  if (!casefold_utf8(name, &call.name_fold)) return ERROR_INVALID_PARAMETER;
  Stmt st(c->db, "SELECT name, type, data FROM reg_value WHERE hive = ?1 AND path_fold = ?2 AND name_fold = ?3");
  st.bind(1, static_cast<int>(hive)).bind(2, call.k.fold).bind(3, call.name_fold);
  int rc = st.step();
  if (rc == SQLITE_DONE) {
    // A missing key and a missing value look the same here, and both are remembered.
    values.emplace(std::move(id), std::nullopt);
    return ERROR_FILE_NOT_FOUND;
  }
  if (rc != SQLITE_ROW) return win_from_sqlite(rc);
  read_value_row(st, out);
  values.emplace(std::move(id), *out);
  return 0;
}

int reg_get_string(RegHive hive, const std::string& key, const std::string& name, std::string* out) {
  RegValue v;
  if (int e = reg_get_value(hive, key, name, &v)) return e;
  if (v.type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
  *out = std::move(v.text);
  return 0;
}

int reg_get_dword(RegHive hive, const std::string& key, const std::string& name, uint32_t* out) {
  RegValue v;
  if (int e = reg_get_value(hive, key, name, &v)) return e;
  if (v.type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  *out = v.dword;
  return 0;
}

int reg_delete_value(RegHive hive, const std::string& key, const std::string& name) {
  Call call;
  if (int e = begin_write(key, &name, &call)) return e;
  Stmt st(call.db(), "DELETE FROM reg_value WHERE hive = ?1 AND path_fold = ?2 AND name_fold = ?3");
  st.bind(1, static_cast<int>(hive)).bind(2, call.k.fold).bind(3, call.name_fold);
  if (int e = run(st)) return e;
  // The count belongs to the connection's latest change, which is the DELETE above because the
  // connection is still locked.
  return sqlite3_changes(call.db()) > 0 ? 0 : ERROR_FILE_NOT_FOUND;
}

int reg_delete_key(RegHive hive, const std::string& key) {
  Call call;
  if (int e = begin_write(key, nullptr, &call)) return e;
  if (call.k.fold.empty()) return ERROR_ACCESS_DENIED;  // a whole hive
  // Subkeys are the byte range [key "\", key "]"): "]" follows "\" in ASCII.
  const std::string lo = call.k.fold + "\\", hi = call.k.fold + "]";
  return in_transaction(call.db(), [&] {
    // Checked inside the transaction, so no other process can remove the key between the check and
    // the deletes.
    if (int e = require_key(hive, call)) return e;
    // For key "a" the range runs from "a\" up to "a]": "a\b" falls inside, while "ab" falls
    // outside.
    for (const char* sql :
         {"DELETE FROM reg_value WHERE hive = ?1 AND (path_fold = ?2 OR (path_fold >= ?3 AND path_fold < ?4))",
          "DELETE FROM reg_key WHERE hive = ?1 AND (path_fold = ?2 OR (path_fold >= ?3 AND path_fold < ?4))"}) {
      Stmt st(call.db(), sql);
      st.bind(1, static_cast<int>(hive)).bind(2, call.k.fold).bind(3, lo).bind(4, hi);
      if (int e = run(st)) return e;
    }
    return 0;
  });
}

int reg_list_values(RegHive hive, const std::string& key, std::vector<RegValue>* out) {
  Call call;
  if (int e = begin_call(key, nullptr, &call)) return e;
  if (int e = require_key(hive, call)) return e;
  Stmt st(call.db(), "SELECT name, type, data FROM reg_value WHERE hive = ?1 AND path_fold = ?2 ORDER BY name_fold");
  st.bind(1, static_cast<int>(hive)).bind(2, call.k.fold);
  // Collected locally, so *out is unchanged if a later step fails.
  std::vector<RegValue> values;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    values.emplace_back();
    read_value_row(st, &values.back());
  }
  if (rc != SQLITE_DONE) return win_from_sqlite(rc);
  *out = std::move(values);
  return 0;
}

int reg_list_subkeys(RegHive hive, const std::string& key, std::vector<std::string>* out) {
  Call call;
  if (int e = begin_call(key, nullptr, &call)) return e;
  if (int e = require_key(hive, call)) return e;
  const bool root = call.k.fold.empty();
  const std::string lo = root ? std::string() : call.k.fold + "\\";
  // The byte 0xFF does not occur in UTF-8, so this bound lies above every stored path.
  const std::string hi = root ? std::string("\xff") : call.k.fold + "]";
  Stmt st(call.db(),
          "SELECT path_fold, path FROM reg_key WHERE hive = ?1 AND path_fold >= ?2 AND path_fold < ?3 "
          "ORDER BY path_fold");
  st.bind(1, static_cast<int>(hive)).bind(2, lo).bind(3, hi);
  std::vector<std::string> names;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::string fold = st.text(0);
    // With key "a", lo has 2 bytes: "a\b" has no further "\" and is kept, "a\b\c" has one at index
    // 3 and is skipped.
    if (fold.find('\\', lo.size()) != std::string::npos) continue;  // deeper than one level
    std::string path = st.text(1);
    // Cut at the last "\" and not at lo.size(), since folding can change the byte length of the
    // parent's name.
    size_t cut = path.rfind('\\');
    names.push_back(cut == std::string::npos ? path : path.substr(cut + 1));
  }
  if (rc != SQLITE_DONE) return win_from_sqlite(rc);
  *out = std::move(names);
  return 0;
}

void reg_close_all() {
  std::lock_guard<std::mutex> g(g_conns_mu);
  for (auto& c : conns()) {
    // A child that has made no call since the fork still has the parent's connections in this
    // list.
    if (c->pid == current_pid()) {
      // Finalized first, since a statement left open would keep the closed connection alive inside
      // SQLite.
      sqlite3_finalize(c->version_stmt);
      sqlite3_close_v2(c->db);
    }
    c->version_stmt = nullptr;
    c->db = nullptr;
  }
  // Conn has no destructor that closes its handle, so deleting the inherited list frees memory
  // without touching the parent's databases.
  delete g_conns;
  delete g_inherited;
  g_conns = nullptr;
  g_inherited = nullptr;
}

}  // namespace zv
