// file_info_snapshot: the snapshot writer. Each drive item that the portal
// reports (a Snapshot page, or the reply to an own upload or delete) is
// written into the files database: what the record's remote part becomes,
// whether its local part is reset so that the down-sync fetches the item
// again, which older names of the same id are renames, and which server
// events and desktop notices follow. Deleted items mark every name of their
// id deleted.
//
// Results the pull acts on: 0 when the item is stored (or deliberately left
// out); otherwise the item is not stored: 12 (no memory) or the SQLite error
// of a failed read or write (87 after the fatal-error pause). A failure
// also lands in db_env::page_error (the first one of the page), and
// db_env::max_version is only raised for items that were stored, so a
// failed page is fetched again from where it started (the pull rolls the
// page's transaction back and keeps the version it had before the page).
//
// Counters of the owner account: renames_found (renames seen by one rename
// check), item_deletes (marks made for one name of a deleted id) and
// walk_deletes (marks made for one deleted id).
#pragma once
#include <cstdint>
#include <string>

#include "sdb.h"
#include "snapshot_item.h"

// The snapshot_item_fn of pages and transfer replies; item.context is the
// db_env.
int update_snapshot_db_item(const snapshot_item& item);

// A deleted item: every name of its id is marked deleted.
int delete_snapshot_db_items(const snapshot_item& item);

struct delete_request {
  uint64_t version = 0;
  uint64_t original_ts = 0;
  int32_t deleted_by = 0;
};
// One name of a deleted id; the delete mark's error out.
int delete_snapshot_db_item(db_env* db, const std::string& id, const std::string& path, const delete_request& req);

// Decides whether other_path, another name of the id, was renamed to
// new_path (and marks it so) or is a copy. The rename mark's error out.
int check_rename(db_env* db, const std::string& id, const std::string& other_path, const std::string& new_path);
