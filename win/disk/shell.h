// Change notices to the file manager (the SHChangeNotify stand-in).
//
// ShellNotify logs the item's new state and refreshes the folder that holds
// it (shell_update_dir); ShellRefreshFile (shell_win.cpp) refreshes one
// file. Each notice goes to a replaceable sink; by default nothing reaches a
// file manager beyond the log. Tests install a recording sink. Callable from
// any thread; the sink is called outside the module's lock and must be
// thread-safe itself.
#pragma once
#include <functional>
#include <string>

// The two notices the file manager gets.
constexpr int SHCNE_UPDATEDIR = 0x1000;
constexpr int SHCNE_UPDATEITEM = 0x2000;

// One notice as it would reach the file manager.
struct ShellChange {
  int event = SHCNE_UPDATEDIR;
  std::string folder;  // the path the notice names, with "\" separators
  // Set when the notice comes from ShellNotify: the changed item as given,
  // its state letter and the caller's code (log and sink only).
  std::string path;
  char letter = 0;
  int code = 0;
};

using ShellNotifySink = std::function<void(const ShellChange&)>;

// Does nothing for a NULL path or the code 32. Otherwise logs
// "ShellNotify (code): 'letter' path" and refreshes the text before the
// path's last "/" or "\" (empty when it has none). The path is not changed.
void ShellNotify(const char* path, char letter, int code);
inline void ShellNotify(const std::string& path, char letter, int code) { ShellNotify(path.c_str(), letter, code); }

// Refreshes one folder. Turns every "/" of the text into "\" in place.
void shell_update_dir(std::string& path);
// Refreshes one file: the same separators in place, then logs the path.
void ShellRefreshFile(std::string& path);

// Replaces the sink (an empty function: log only) and returns the previous.
ShellNotifySink set_shell_notify_sink(ShellNotifySink sink);
// Hands a notice to the current sink (the SHChangeNotify call).
void shell_change_notify(const ShellChange& change);
