// sync: the down-sync task. It carries changes of the portal into the
// synchronised folder: each pass walks every record of the files database
// and lets sync_item decide per record between download, local rename,
// local delete, remote rename, remote delete, restore or nothing.
//
// Passes come in pairs: a counting pass (even pass_counter) counts what is
// to be done and carries out only the purely local steps (local renames,
// local deletes, record marks); the working pass after it announces the
// counts to the desktop application, transfers, and closes with the status
// notices. Between pairs the task sleeps by a formula or waits on its
// endpoint fendo_sync_ipc, where the pull's "remote_update" wakes it.
//
// Invariants:
// - The pass state belongs to the down-sync thread; pending_count (in
//   postponed.h) and the last file-system event time are atomics shared
//   with other threads.
// - Counting passes send no progress or status notices; only a working
//   pass whose counting pass found downloads opens a file list, and the
//   pass closes it however it ends.
// - Every wait goes through the clock seam; a wait cut by shutdown ends the
//   task (the start-up waits too).
// - A local rename that the portal made moves the local item; it never
//   replaces a local file, and an old local copy is trashed only when it
//   holds no local edits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_info_db.h"
#include "sdb.h"

struct Account;

// --- the task -----------------------------------------------------------------

constexpr uint64_t SYNC_START_WAIT_MS = 5000;
constexpr uint64_t SYNC_VERSION_FIRST_WAIT_MS = 6000;
constexpr uint64_t SYNC_STEP_MS = 1000;
constexpr uint64_t SYNC_EXIT_WAIT_MS = 20000;
constexpr uint64_t SYNC_QUIET_MS = 1000;        // no pass while a local change is this recent
// A folder that never stays quiet (a program writing a file in it all the
// time) would keep the portal's changes from ever coming down: after this
// long a pass runs anyway. Its placings keep their local guard.
constexpr uint64_t SYNC_QUIET_MAX_WAIT_MS = 30000;
constexpr uint64_t SYNC_MAX_SLEEP_MS = 20001;
constexpr uint64_t SYNC_DELETE_SETTLE_MS = 6000;  // a local delete waits this long for its new place
constexpr int64_t SYNC_SCAN_REQUEST_GAP_S = 5;
constexpr uint64_t SYNC_FULL_WALK_MS = 600000;  // a pass walks every record at least this often

// The task body: 0. Returns after "stop", shutdown or a database that
// cannot be opened (after a 20-second pause, cut short by shutdown).
int SyncTask(Account* account);
// One pass: 0 to go on, 1 on stop or shutdown, else the database open error.
int SyncTaskTick(Account* account, const std::string& db_path);
// Logs "STF" and forgets the task's database path and handle.
void SyncTaskFree();
// True when the current pass only counts (also during shutdown and pause).
bool counting();

// The sleep after a pass with work left (or after a counting pass): 100 ms
// after a counting pass, else 1 s; 5 s plus 1..6 s per error when errors
// were notified and nothing is postponed (postponed operations clear the
// error count); 300 ms more with pending items; never above 20,001 ms. rnd
// is the random value the error term takes its 1..6,000 from.
uint64_t sync_sleep_ms(bool counting_pass, size_t postponed, int32_t* error_count, uint64_t pending, uint32_t rnd);

// What the last pass counted (down-sync thread; tests read it between
// passes).
struct sync_pass_counts {
  uint64_t downloads = 0, download_bytes = 0;
  uint64_t remote_deletes = 0, remote_renames = 0;
  uint64_t files_total = 0, bytes_total = 0;
  uint64_t work_left = 0;
};
sync_pass_counts sync_last_counts();
// Passes completed since the process started (any thread may read it).
uint64_t sync_passes_done();
// Tests only: the pass number (even = counting), the working pass's start
// time, and the first port of the endpoint's range (0 = any free port; a
// negative value restores the fixed base).
void set_sync_pass_counter(uint64_t value);
void set_sync_pass_start(uint64_t ms);
void set_sync_endpoint_base(int base_port);


// --- per item -----------------------------------------------------------------

// The search for the new place of a locally deleted item (one sync_item).
struct delete_rename_context {
  const char* id = nullptr;
  const char* path = nullptr;
  std::optional<std::string> new_path;
  uint64_t ots = 0;
  uint64_t version = 0;
  uint64_t size = 0;
  uint8_t folder = 0;
  uint8_t found = 0;
  Account* account = nullptr;
};

// The files-table walk's callback: checks the row and hands it to
// sync_item (an incomplete row is deleted). Always 0.
int sync_iterator(db_env* db, int kind, uint64_t index, std::string_view path, std::string_view value,
                  Account* account);
int sync_item(db_env* db, Account* account, const std::string& path, const std::string& local_record,
              const std::string& remote_record, const file_info& R, const file_info& L);
int DEL_check_rename(db_env* db, const char* id, const std::string& name, delete_rename_context* ctx);
int pre_delete_checks_sync_iterator(db_env* db, int kind, uint64_t index, std::string_view path,
                                    std::string_view value, Account* account, delete_rename_context* ctx);

// --- local renames --------------------------------------------------------------

// One call of the rename check, filled by sync_item from the new record.
struct rename_check_context {
  const char* path = nullptr;  // the record path the item now has on the portal
  uint64_t ots = 0;            // the new remote record's originalTimestamp
  uint64_t version = 0;        // the new remote record's version
  uint64_t size = 0;           // the new remote record's size and etag
  std::string etag;
  uint8_t renamed = 0;         // the local item was renamed or merged to path
  // The renamed file holds older content than the new record names (same
  // originalTimestamp, other size or etag): it still has to be downloaded.
  uint8_t content_changed = 0;
  // The renamed file holds a local edit of the content the portal still
  // has: it goes up from the new name, nothing comes down.
  uint8_t local_edited = 0;
  int32_t error = 0;           // the last rename or merge error
  uint8_t postponed = 0;       // the old path lies under a postponed operation
  Account* account = nullptr;
};

// For one other name of the id: renames the old local item to the new path
// when the portal renamed it. 0, or 1 when the old name lies under a
// postponed operation.
int DL_check_rename(db_env* db, const char* id, const std::string& old_path, rename_check_context* ctx);

// Where the local item of a record path is now, relative to the
// synchronised folder: the path itself while something is there; else,
// when a folder above it was renamed on the portal and that rename was
// already carried out on disk, the same place below the folder's new name
// (followed through several such renames). A local item whose metadata
// stream names another id than id (when given) is not it. Empty when found
// nowhere.
std::string local_place_of(db_env* db, const Account& account, const std::string& rel_path, const std::string& id);

// A local rename that failed: a folder whose target exists is merged,
// anything else is reported and postponed. True when a merge cured it.
bool handle_local_rename_error(Account& account, const std::string& old_path, const std::string& new_path,
                               const std::string& old_local, const std::string& new_local, int error,
                               const char* id, uint64_t version, uint64_t ots, uint64_t size, bool is_dir,
                               const std::string& rename_json);
