// fs_event2_db: the local change-event queue "<account dir>/.zvd_fs_events.db3"
// (table zv_fs_events) and the echo and pending-change queries over it.
//
// Rows that the directory monitor and the scans insert are queued
// (processed NULL) and walked by the up-sync in ev_id order; rows the engine
// writes for its own finished work are inserted processed, and the echo
// queries recognise its own changes by them when they come back.
//
// Invariants:
// - One process-wide connection (null while closed). Statements run under
//   its shared lock and one at a time (db3_shared_use), so a write never
//   meets a read of its own connection; open, close and clear take the
//   exclusive lock, so no statement runs on a handle being closed. Walks let
//   go of the locks around each callback and keep no statement open through
//   it (each row is read anew just before its callback), so callbacks may
//   use every operation here, also while another connection commits.
//   The full scan's look-ups and batches use a connection of the scan's
//   own (ev_scan_writer), under the shared lock only.
// - Operations marked guarded answer 0 at once while the database is
//   closed, logging "Skip fs event DB query: db is closed (%s)" once per
//   closed period.
// - Each insert reads back the id of its own row (INSERT ... RETURNING).
// - Every value is bound; walk filters are fixed texts chosen by enum.
// - Busy waits go through the clock seam and end on shutdown.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db3.h"

struct Account;

// Event type bits.
enum : int {
  EV_MustScanSubDirs = 0x1,
  EV_UserDropped = 0x2,
  EV_KernelDropped = 0x4,
  EV_EventIdsWrapped = 0x8,
  EV_HistoryDone = 0x10,
  EV_RootChanged = 0x20,
  EV_Mount = 0x40,
  EV_Unmount = 0x80,
  EV_ItemCreated = 0x100,
  EV_ItemRemoved = 0x200,
  EV_ItemInodeMetaMod = 0x400,
  EV_ItemRenamed = 0x800,
  EV_ItemModified = 0x1000,
  EV_ItemFinderInfoMod = 0x2000,
  EV_ItemChangeOwner = 0x4000,
  EV_ItemXattrMod = 0x8000,
  EV_ItemIsFile = 0x10000,
  EV_ItemIsDir = 0x20000,
  EV_ItemIsSymlink = 0x40000,
};

// One row as handed to a walk callback; texts point into the row and are
// valid during the callback only (NULL reads as "").
struct fs_event {
  uint64_t ev_id;
  uint64_t hr_time;
  int64_t timestamp;  // SQLite's integer reading of the stored text
  const char* src;
  const char* pathname;
  int32_t ev_type;
  const char* descr;
  bool isdir;
  bool exist;
  int32_t cnt;
  const char* action;
  const char* param;
  int32_t uid;
  bool processed;  // NULL reads as false
  int32_t ior;
  const char* status;
  int32_t attempts;
  uint64_t last_attempt;
  const char* processed_by;
  const char* id;
  uint64_t version;
  uint64_t modtime;
  uint64_t size;
  const char* hash;
  const char* etag;
  const char* reply;
  const char* fn;
};

// The fixed walk filters.
enum class ev_filter {
  all,          // every row
  with_action,  // "WHERE length(action)>0"
  queued,       // "WHERE processed IS NULL"
};

// Walk callback: (index in the walk, row, user text); non-zero stops.
using ev_walk_fn = std::function<int(uint64_t index, const fs_event& ev, const char* user)>;

// The names of the set bits in table order, blank-separated.
std::string fs_event_flags_str(int flags);

// Opens or creates the database (0 when already open): the open's error, the
// table's error, or the sum of the results of the 14 index statements (each
// index the queue keeps made, each other one dropped: EV_QUEUE_INDEXES) and
// the closing checkpoint.
int open_ev_db1(const Account& account);
void close_ev_db();
// open, close, open again (folds the write-ahead log into the file).
int reopen_ev_db(const Account& account);
bool db_available(const char* caller);

// While it lives, register_event on the calling thread (the full scan, the
// directory watcher) gathers its rows and stores them together, through a connection of its
// own, in one transaction per EV_BATCH_ROWS rows or EV_BATCH_MS: a commit,
// with its sync to disk and every index page written again, per queued item
// made a scan of a tree the database does not know cost milliseconds per
// item. The write lock is held only while a batch is stored, never between
// items, so other writers wait at most that long. Such a row reports its id
// as 0; a crash loses only the rows not yet stored, which the next scan
// queues again. Without its own connection the rows go one by one through
// the shared one. Rows gathered while the queue is not open (yet) wait for
// it: none is dropped; only a stop ends the wait.
constexpr size_t EV_BATCH_ROWS = 256;
constexpr uint64_t EV_BATCH_MS = 200;
constexpr uint64_t EV_CLOSED_WAIT_MS = 100;  // a batch waits in such steps for the queue to open
constexpr int EV_SCAN_CHECKPOINT_PAGES = 8192;  // the full scan's log before a copy (see ev_scan_writer)
// One queued row of register_event, kept until its batch is stored.
struct ev_scan_row {
  uint64_t hr_time = 0;
  std::string pathname;
  int ev_type = 0;
  std::string descr;
  bool isdir = false;
  bool exist = false;
  std::string action, param;
  uint64_t modtime = 0, size = 0;
  std::string hash, id;
  uint64_t version = 0;
  std::string src, fn;
};
class ev_scan_writer {
 public:
  // cache_kib: the connection's page cache (0: SQLite's own, 2 MB); the
  // full scan, which writes a row per item of a tree, gives it more. Such
  // a writer also lets the log grow to EV_SCAN_CHECKPOINT_PAGES before its
  // commits copy it into the database (SQLite's 1,000 pages meant a copy
  // and two syncs every two batches, most pages the same index pages
  // again), and copies what is left when it ends.
  explicit ev_scan_writer(const Account& account, int cache_kib = 0);
  ~ev_scan_writer();  // stores what is left
  ev_scan_writer(const ev_scan_writer&) = delete;
  ev_scan_writer& operator=(const ev_scan_writer&) = delete;
  // Stores the gathered rows now (before the scan pauses).
  void flush();
  // Keeps one row (false when this writer has no connection).
  bool add(ev_scan_row&& row);
  // Rows gathered and not stored yet, and since when (mono_ms).
  size_t pending() const { return rows_.size(); }
  uint64_t pending_since_ms() const { return first_ms_; }
  // The scan's queue look-ups (scan_queue_check) on the calling thread go
  // through this connection, all in one read transaction until the next
  // batch is stored or EV_BATCH_MS have passed: starting and ending a read
  // of the write-ahead log per item (file locks on its index) cost as much
  // as the look-up itself. The look-ups see the queue as it was at most
  // that long ago, as the rows of the batch not stored yet wait that long.
  // nullptr: not on this thread (or no connection).
  static sqlite3* reader();
  // Ends that read transaction now: before work that may take long (a
  // known file compared by content), so that no checkpoint of the queue
  // waits for it.
  void end_read();

 private:
  sqlite3* db_ = nullptr;
  std::vector<ev_scan_row> rows_;
  sqlite3_stmt* insert_ = nullptr;       // a row's insert, prepared once for the writer's connection
  sqlite3_stmt* insert_many_ = nullptr;  // the same for several rows at once
  uint64_t first_ms_ = 0;
  uint64_t read_since_ms_ = 0;  // mono_ms the read transaction began, 0: none open
  bool late_checkpoints_ = false;
};

// Guarded. Inserts a queued row; *ev_id = its id. 0 or SQLite's error (a
// missing src or pathname is a constraint error, 19, with *ev_id 0).
int register_event(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                   uint64_t modtime, uint64_t size, const char* hash, const char* id, uint64_t version, uint64_t* ev_id,
                   const char* action, const char* param, const char* src, const char* fn);
// Inserts a finished row (attempts 1, last_attempt now). While closed logs
// "WARNING: event DB not opened" and answers 0.
int register_action(uint64_t hr_time, const char* pathname, int ev_type, const char* descr, bool isdir, bool exist,
                    uint64_t modtime, uint64_t size, const char* hash, const char* etag, uint64_t* ev_id,
                    const char* action, const char* param, int processed, int ior, const char* id, const char* status,
                    const char* reply, uint64_t version, const char* src, const char* fn);
// Guarded. Closes one row with a result (attempts + 1, last_attempt now).
int update_status(uint64_t ev_id, int processed, int ior, const char* id, const char* pathname, const char* status,
                  const char* reply, uint64_t version, const char* processed_by);
// Guarded. Sets ev_type and its text.
int set_type(uint64_t ev_id, int ev_type);
// Guarded. Walks the rows of the filter in ev_id order, at most limit (0 =
// none). *cb_result: the callback's last answer, or the SQLite error that
// ended the walk. Returns the index of the row whose callback stopped the
// walk, else the steps taken.
uint64_t for_each_event(const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user, int* cb_result);
// Logs the row ("%llu %llu %s %s %s") and answers 0.
int events_iterator(uint64_t index, const fs_event& ev, const char* user);
// Guarded. TRUNCATE checkpoint of the event database.
int db_checkpoint();
// Guarded. Queued file rows without 0x8000 and their total size; returns the
// count.
uint64_t to_upload(uint64_t* count, uint64_t* size);
// Empties the table and closes the database; 0 when it was closed.
int clear_ev_db();

// --- echo and pending-change queries -------------------------------------
// Each is one guarded SELECT that answers the ev_id of the newest matching
// row, or 0 (closed database, no row, or an SQL error after its log line).
uint64_t was_uploaded(const char* id, const char* path, uint64_t version, uint64_t modtime, const char* etag,
                      uint64_t* hr_time);
uint64_t child_uploaded(const char* folder, uint64_t version, uint64_t* hr_time);
uint64_t was_renamed_l(const char* id, const char* pathname, const char* param, uint64_t version);
uint64_t was_renamed_r(const char* id, const char* pathname, const char* param, uint64_t version);
// A backup or conflict copy the engine made of param under pathname (a
// processed row of source "C").
uint64_t was_copied_l(const char* pathname, const char* param);
uint64_t was_renamed_or_deleted(const char* id, const char* path, uint64_t version, uint64_t modtime,
                                uint64_t* hr_time);
uint64_t was_deleted_r(const char* id, const char* path, uint64_t version, uint64_t modtime);
uint64_t was_deleted_l(const char* id, const char* path, uint64_t version, uint64_t modtime, uint64_t* hr_time);
uint64_t was_deleted_e(const char* id, const char* path, uint64_t version, uint64_t modtime, uint64_t* hr_time);
uint64_t is_queued(const char* path);
// The newest queued row of the path that the up-sync judges against the
// item as it then is (it existed, no action): a later change of the item
// is carried by it. A queued delete or move is no such row.
uint64_t is_queued_as_is(const char* path);
// The newest queued row that says the path went (exist = 0), or that
// moves it away (RENAME_FROM with the path as param).
uint64_t is_queued_gone(const char* path);
// An ior of 5 (a folder above could not be made) is no failure of the item
// itself: the folder's own refusal is what stops it.
uint64_t has_fatal_upload_errors(const char* path, uint64_t modtime);
// The full scan's two look-ups of an item in one read of the path's rows:
// 1 when is_queued_as_is would find a row, else 2 when
// has_fatal_upload_errors(path, modtime) would, else 0 (also while the
// queue is closed). Logs the row found as the two would; nothing when none
// is (the scan's item lines follow). Through the scan's own connection
// while an ev_scan_writer lives on the thread (ev_scan_writer::reader).
int scan_queue_check(const char* path, uint64_t modtime);
uint64_t has_local_changes(const char* path, uint64_t time);
uint64_t has_pending_local_moves(const char* path, uint64_t time);
// The newest queued watcher row ('M') that says the path was removed
// (0x200, exist = 0).
uint64_t has_pending_local_delete(const char* path);

// --- shared with srv_event_db (same table layout, its own database) ------

struct ev_store {
  const char* table;   // fixed table name
  const char* suffix;  // account file of the database
  db3_shared conn;
  // Only the indexes some query of the table reads (the local queue): the
  // others are dropped when the database opens. Without it, all 14.
  bool used_indexes_only = false;
};

// The local queue's indexes: each serves a query of this module (path, id,
// queued state, version, action); the other nine single-column indexes
// served none and cost every queued row nine more index writes.
extern const char* const EV_QUEUE_INDEXES[5];

// Opens the store when closed (caller holds no lock); result as open_ev_db1.
int ev_store_open(ev_store& store, const Account& account);
// Inserts through sql (ending "RETURNING ev_id") on db, which the caller
// holds under the shared lock; while busy logs "#BUSY" and steps again
// every 500 ms. 0 and *ev_id, or the error (a constraint violation is 19).
int ev_store_insert(sqlite3* db, const char* sql, const db3_bind_fn& bind, uint64_t* ev_id);
// The insert of register_event into the table (the 15 columns, bound).
int ev_insert_event_row(sqlite3* db, const char* table, uint64_t hr_time, const char* pathname, int ev_type,
                        const char* descr, bool isdir, bool exist, uint64_t modtime, uint64_t size, const char* hash,
                        const char* id, uint64_t version, uint64_t* ev_id, const char* action, const char* param,
                        const char* src, const char* fn);
// The walk of for_each_event over the store's table; a closed store fails
// at the prepare ("Prepare err ...", 0). srv_format picks the stop line
// "Break, err=%i, #%llu#, file=%s".
uint64_t ev_store_walk(ev_store& store, const ev_walk_fn& cb, ev_filter filter, uint64_t limit, const char* user,
                       int* cb_result, bool srv_format);

// --- the watch and its intake (monitor_and_up_sync's thread) ---------------
//
// fs_monitor_callback_ev turns the directory watcher's notices into queued
// rows of source 'M' (ev_type = the notice's flag, descr its text). Before
// it looks at the disk it drops the down-sync's own notices: those of its
// temporary files, and the move of one onto its target that the placing
// registered (placing.h). It drops what is no real change: notices of the metadata stream, a removal
// of a path that exists ("move with overwrite"), a repeat of the newest
// notice, a modification that only wrote the metadata stream; it routes the
// edit task's folder "/.tmp/" to EditFile, asks for a pull when "/.update"
// is removed, and queues nothing for ignored names unless they are one half
// of a move of a name that is not ignored.
//
// Moves: the watcher reports the two halves of one move as two 0x800
// notices, one right after the other, old path first; a removal and an
// addition are never one move. The second half, when its path exists and
// the first half's is gone, is queued with the action RENAME_FROM (both
// inside the folder), CREATE_FROM (moved in) or DELETE_TO (moved out; then
// under the old inside name) and the other path as param.
//
// The ten newest notices that reached the queue step are kept in a
// process-wide list (pending_fs_event); it and the move state belong to the
// thread that runs the watch.

// One remembered notice.
struct pending_fs_event {
  uint64_t ev_id = 0;   // the row queued for it, 0 until then
  int flags = 0;        // the flag as finally used
  std::string full_path;
  std::string name;     // below the folder ("/" first), or the full path outside it
  uint64_t size = 0;
  uint64_t mtime = 0;
  uint64_t mtime_ns = 0, ctime_ns = 0;  // exactly: a repeat has both the same
  bool external = false;
  bool exists = false;
  bool isdir = false;
};
constexpr size_t PENDING_FS_EVENTS_MAX = 10;

// What the intake reads of a path: the file system, and for a path that
// exists when account is not empty, its metadata stream for that account
// ("login@host").
struct monitor_probe {
  bool exists = false;
  bool isdir = false;
  uint64_t mtime = 0;  // ms
  uint64_t mtime_ns = 0, ctime_ns = 0;  // the entry's own, exactly (0: unknown)
  uint64_t ino = 0, dev = 0;
  uint64_t size = 0;   // 0 for folders
  bool has_stream = false;
  uint64_t stream_version = 0;
  uint64_t stream_size = 0;
  std::string id, name;  // the stream's "id" and "name"
};
using monitor_probe_fn = std::function<monitor_probe(const std::string& full_path, const std::string& account)>;
// The probe of the real file system.
monitor_probe monitor_probe_fs(const std::string& full_path, const std::string& account);
// Tests: another probe (empty: the real one).
void set_monitor_probe(monitor_probe_fn probe);

// 0 handled (queued, paired, routed or dropped); 1 no account, 2 no
// synchronised folder, 4 a path that continues the folder's name without a
// "/" ("Incomplete name"), 5 a change of a metadata stream.
int fs_monitor_callback_ev(const char* full_path, int flags, Account* account);
// A change under the edit task's folder: "updated" (a document) or
// "edit_file" (a control file) with the full path to fendo_edit_ipc, for
// 0x800 and 0x1000 only. Always 0.
int EditFile(Account& account, const std::string& name, const std::string& full_path, int flags);

// The remembered notices, oldest first (a copy).
std::vector<pending_fs_event> pending_fs_events();
// Tests only: forgets the notices and the move state.
void pending_fs_events_reset();

// monitor_and_up_sync's result for a synchronised folder that is no
// absolute path.
constexpr int MONITOR_BAD_PATH = 161;

// The daemon's watch on its main thread: reopens the event database, lists
// the rows with actions, starts the up-sync task and runs the directory
// watcher over the synchronised folder's tree until it ends; then closes
// the event database. The watcher's result: 0 after MonitorDirectoryStop,
// else why the watch ended by itself (the daemon then stops).
int monitor_and_up_sync(Account& account);
