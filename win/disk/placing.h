// placing: the renames the down-sync makes to put a downloaded file in place
// (its temporary file onto the target), so that the directory watcher can
// tell its own notices from the user's changes.
//
// Each placed file would otherwise come back as a queued row (the move of
// the temporary name onto the target) that the up-sync walks only to finish
// it as synced. The watcher drops exactly the second half of a move whose
// old path is the temporary file registered for that target and whose new
// path is the target: the notice of our own rename, nothing else. A user's
// write, move or delete of the target before, during or after the placing
// is a notice of its own (a modification, a removal, a move from another
// path) and is queued as before. Notices of the temporary file itself are
// never synchronised (an ignored name) and need no registry.
//
// An entry is made before the rename and taken out when the watcher has
// seen the move, when the rename failed, or PLACING_KEEP_MS after the
// placing was recorded (a notice that comes later is queued as before).
// Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs_ops.h"

constexpr uint64_t PLACING_KEEP_MS = 30000;

// Before the rename of temp onto target (full paths).
void placing_begin(const std::string& temp, const std::string& target);
// The rename failed: the entry goes.
void placing_abandon(const std::string& temp, const std::string& target);
// The placed file is recorded (files database, stream, times): the entry
// lives PLACING_KEEP_MS more unless the watcher takes it first. placed is
// the target's stamp now, when the caller knows it is still the placing's
// own (the times it set, the size it wrote).
void placing_done(const std::string& temp, const std::string& target, const zv::file_stamp* placed = nullptr);
// The watcher: whether the move from -> to is a registered placing rename
// (the entry is taken out then).
bool placing_take_own_move(const std::string& from, const std::string& to);
// The watcher: whether an addition of target that no move notice explains
// is the placed file as placed. A folder's watch that came after the
// down-sync placed files in it lists them as added; a file unchanged since
// (same inode, status change time, times and size: any write, chmod,
// rename or stream change since moves the status change time) is ours, a
// file changed since is the user's. The entry is taken out then.
bool placing_take_own_listing(const std::string& target, const zv::file_stamp& now);

// Folders the down-sync makes. While a placing_dirs_scope is alive on a
// thread, each folder that thread's folder creation (utf8_mkdir) makes is
// registered before its mkdir (and taken out when the mkdir fails); the
// watcher drops the creation notice of that exact folder once, and only it:
// a user's change in or of the folder is a notice of its own. An entry whose
// notice never comes goes after PLACING_KEEP_MS.
class placing_dirs_scope {
 public:
  placing_dirs_scope();
  ~placing_dirs_scope();
  placing_dirs_scope(const placing_dirs_scope&) = delete;
  placing_dirs_scope& operator=(const placing_dirs_scope&) = delete;

 private:
  bool outer_;
};
bool placing_dirs_active();
void placing_dir_begin(const std::string& dir);
void placing_dir_abandon(const std::string& dir);
// The watcher: whether the creation of dir is the down-sync's own mkdir
// (the entry is taken out then).
bool placing_take_own_dir(const std::string& dir);
// Tests: entries held now.
size_t placing_entries();
