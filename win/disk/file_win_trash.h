// file_win_trash: the Recycle Bin and the permanent deletes.
//
// utf8_MoveToTrash moves an item to the user's trash (zv::trash_item). It
// returns 0 only when the item went there; any failure returns a non-zero
// code and leaves the item where it was. It never deletes instead: an item
// the trash refuses stays for the caller to retry or report.
//
// The permanent deletes never follow links: a link inside a deleted folder
// (the Linux form of a junction) is removed, its target is left whole.
#pragma once

// 0 when the item is in the trash; 2 when there is no such item; otherwise
// the Win32 error of the failed step.
int utf8_MoveToTrash(const char* path);

// Deletes a file, link or folder with everything in it, depth first,
// without the trash. Folders without write or list rights are opened up
// first (the "normal attributes" step). 0, 87 for an empty path or "/", or
// the Win32 error that stopped it.
int delete_tree_hard(const char* path);

// Deletes a folder permanently and logs when it is still there.
void remove_directory(const char* path);

// Deletes a file or a folder permanently: 0, or the Win32 error.
int DeleteItem(const char* path);
