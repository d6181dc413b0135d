/*
 * Works out the one-letter sync status of an item from its record in the files database. The
 * lookup by path argument passes a record that has both a remote and a local side to a chain of
 * rules, in which a later match overwrites an earlier one. A folder that comes out in step is then
 * judged again by the first record below it. The steps share one letter through a pointer, so a
 * rule that does not match leaves the earlier answer standing.
 */
#include "main_status.h"

#include "account.h"
#include "binn.h"
#include "log_line.h"
#include "main_rpc.h"
#include "path_rules.h"
#include "sdb.h"
#include "vfs_copies.h"

namespace {

constexpr uint64_t kMinSyncedVersion = 1001;

bool has_key(std::string_view record, const char* key) {
  return !record.empty() && binn_object_str(record.data(), record.size(), key) != nullptr;
}

bool shared_or_linked(const file_info& remote) { return remote.is_shared != 0 || remote.is_symlink != 0; }

}  // namespace

void item_sync_status(const std::string& path, std::string_view remote_record, const file_info& R, const file_info& L,
                      char* letter, int mode, db_env* db) {
  const bool shared = R.is_shared != 0 || R.is_symlink == 1;
  if (shared) *letter = 'F';
  // Equal versions below 1001 do not count as in step: 1000 on both sides leaves 'T', or 'F' when
  // shared.
  if (R.version >= kMinSyncedVersion && R.version == L.version && !R.is_deleted && !R.is_renamed)
    *letter = shared ? 'Z' : 'S';
  if (mode != 0) {
    if (vfs_drive_is_cached(path))
      *letter = shared ? 'D' : 'A';
    else
      *letter = shared ? 'C' : 'O';
  }
  if (R.locked_ts != 0) *letter = 'B';
  // Runs after the lock rule, so an item both locked and read-only shows 'E' or 'Y', not 'B'.
  if (R.permissions[0] == 'R') *letter = shared ? 'Y' : 'E';
  if (has_key(remote_record, "id") && !has_key(remote_record, "cmd_params")) *letter = shared ? 'Y' : 'E';
  // Drive mode has replaced 'S' and 'Z' by now, so only folders outside it are refined.
  if (R.is_dir == 1 && (*letter == 'Z' || *letter == 'S')) check_dir_status(path, letter, db);
}

int dir_status_iterator(std::string_view state, char* letter) {
  item_parts parts;
  if (!state.empty()) FI_Split(state, &parts);
  if (!parts.remote_info || !parts.local_info)
    *letter = 'T';
  else if (parts.remote_info->permissions[0] == 'R')
    *letter = shared_or_linked(*parts.remote_info) ? 'Y' : 'E';
  return *letter;
}

// The added "/" keeps siblings out: "docs/" does not match "docs2/a". With no record below, the
// letter stays.
uint64_t check_dir_status(const std::string& folder, char* letter, db_env* db) {
  // Only the first record below the folder counts: the walk stops there.
  const std::string prefix = folder + "/";
  int result = 0;
  return db_for_each(
      db, DB_FILES, std::string_view(prefix), 1,
      [letter](db_env*, int, uint64_t, std::string_view, std::string_view state) {
        return dir_status_iterator(state, letter);
      },
      &result);
}

char file_sync_status_letter(Account& account, db_env* db, const std::string& arg) {
  const std::string path = rpc_record_path(account, arg);
  item_parts parts;
  FI_Find2_ro(db, path, &parts, "file_sync_status");
  char letter = 'T';
  if (parts.remote_info && parts.local_info) {
    item_sync_status(path, parts.remote_blob ? std::string_view(*parts.remote_blob) : std::string_view(),
                     *parts.remote_info, *parts.local_info, &letter, account.mode, db);
    LOG_TRACE_IN("file_sync_status", "[%c] %s (%i)", letter, arg.c_str(), 0);
  } else if (is_excluded(arg.c_str(), get_api_level(account))) {
    letter = 'I';
    LOG_TRACE_IN("file_sync_status", "Ignored [%s]", arg.c_str());
  } else {
    LOG_TRACE_IN("file_sync_status", "Not found [%s]", arg.c_str());
  }
  return letter;
}
