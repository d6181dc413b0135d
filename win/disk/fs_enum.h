// fs_enum: the full local scan. The directory watcher only sees changes
// made while Fendo runs; the scan walks the whole synchronised folder and
// queues an 'F' row in the local event queue for every item the files
// database does not know in its current state, for the up-sync to carry to
// the portal. It runs on the task EnumTask: once when the pull finished its
// first snapshot, on every "scan_now" on its endpoint fendo_enum_ipc, and
// hourly. Deletions are not detected here.
//
// Invariants:
// - The scan only reads the folder and writes queue rows; it never changes
//   a file or a record.
// - Every wait goes through the clock seam and ends on shutdown; the task
//   also ends on "stop". The hour between scans is waited in short
//   receives that look at the shutdown flag, and tests shorten it.
#pragma once
#include <cstdint>
#include <string>

#include "file_info_db.h"
#include "sdb.h"

struct Account;
class ev_scan_writer;
struct task_record;

constexpr uint64_t ENUM_WAIT_MS = 3600000;       // a scan at least this often
constexpr uint64_t ENUM_RECEIVE_SLICE_MS = 1000;  // the wait's receives, so shutdown ends it
constexpr uint64_t ENUM_SNAPSHOT_WAIT_MS = 1000;
constexpr uint64_t ENUM_EXIT_WAIT_MS = 20000;
constexpr uint64_t ENUM_PAUSE_MS = 100;    // after every ENUM_PAUSE_EVERY items read
constexpr uint64_t ENUM_PAUSE_EVERY = 256;

// One scan loop's context.
struct scan_context {
  Account* account = nullptr;
  std::string db_path;     // "<account dir>/files.mdb"
  db_env* db = nullptr;    // opened by the first item that needs it, dropped after each scan
  uint64_t items = 0;      // items visited by the current scan
  ev_scan_writer* writer = nullptr;  // the scan's batches of queued rows, while it runs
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
void ed_add_item(int is_dir, const std::string& full_path, scan_context* ctx);

// What the full scan and the up-sync's folder scan share:
// the item is known as it is (a live remote side, a real version, not
// older than the local time, or a folder);
bool scan_known_as_is(const item_parts& parts, uint64_t mt);
// names and places the up-sync must not get, or an item already queued or
// failed for good in this version;
bool scan_left_out(const Account& account, const std::string& rel, const std::string& full, uint64_t mt, int api);
// the metadata stream of this account: its version, "id" and "name"
// (false, version 0, when it has none).
bool scan_stream(const Account& account, const std::string& full, uint64_t* version, std::string* id,
                 std::string* name);

// Tests only: the first port of the endpoint's range (0 = any free port; a
// negative value restores the fixed base).
void set_enum_endpoint_base(int base_port);
