// sdb: the files database "<account dir>/files.mdb.db3": one row per drive
// object path with its item_state (table files) and the links from portal
// ids to paths (table ids).
//
// Invariants:
// - One connection per process, wrapped in the one current db_env that
//   db_open hands to every task. A db_env is never freed while the process
//   runs: after db_env_close its connection is null and every operation on
//   it answers 21 (or logs a failed prepare) instead of touching freed
//   memory.
// - Each operation prepares and finalises its own statement under the
//   record's lock. A transaction (db_begin_transaction ..
//   db_commit_transaction) keeps that lock on the thread that began it, so
//   statements of other threads wait for the commit instead of landing in
//   the transaction.
// - Walks fix their upper row id when they start (rows added by their own
//   callbacks are not visited) and let go of the lock around each callback,
//   so a callback may use every operation here. A prefix walk is an exact
//   byte-prefix range: "_", "%" and letter case never widen it.
// - Values are bound, never written into SQL texts.
// - Values read are owned by the caller (std::string); nothing needs to be
//   freed per thread.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs_ops.h"

struct Account;

// Table selectors.
constexpr int DB_FILES = 0;
constexpr int DB_IDS = 2;
// db_get_ci: no row matched.
constexpr int DB_NOTFOUND = -30798;

struct db_env {
  std::atomic<uint64_t> max_version{0};        // highest remote version of the running pull
  std::atomic<uint64_t> requested_version{0};  // version the running pull asked for (0: full)
  Account* owner = nullptr;                    // account the database was opened for
  std::atomic<int32_t> item_origin{0};         // origin of the snapshot item being applied
  std::string next_page_state;                 // page state of the next Snapshot page (pull thread only)
  // First failure to store an item of the running page (0: all stored); the
  // snapshot writer sets it, the pull clears it before each page.
  std::atomic<int32_t> page_error{0};
  sqlite3* connection = nullptr;               // under `lock`; null after db_env_close
  // Numbers each opening in the process: a key built from change counts
  // (db_change_count) names the connection they were read on, since a
  // new one counts from the start again.
  uint64_t serial = 0;

  // Guards `connection` for each statement; held from begin to commit by the
  // thread that runs a transaction.
  std::recursive_mutex lock;
  bool txn_held = false;  // under `lock`

  // The highest remote version and local time of the rows, as last read by
  // a walk, and the change count (db_change_count) it was read at: no walk
  // again while no row changed (under versions_mutex).
  std::mutex versions_mutex;
  uint64_t versions_key = UINT64_MAX;
  uint64_t versions_remote = 0, versions_local = 0;
};

// Batched marks of the down-sync. Committing every placed file's record
// alone cost a commit (and its write of every touched page) per file; the
// down-sync's working pass opens a batch on its thread instead:
//   - while the batch is allowed (db_batch_allow), the thread's writes join
//     one transaction, begun at the first of them;
//   - a write while it is not allowed commits the batch first and stands
//     alone (renames, deletes and other moves are durable at once);
//   - db_batch_tick (after each item) commits once the batch is 200 ms old or
//     holds 500 writes; any wait of the thread (through platform/clock.h)
//     and the end of the scope commit it too.
// A transaction keeps the record's lock, so other threads wait for the
// commit: a fifth of a second at most. A crash loses only marks of files whose
// metadata streams already prove the placement, and the next pass marks
// them again without a transfer.
class db_batch_scope {
 public:
  explicit db_batch_scope(db_env* env);
  ~db_batch_scope();
  db_batch_scope(const db_batch_scope&) = delete;
  db_batch_scope& operator=(const db_batch_scope&) = delete;
};
// Rows written through the record's connection so far, plus the commits
// of other connections (other processes) it has seen (SQLite's change
// count and data_version): equal counts of the same record mean no row
// changed between.
uint64_t db_change_count(db_env* env);

// A record read while the calling thread's batch is open is still the
// record as long as the same batch is open and the connection's own change
// count has not moved: no other connection can commit and no other thread
// can use the connection meanwhile. 0 when no batch is open.
struct db_read_mark {
  uint64_t batch = 0;
  int64_t changes = -1;
  bool valid() const { return batch != 0; }
  bool operator==(const db_read_mark& o) const { return batch == o.batch && changes == o.changes; }
};
db_read_mark db_read_mark_now(db_env* env);

// Whether the calling thread's writes may join its batch now.
void db_batch_allow(bool allow);
void db_batch_tick();
// Commits the calling thread's batch now (nothing without one).
void db_batch_commit();

// Opens "<path>.db3" (path = "<account dir>/files.mdb") as the current
// record, or returns the current one. Logs "DB_OPEN: ..." with the tag.
db_env* db_open1(const std::string& path, Account* owner, const char* tag);
// The current record; the first open of a process opens, closes (folding the
// write-ahead log into the file, "Flush WAL") and opens again. Null when
// the database cannot be opened, with SQLite's error in *err.
db_env* db_open(const std::string& path, Account* owner, const char* tag, int* err = nullptr);
// Closes the current record's connection ("CLOSING DB") and returns the
// record, which stays allocated; null when none was current. Waits for a
// transaction of another thread to commit first.
db_env* db_env_close();

// Inserts or replaces one row. Files (0): key = path, value = item_state,
// id = portal id (null violates NOT NULL), flags, source tag. Ids (2): key =
// id, value = path. 0, or SQLite's error (a constraint violation is 19: the
// row was not written).
int db_put2(db_env* env, int selector, const std::string& key, std::string_view value, const char* id, int is_dir,
            int is_symlink, const char* src);
// db_put2 of a files row whose id and flags stay as they are (a mark of
// the item's sides): only the value, the tag and the time are rewritten in
// place, not the row and its five indexes. A row that is not there with
// those keys is written by db_put2.
int db_put_state(db_env* env, const std::string& key, std::string_view value, const char* id, int is_dir,
                 int is_symlink, const char* src);
// db_put2 with an empty id, both flags 0 and the tag "obsoleted".
int db_put(db_env* env, int selector, const std::string& key, std::string_view value);

// The binn of one path, or nullopt when there is no row or the read failed.
// *err: 0 (also when no row was found) or SQLite's error (21 once closed).
std::optional<std::string> db_get(db_env* env, int selector, const std::string& path, int* err);
std::optional<std::string> db_get_ro(db_env* env, int selector, const std::string& path, int* err);

// The full scan's record reads: a read-only connection of the scan's own,
// whose reads share one read transaction until end_read() or
// SDB_SNAPSHOT_MS have passed (a read of the write-ahead log begun and
// ended per item cost as much as the record read itself). A record it
// reads is at most that old, as if the scan had come by that much earlier.
// The caller ends the read before it uses the process's connection (env):
// a checkpoint there holds env's lock while it waits for old reads to end.
// Without its own connection it reads through env, as db_get does.
constexpr uint64_t SDB_SNAPSHOT_MS = 200;
class db_snapshot_reader {
 public:
  db_snapshot_reader() = default;
  ~db_snapshot_reader();
  db_snapshot_reader(const db_snapshot_reader&) = delete;
  db_snapshot_reader& operator=(const db_snapshot_reader&) = delete;
  // db_get's answer for the path (env names the database).
  std::optional<std::string> get(db_env* env, const std::string& path, int* err);
  void end_read();

 private:
  sqlite3* db_ = nullptr;
  bool tried_ = false;
  uint64_t read_since_ms_ = 0;  // mono_ms the read transaction began, 0: none open
  bool empty_ = false;          // the snapshot holds no record at all
};
// The binn of a row whose path differs at most in letter case (through the
// pn_lo_hash index); with exclude, the row of exactly this path is skipped.
// *err: 0 found, DB_NOTFOUND, or SQLite's error.
std::optional<std::string> db_get_ci(db_env* env, int selector, const std::string& path, int* err, bool exclude);

// The local file of a record as the file system gave it when the record
// was taken (table local_stat, keyed by the record's path; no peer reads
// it): the exact stamp, when it was taken (ms), the portal version the
// file then held, and the MD5 of that content when it was known ("" when
// not). Put replaces; get answers nullopt without a row; del of a missing
// row is a success.
struct local_stat_row {
  zv::file_stamp stamp;
  uint64_t taken_ms = 0;
  uint64_t version = 0;
  std::string md5;
};
int db_stat_put(db_env* env, const std::string& path, const local_stat_row& row);
std::optional<local_stat_row> db_stat_get(db_env* env, const std::string& path);
int db_stat_del(db_env* env, const std::string& path);

// Deletes a row (files: by path, or by path and exact binn; ids: by id, or
// by id and path). Deleting a missing row is a success. 0 or SQLite's error.
int db_del(db_env* env, int selector, const std::string& key, std::optional<std::string_view> value);
// Empties both tables; 0, or the error of the first statement that failed.
int db_delete_all(db_env* env);

// Walk callback: (record, selector, index in the walk, key, value); files
// rows give path and binn, ids rows id and path. Views are valid during the
// call only. Non-zero stops the walk.
using db_walk_fn =
    std::function<int(db_env* env, int selector, uint64_t index, std::string_view key, std::string_view value)>;

// Walks a table in one statement. Files: every row in path order (no key),
// or the rows whose path begins with the key byte for byte (an empty key is
// refused and walks nothing). Ids: every row, or the rows of one id.
// limit 0 = no limit. *cb_result: the callback's last answer, or the SQLite
// error that ended the walk. Returns the steps taken: the row count of a
// complete walk, the index of the row whose callback stopped it.
uint64_t db_for_each(db_env* env, int selector, std::optional<std::string_view> key, uint64_t limit,
                     const db_walk_fn& cb, int* cb_result);
uint64_t db_iterate(db_env* env, int selector, std::optional<std::string_view> key, uint64_t limit,
                    const db_walk_fn& cb, int* cb_result);

// Holds the record's lock (nothing for a null record): a read-modify-write
// of rows under it is not interleaved with another thread's statements.
// The thread of a running transaction already holds it.
std::unique_lock<std::recursive_mutex> db_lock_rows(db_env* env);

// 0, SQLite's error, or 21 without a record or connection. A failed commit
// that leaves the transaction open rolls it back, so the lock is never kept.
int db_begin_transaction(db_env* env);
int db_commit_transaction(db_env* env);
// Undoes the open transaction (0 when none is open) and lets go of the lock
// the way a commit does.
int db_rollback_transaction(db_env* env);

// The connection's page cache, in KiB (0 = SQLite's default). A batch
// that writes thousands of records spills dirty pages to the log in the
// middle of its transaction when they do not fit.
int db_set_cache_kib(db_env* env, int kib);

// TRUNCATE checkpoint of all attached databases (21 tries, 300 ms apart
// while busy); logs "res=%i, log=%i, ckpt=%i" when anything is non-zero.
// 21 without a connection.
int db_checkpoint(db_env* env);

// SQLite's text for one of its error codes.
const char* db_strerror(int err);
// Leftover of the former store.
int db_set_check_mode(int flag);   // the flag; nothing is kept
