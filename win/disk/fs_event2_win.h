// fs_event2_win: the directory watcher of the synchronised-folder mode.
// MonitorDirectory watches a folder tree and hands every change to a
// callback as a path (the folder, "/", the changed name) and one event flag:
//
//   0x100  added        0x200  removed        0x1000  modified
//   0x800  either half of a move inside the tree: always two calls, one
//          right after the other, the old path first
//   0      the record of an overflow (the folder's own path)
//
// The tree is watched folder by folder (platform/dir_watch.h): watches
// follow folders as they come and go. A move across the tree's edge is a
// plain removal or addition. Folders that cannot be watched (the user's
// inotify watch limit, fs.inotify.max_user_watches, is reached) are an
// ERROR line naming them; their changes are then seen only by the full
// scan.
//
// The watch blocks its thread until it ends: by MonitorDirectoryStop (from
// any thread, also before the watch began), by an overflow of the system's
// change queue, or by an error (the folder went).
#pragma once
#include <functional>
#include <string>

// The overflow's result: changes were lost, the watch ended.
constexpr int MONITOR_OVERFLOW = 1022;

// Called on the watcher's thread, one call per change, in order; the path is
// valid during the call only. The result is not used.
using monitor_callback = std::function<int(const char* path, int flags, void* user_data)>;

// Called on the watcher's thread after each read's notices were handed out
// (quiet false) and when the time it asked for passed without a notice
// (quiet true). The result: how long the watch may wait for the next notice
// before calling it again (ms; 0 as long as it takes).
using monitor_idle_fn = std::function<uint64_t(bool quiet)>;

// 0 after a stop; MONITOR_OVERFLOW after an overflow (once the records read
// before it and the overflow record were handed out); the Win32 error of a
// folder that cannot be watched ("ERR:%i") or of a failed read ("ERR:
// unknown %i").
int MonitorDirectory(const std::string& folder, const monitor_callback& callback, void* user_data,
                     const monitor_idle_fn& idle = {});
// Ends the running watch, and any later one at once.
void MonitorDirectoryStop();
// Tests only: a later watch runs again.
void monitor_stop_reset_for_tests();
