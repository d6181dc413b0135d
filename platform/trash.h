// The Recycle Bin stand-in: the freedesktop.org Trash.
//
// An item on the volume of the home trash goes to $XDG_DATA_HOME/Trash; an
// item on another volume to "<top dir of that volume>/.Trash-<uid>" (made
// 0700). Each trashed item is "files/<name>" with "info/<name>.trashinfo":
//   [Trash Info]
//   Path=<URL-encoded path; absolute in the home trash, relative to the top
//        dir in a volume trash>
//   DeletionDate=<local time YYYY-MM-DDThh:mm:ss>
//
// Invariants
// - The .trashinfo is made first with O_EXCL, then the item is renamed into
//   files/: a name already taken (by an info file or by an item) is never
//   reused, so an older trashed item is never overwritten; the next free
//   name "<name>.2", "<name>.3", ... is taken instead.
// - On any failure the item stays where it was, the info file made for it
//   is removed and the error is returned. Nothing is ever deleted instead.
// - Links are trashed as links; their targets are not touched.
#pragma once
#include <string>

namespace zv {

// 0, or an errno value (ENOENT when there is no such item).
// trashed_as, when given, receives the item's new path in files/.
int trash_item(const std::string& path, std::string* trashed_as = nullptr);

// $XDG_DATA_HOME/Trash
std::string home_trash_dir();

// Top folder of the mounted volume that holds an existing path (the
// highest folder on the way to "/" still on the same device).
std::string volume_top_dir(const std::string& path);

// Percent-encodes a path for the Path= line ("/" and unreserved characters
// stay as they are); the same form is a file URI's path.
std::string trash_url_encode(const std::string& path);

}  // namespace zv
