// fs_enum: the full local scan. The directory watcher only sees changes
// made while Fendo runs; the scan walks the whole synchronised folder and
// queues an 'F' row in the local event queue for every item the files
// database does not know in its current state, for the up-sync to carry to
// the portal. It runs on the task EnumTask: once when the pull finished its
// first snapshot, on every "scan_now" on its endpoint fendo_enum_ipc, and
// hourly. The first scan of a run and the hourly ones then walk the
// records (reconcile_records): what went while nobody watched (stopped,
// killed, a watch that overflowed, a folder left unwatched) is queued as a
// delete, or as a move where the item's metadata stream names it under
// another name.
//
// Invariants:
// - The scan only reads the folder and writes queue rows; it never changes
//   a file or a record.
// - Every wait goes through the clock seam and ends on shutdown; the task
//   also ends on "stop". The hour between scans is waited in short
//   receives that look at the shutdown flag, and tests shorten it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "file_info_db.h"
#include "sdb.h"

struct Account;
class ev_scan_writer;
class ignore_view;
struct task_record;

constexpr uint64_t ENUM_WAIT_MS = 3600000;       // a scan at least this often
// After a scan left a gone item to the watcher (its folder changed while the
// scan ran), the next reconciling scan comes this soon, then twice as late
// each time it leaves one again, up to ENUM_WAIT_MS: a delete made while
// the daemon was stopped is never seen by the watcher.
constexpr uint64_t ENUM_RECHECK_MS = 10000;
// Items whose stream names such a gone item are held (not queued as new)
// for at most this many of those scans in a row: they may be its move.
constexpr uint64_t ENUM_HOLD_RECHECKS = 3;
constexpr uint64_t ENUM_RECEIVE_SLICE_MS = 1000;  // the wait's receives, so shutdown ends it
constexpr uint64_t ENUM_SNAPSHOT_WAIT_MS = 1000;
constexpr uint64_t ENUM_QUEUE_WAIT_MS = 200;  // while the event queue is not open yet
constexpr uint64_t ENUM_EXIT_WAIT_MS = 20000;
constexpr uint64_t ENUM_PAUSE_MS = 100;    // after every ENUM_PAUSE_EVERY items read
constexpr uint64_t ENUM_PAUSE_EVERY = 256;
constexpr int ENUM_WRITER_CACHE_KIB = 8192;  // the page cache of the connection the scan's rows go through

// An item found where the records know another item or none, whose
// metadata stream names a portal item: the moved item, when that item's
// own path is gone (the reconciliation pairs them).
struct scan_found_item {
  std::string rel;
  bool is_dir = false;
  uint64_t mt = 0, size = 0, version = 0;
  std::string id;
  bool taken = false;  // paired with the record of its old path
};

// One scan loop's context.
struct scan_context {
  Account* account = nullptr;
  std::string db_path;     // "<account dir>/files.mdb"
  db_env* db = nullptr;    // opened by the first item that needs it, dropped after each scan
  uint64_t items = 0;      // items visited by the current scan
  ev_scan_writer* writer = nullptr;  // the scan's batches of queued rows, while it runs
  ignore_view* ignore = nullptr;     // the ignore list as the scan read it last (at its start and pauses)
  db_snapshot_reader* records = nullptr;  // the scan's record reads, while it runs
  bool last_found = false;                // the item before had a record
  // The full scan only: items held back for the reconciliation, by the id
  // their stream names (the last one found for an id wins).
  bool reconcile = false;
  uint64_t started_ns = 0;  // wall clock when the walk began
  uint64_t left_to_watcher = 0;  // gone items the last reconciliation did not carry
  uint64_t rechecks = 0;         // reconciliations in a row that left one
  std::vector<scan_found_item> found;
  std::map<std::string, size_t> found_by_id;
};

// The task body (the record's context is the Account).
void EnumTask(task_record* record);
// Stop callback: logs "SCAN task CANCELED" (status -89) or "... STOPPED".
void EnumTaskStop(void* context, int32_t status);
// Waits for a reason to scan, then scans, until "stop" or shutdown. 0.
int fs_scan_loop(Account* account);

// One scan: the walk of the account's synchronised folder with each item's
// step (its queued rows through the scan's own connection); the number of
// items visited.
uint64_t scan_folder(Account& account, scan_context& ctx);
void scan_file_cb(const std::string& path, scan_context* ctx);
void scan_dir_cb(const std::string& path, scan_context* ctx);
// One item of the walk: queues an 'F' row unless the database knows the
// item as it is or the item must not be synchronised.
// dirfd and name, when given, reach the item relative to its folder (the
// walk's, enum_directory_at) rather than by its whole path.
void ed_add_item(int is_dir, const std::string& full_path, scan_context* ctx, int dirfd = -1,
                 const char* name = nullptr);
// After the walk of the folder: every record whose local item is gone
// (the local side took a version here, the portal holds the item, no row
// of the path is queued, no other name of its id lies on the disk) is
// queued as a delete, or as a move (RENAME_FROM)
// where an item found by the walk carries its id; what no record claims is
// queued as new. A folder's delete or move carries what is below it. A
// record the portal changed since the local side took it is not deleted
// (the down-sync brings it back), nor a folder above such a record or
// above an item that still lies on the disk somewhere. The number of rows
// queued.
uint64_t reconcile_records(Account& account, scan_context& ctx);

// What the full scan and the up-sync's folder scan share:
// the item is known as it is (a live remote side with a real version, and
// a folder, or a file the change test finds unchanged since its record);
bool scan_known_as_is(const Account& account, db_env* db, const std::string& rel, const std::string& full,
                      const item_parts& parts);
// a symbolic link below the folder: never followed and never sent, but
// reported once (an ERROR line and the desktop application's skip notice)
// and kept beside the records with its stamp, so that later scans stay
// quiet until the link itself changes;
void scan_link_once(const Account& account, db_env* db, const std::string& rel, const std::string& full,
                    const zv::file_stamp& stamp);
// names and places the up-sync must not get, or an item already queued or
// failed for good in this version;
bool scan_left_out(const Account& account, const std::string& rel, const std::string& full, uint64_t mt, int api,
                   const ignore_view* ignore = nullptr);
// the metadata stream of this account: its version, "id" and "name"
// (false, version 0, when it has none).
bool scan_stream(const Account& account, const std::string& full, uint64_t* version, std::string* id,
                 std::string* name, int dirfd = -1, const char* entry = nullptr);

// Tests only: the first port of the endpoint's range (0 = any free port; a
// negative value restores the fixed base).
void set_enum_endpoint_base(int base_port);
