// file_info_upd: the record updates. The engine and the drive never edit a
// stored item_state in place; they call these operations, which read the
// row of a path, build new item_record parts and write the row back.
//
// Families: transfer marks (after an upload or download), rename marks
// (with the records under a renamed folder), delete marks (with the records
// under a deleted folder) and restore marks.
//
// Side: 0 marks the "remote" part and leaves "local" alone (a local change
// carried to the portal: the mark_local_* wrappers); 1 marks "local" and
// leaves "remote" alone (a portal change carried out on disk: the
// mark_snapshot_* wrappers).
//
// Invariants:
// - Each read-modify-write of a row runs under the files database's lock
//   (db_env::lock, the lock a page transaction holds), so an update of the
//   same row from another thread waits and is never lost. Notices, drive
//   calls and waits happen after the lock is let go.
// - A children walk takes exactly the rows whose path begins with the
//   folder's path and "/", byte for byte ("_", "%" and letter case never
//   widen it), fixed when the walk starts; rows added by the walk are not
//   visited.
// - Error out: 12 when memory ran out, or the SQLite error of a row write
//   that failed (the row is then left as it was, or with only its rename
//   target written); the snapshot writer fails its page on it. A children
//   walk stops at the first child whose error out is not 0.
// - Notices to the desktop application and the drive's cache calls happen
//   only in drive mode on the owner's pull thread; action rows of the local
//   event queue only on the owner's pull or up-sync thread, as each
//   operation says.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sdb.h"

// Transfer types of mark_db_item_as_synced.
constexpr int MARK_AFTER_UPLOAD = 1;
constexpr int MARK_AFTER_DOWNLOAD = 2;

struct file_info;
struct item_strings;

// Type 1 rebuilds the remote part from the local one, type 2 the local part
// from the remote one; permissions (or null) replaces the permission
// letters. placed (with its strings), for type 2: the remote record the
// caller carried out on disk; when the pull stored a newer version of the
// row meanwhile, the local part is built from placed, so the newer version
// stays to be carried out. 0, the row write's error, 2 (no row), 3 (a part
// unreadable) or 12 (no memory).
int mark_db_item_as_synced(db_env* db, const std::string& path, int type, const char* permissions,
                           const file_info* placed = nullptr, const item_strings* placed_strings = nullptr);

// Marks the side's part of path renamed to the new root (a record under a
// renamed folder keeps its relative place below it). Both the path's row
// and the new root's row must exist. Returns the folder flag of the old
// part when the row was rewritten or the part has no id; 0 otherwise.
int mark_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                            const std::string& new_root, int side, int* err);
int mark_local_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                                  const std::string& new_root, int* err);
int mark_snapshot_db_item_as_renamed(db_env* db, const std::string& path, const std::string& old_root,
                                     const std::string& new_root, int* err);
// Rename marks of every record under old_folder; the rows walked. err (may
// be null): the error out of the child that stopped the walk.
uint64_t mark_local_db_children_as_renamed(db_env* db, const std::string& old_folder, const std::string& new_folder,
                                           int* err = nullptr);
uint64_t mark_snapshot_db_children_as_renamed(db_env* db, const std::string& old_folder,
                                              const std::string& new_folder, int* err = nullptr);

// Marks the side's part of path deleted at delete version dv by the user,
// unless the stored part is newer, belongs to another id than requested_id
// (null or empty: any), or is already deleted or renamed (a monitor flag
// overrides the last two). Returns the part's folder flag when it was
// marked, else 0.
int mark_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int side, int* err,
                            int monitor, const char* requested_id);
int mark_local_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int* err,
                                  const char* requested_id);
// The same, and for a folder the records under it.
int mark_local_db_item_and_children_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id,
                                               int* err, const char* requested_id);
uint64_t mark_local_db_children_as_deleted(db_env* db, const std::string& folder, uint64_t dv, int32_t user_id,
                                           int* err = nullptr);
int mark_snapshot_db_item_as_deleted(db_env* db, const std::string& path, uint64_t dv, int32_t user_id, int* err,
                                     int monitor, const char* requested_id);
uint64_t mark_snapshot_db_children_as_deleted(db_env* db, const std::string& folder, uint64_t dv, int32_t user_id,
                                              int monitor, int* err = nullptr);

// The local part comes back (not deleted, with this time and size) and the
// remote part's original_ts becomes the marker 1000, so that the next
// snapshot of the item takes the reconnected-version road. Returns the local
// part's folder flag, or 0.
int mark_local_db_item_as_restored(db_env* db, const std::string& path, uint64_t original_ts, uint64_t size,
                                   int* err);
// The remote part is no longer deleted. Returns the local part's folder
// flag, or 0.
int mark_snapshot_db_item_as_restored(db_env* db, const std::string& path, int* err);
// The paths of the records below a folder, read before any of them changes
// (empty for an empty folder text, which would take every row).
std::vector<std::string> child_paths(db_env* db, const std::string& folder);
