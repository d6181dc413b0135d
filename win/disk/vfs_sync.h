// vfs_sync: the drive's side of the portal's renames and deletes (which the
// files database layer reports through vfs_copies.h), and the postponed
// cache operations: a rename or delete that cannot reach a cached copy now
// (an error, an open writing it, bytes not sent yet, a transfer running)
// is held in the copy table of vfs_copies and retried later.
//
// Every road here asks vfs_copy_keep first: a copy with bytes that are not
// on the portal is never deleted, replaced or moved aside; a rename never
// replaces an existing copy.
//
// Paths come from the portal, so a path that is not a plain record path
// (is_safe_record_path) never reaches the file system. Folder merges go
// through a replaceable function, by default the folder merge of the
// down-sync (merge_folders); a merge that fails leaves the rename postponed.
// No lock of this module is held across a file operation's wait or a portal
// request; the retry pass sends nothing itself (unsent copies go through the
// drive's pending uploads).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vfs_copies.h"

struct file_info;

// The drive's implementations of vfs_rename_in_cache and
// vfs_delete_in_cache (vfs_copies.h), which its start installs.
//
// Renames the cached copy of old_path to new_path (creating the new
// parents); the copy's marks and the drive's opens follow it. 0 when done,
// held (a transfer of it runs) or when nothing is cached; a copy in the
// way at new_path is never replaced: folders are merged, and a file there
// that holds bytes not sent yet stays (the source, a copy of what the
// portal holds, is dropped from the cache). Otherwise the rename error
// (a target that exists: the merge's result), and the rename is postponed
// with the reason "rename error". 22 for a path that is not a plain record
// path.
int vfs_cache_rename(const std::string& old_path, const std::string& new_path, const std::string& id,
                     const std::string& etag);
// Deletes the cached copy of the path (a folder: what in it may go). A copy
// with bytes not sent yet stays (its upload brings the item back); one open
// for writing or in transfer is held until that ends. 0, or the delete's
// error, postponed with the reason "delete error". 22 for a path that is
// not a plain record path.
int vfs_cache_delete(const std::string& path);

// Why a cached copy must stay in the cache, "" when its content is on the
// portal and it may go: the record's remote side is not a live file
// ("not on the portal"), or the copy has another size or was written after
// the portal's version ("changed, not uploaded"). A copy that is gone
// already may go. The drive's own deletions also ask vfs_copy_keep.
std::string cached_copy_must_stay(const file_info* remote, const std::string& cache_path);

// Merges the folder tree at from into the existing folder at to; 0 or an
// error. An empty function restores the default (merge_folders).
using vfs_merge_fn = std::function<int(const std::string& from, const std::string& to)>;
void vfs_set_merge(vfs_merge_fn merge);

// Records the operation (replacing the path's earlier one) with the cache
// path's time, size and kind as they are now. Null texts are empty. 0.
int vfs_postpone_op(int32_t operation, const std::string& path, const char* new_cache_path,
                    const std::string& cache_path, const char* reason, const char* id, const char* etag);
// Operations that block the path: 1 for its own; otherwise the count of
// those of its ancestor folders.
size_t vfs_postponed_ops_count(const std::string& path);
// Forgets the path's operation; the number removed (0 or 1).
size_t vfs_postponed_gone(const std::string& path);
// Notes a close of a handle of the path (the time decides when a waiting
// rename is retried or a vanished item forgotten). 0.
int vfs_postponed_closed(const std::string& path);
// Deletes the portal item at path, which has no cached copy, while its
// record still names the item id and nothing of the drive holds the path.
// A copy the drive put under the name meanwhile keeps the item (it stays
// listed; the copy goes up beside it). 0 when deleted, gone or kept so;
// otherwise the error, and the delete is held (VFS_OP_PORTAL_DELETE) and
// tried again by the drive's retry passes.
int vfs_delete_on_portal(const std::string& path, const std::string& id);
// One retry pass over every postponed operation. trigger: the server path
// that caused it; value: -1 for a folder open, the write count for a close,
// 0 for a WebSocket message. Deletes of copies changed since, and renames
// whose target is newer, are dropped; done and dropped ones are reported.
// Copies that must stay (vfs_copy_keep) wait.
void vfs_retry_postponed(const std::string& trigger, int32_t value);
// vfs_retry_postponed("/.tmp/", 0); 0.
int vfs_retry_postponed_tmp();
std::optional<vfs_postponed_op> vfs_postponed_get(const std::string& path);
size_t vfs_postponed_remove(const std::string& path);
size_t vfs_postponed_count();
// The record path of a cache path under the cache folder ("" outside it).
std::string vfs_server_path_of(const std::string& cache_path);
