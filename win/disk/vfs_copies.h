// vfs_copies: what the on-demand drive knows of each cached copy, in one
// place, and the small interface through which the rest of Fendo reaches
// the drive.
//
// A cached copy (the file at the cache folder followed by its record path)
// is in one of these states:
//   in step       nothing here: its bytes are the portal's version that its
//                 record's local side names
//   unsent        written on the drive and not on the portal yet, with the
//                 portal version (and etag) the writes were based on
//   being written an open of the drive may write it (in memory only)
//   busy          a transfer (upload or download) of it runs (in memory)
//   held          a portal rename or delete of it waits (postponed): the
//                 copy was busy, unsent, or the cache operation failed
// Unsent and held are kept in the account's folder
// ("vfs_pending_uploads.json", written whole to a temporary file and
// renamed into place, synced), so they survive kill -9: an unsent copy is
// marked BEFORE its first byte is written, and the mark goes only once its
// bytes are on the portal (or kept as a conflict copy, which is then unsent
// itself).
//
// Invariant: no road replaces, deletes or moves aside a copy for which
// vfs_copy_keep answers a reason; such a copy stays until its bytes are
// sent (the portal's version then goes beside it as a conflict copy) or the
// road waits.
//
// The files database layer, the RPC endpoint, the web server and the
// daemon's stop reach the drive only through the hooks below, which the
// drive sets at its start; without a drive they answer "nothing cached".
// This module includes nothing of the sync engine or the drive.
//
// Locking: one mutex guards the table; it is held for the durable write
// (short, local) and never across a portal request or a callback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The portal version a local change was based on.
struct vfs_base {
  uint64_t version = 0;  // 0: the change made a new item
  std::string etag;      // of that version ("" unknown)
  bool known = true;     // false: a mark of an older list, base unknown
  bool operator==(const vfs_base& o) const { return version == o.version && etag == o.etag && known == o.known; }
};

// One postponed cache operation, by record path: a portal rename or delete
// that could not reach the cached copy yet.
constexpr int32_t VFS_OP_RENAME = 1;
constexpr int32_t VFS_OP_DELETE = 2;
// A portal delete of an item with no cached copy (the aside copy of a file
// replaced on the portal) that did not go through; id names the item.
constexpr int32_t VFS_OP_PORTAL_DELETE = 3;
struct vfs_postponed_op {
  uint64_t closed_ms = 0;       // last close of a handle of the path, 0 before
  std::string reason;           // "rename error", "delete error", "open for writing", "not sent yet"
  std::string cache_path;       // the item to delete, or the rename's source
  std::string new_cache_path;   // the rename's target; empty for a delete
  int32_t operation = 0;        // VFS_OP_RENAME, VFS_OP_DELETE or VFS_OP_PORTAL_DELETE
  uint64_t mtime = 0;           // of the cache path when postponed
  uint64_t size = 0;
  bool is_folder = false;
  std::string id, etag;         // of the renamed item
};

// The file (in the account's folder) that keeps the unsent and held copies.
constexpr const char* VFS_COPIES_FILE = "/vfs_pending_uploads.json";

// --- the table ----------------------------------------------------------------------

// The account whose copies the table holds; read from its file on first
// use. Another account (tests) starts from its own file.
void vfs_copies_load(const std::string& server, const std::string& login);
// Tests only: the table forgotten (read again on the next load).
void vfs_copies_forget();

// Marks the copy unsent, based on base, unless it is unsent already (the
// earlier base stays). Written to the account's file before it returns:
// 0, or the error of that write (the caller then writes nothing).
int vfs_copy_mark_unsent(const std::string& path, const vfs_base& base);
// Whether the copy is unsent; its base.
bool vfs_copy_unsent(const std::string& path, vfs_base* base = nullptr);
// Every unsent path, sorted.
std::vector<std::string> vfs_unsent_paths();
// An upload of the copy reached the portal as version now. in_step: the
// copy holds exactly what was sent and no open may write it; then the mark
// goes, else it stays with now as its base.
void vfs_copy_sent(const std::string& path, const vfs_base& now, bool in_step);
// The copy's base moved on without a change of its bytes on the portal (a
// rename there): the unsent mark, if any, takes the new base.
void vfs_copy_rebase(const std::string& path, const vfs_base& now);
// Drops the unsent mark of the path and of everything below it (deleted on
// the drive, or its bytes kept elsewhere).
void vfs_copy_drop(const std::string& path);
// The copy at path was renamed to its conflict copy (the portal holds
// another version at path): the copy's bytes are not on the portal, so it
// is unsent, as a new item; path itself is not.
void vfs_copy_moved_aside(const std::string& path, const std::string& copy);
// A rename of from (a file, or a folder and everything below it) to to:
// marks, open counts and the held operations of the items below it
// follow (its own held operation is done or overtaken: it goes). What the
// rename replaced at the target goes.
void vfs_copies_move(const std::string& from, const std::string& to);

// Opens of the drive that hold the copy (delta +1 or -1); writer: opens
// that may write it.
void vfs_copy_opened(const std::string& path, int delta, bool writer);
size_t vfs_copy_writers(const std::string& path);
bool vfs_copy_is_open(const std::string& path);
// A transfer of the copy begins (false: one runs already) or ends.
bool vfs_copy_begin_transfer(const std::string& path);
void vfs_copy_end_transfer(const std::string& path);

// Why the copy at path (or, for a folder, any copy below it) must stay as
// it is: "not sent yet", "open for writing", "transfer running"; "" when a
// road may replace, delete or move it. open_counts: an open for reading
// counts too ("open on the drive").
std::string vfs_copy_keep(const std::string& path, bool open_counts = false);

// --- held (postponed) operations ------------------------------------------------------

// Stores the operation of the path, replacing an earlier one; kept in the
// account's file.
void vfs_hold_op(const std::string& path, const vfs_postponed_op& op);
std::optional<vfs_postponed_op> vfs_held_op(const std::string& path);
size_t vfs_release_op(const std::string& path);
// The held operations in path order; each with a number that changes when
// the operation is stored again.
std::vector<std::pair<std::string, std::pair<vfs_postponed_op, uint64_t>>> vfs_held_ops();
// Releases the operation only when it is still the one numbered so.
bool vfs_release_op_if(const std::string& path, uint64_t number);
// Notes a close of a handle of the path. 0.
int vfs_held_closed(const std::string& path, uint64_t now_ms);
// Held operations that block the path: 1 for its own; otherwise the count
// of those of its ancestor folders.
size_t vfs_held_ops_count(const std::string& path);
size_t vfs_held_count();

// --- the unsent copies of an account, read from its file --------------------------------

// For a process without the drive (the file-manager extension): the record
// paths its file names unsent or held.
std::vector<std::string> vfs_unsent_paths_in_file(const std::string& server, const std::string& login);

// --- the drive, as the rest of the program reaches it ---------------------------------

struct vfs_drive_hooks {
  std::function<bool(const std::string& path)> is_cached;
  std::function<int(const std::string& path)> keep_local;     // ZvrAlwaysKeep
  std::function<int(const std::string& path)> free_up_space;  // ZvrFreeUpSpace
  std::function<void(const std::string& mount_point)> reset;  // the cache emptied, then unmounted
  std::function<void(const std::string& mount_point)> unmount;
  std::function<void()> retry_postponed;                       // a WebSocket message came
  std::function<int(const std::string& old_path, const std::string& new_path, const std::string& id,
                    const std::string& etag)>
      rename_in_cache;
  std::function<int(const std::string& path)> delete_in_cache;
  // The cached copy's content was replaced behind the mount's back.
  std::function<void(const std::string& path)> content_replaced;
};
// Set by the drive's start, cleared at its end.
void vfs_set_drive(vfs_drive_hooks hooks);
void vfs_clear_drive();
vfs_drive_hooks vfs_drive();

// Whether the drive has a copy of a drive path (false without a drive).
bool vfs_drive_is_cached(const std::string& path);
// The orderly stop's unmount (nothing without a drive).
void vfs_drive_unmount(const std::string& mount_point);
// A WebSocket message: the drive retries what is postponed.
void vfs_drive_retry_postponed();
// A download put the portal's version in place of a cached copy (the
// conflict road): what the kernel keeps of the old one goes.
void vfs_drive_content_replaced(const std::string& path);

// What the files database layer asks when it records a portal rename or
// delete: the cached copy follows (0 when done, held, or nothing is
// cached; otherwise the error, and the operation is postponed). 0 without
// a drive.
int vfs_rename_in_cache(const std::string& old_path, const std::string& new_path, const std::string& id,
                        const std::string& etag);
int vfs_delete_in_cache(const std::string& path);
// Empty stubs: log "stub" / "stub (path)" and answer 0.
int vfs_invalidate(const std::string& path);
int vfs_new_item(const std::string& path);

// The drive's cache folder (empty: no drive, nothing is cached).
void vfs_set_cache_dir(const std::string& dir);
std::string vfs_cache_dir();

// Time (UTC ms) of the last local file-system change inside the folder;
// the directory watcher stores it for every change, the down-sync skips its
// passes while it is recent. 0 before the first change. One atomic value,
// written and read by different threads.
void set_last_fs_event_time(uint64_t ms);
uint64_t get_last_fs_event_time();
