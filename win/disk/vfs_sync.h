// vfs_sync: what the record updates ask of the on-demand drive: keep its
// cache folder in step with renames and deletes that come from the portal,
// and hear about invalidated and new items.
//
// The cache folder is process-wide, set by the drive start before the pull
// runs (vfs_set_cache_dir); cached copies live at the cache folder followed
// by the record path. Paths come from the portal, so a path that is not a
// plain record path (is_safe_record_path) never reaches the file system.
// Folder merges go through a replaceable function, by default the folder
// merge of the down-sync (merge_folders); a merge that fails leaves the
// rename postponed. Operations that fail are kept in the drive's own postponed map,
// guarded by one mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct file_info;

// Empty stub: logs "stub" and answers 0.
int vfs_invalidate(const std::string& path);
// Empty stub: logs "stub (path)" and answers 0.
int vfs_new_item(const std::string& path);

// Renames the cached copy of old_path to new_path (creating the new
// parents). 0 when done or when nothing is cached, or when an open of the
// drive is writing the copy (held as "open for writing" until its last
// writer closes); otherwise the rename
// error (a target that exists: the merge's result), and the rename is
// postponed with the reason "rename error". 22 for a path that is not a
// plain record path.
int vfs_rename_in_cache(const std::string& old_path, const std::string& new_path, const std::string& id,
                        const std::string& etag);
// Deletes the cached copy of the path. 0 when done or when nothing is
// cached, or held like a rename while an open writes the copy; otherwise the delete's error, postponed with the reason "delete
// error". 22 for a path that is not a plain record path.
int vfs_delete_in_cache(const std::string& path);

// The drive's cache folder (empty: no drive, nothing is cached).
void vfs_set_cache_dir(const std::string& dir);
std::string vfs_cache_dir();

// Why a cached copy must stay in the cache, "" when its content is on the
// portal and it may go: the record's remote side is not a live file
// ("not on the portal"), or the copy has another size or was written after
// the portal's version ("changed, not uploaded"). A copy that is gone
// already may go. The drive's own deletions also keep copies that are open.
std::string cached_copy_must_stay(const file_info* remote, const std::string& cache_path);

// Merges the folder tree at from into the existing folder at to; 0 or an
// error. An empty function restores the default (merge_folders).
using vfs_merge_fn = std::function<int(const std::string& from, const std::string& to)>;
void vfs_set_merge(vfs_merge_fn merge);

// One postponed drive operation, by record path.
struct vfs_postponed_op {
  std::string op;        // "rename" or "delete"
  std::string reason;    // "rename error" or "delete error"
  std::string new_path;  // rename target
  int error = 0;
};
std::optional<vfs_postponed_op> vfs_postponed_get(const std::string& path);
size_t vfs_postponed_remove(const std::string& path);
size_t vfs_postponed_count();

// Time (UTC ms) of the last local file-system change inside the folder;
// the directory watcher stores it for every change, the down-sync skips its
// passes while it is recent. 0 before the first change. One atomic value,
// written and read by different threads.
void set_last_fs_event_time(uint64_t ms);
uint64_t get_last_fs_event_time();
