// Change notices to the file manager (the SHChangeNotify stand-in).
//
// ShellNotify logs its line and hands the folder that holds the path to a
// replaceable sink; by default nothing reaches a file manager beyond the
// log. Tests install a recording sink. Callable from any thread; the sink
// is called outside the module's lock and must be thread-safe itself.
#pragma once
#include <functional>
#include <string>

struct ShellChange {
  std::string path;    // as given
  std::string folder;  // text before the last "/" or "\", with "\" separators
  char letter;         // state letter (log and sink only)
  int code;
};

using ShellNotifySink = std::function<void(const ShellChange&)>;

// Does nothing for a NULL path or the code 32. Otherwise logs
// "ShellNotify (code): 'letter' path" and, when the path has a folder part,
// passes the change to the sink.
void ShellNotify(const char* path, char letter, int code);
inline void ShellNotify(const std::string& path, char letter, int code) { ShellNotify(path.c_str(), letter, code); }

// Replaces the sink (an empty function: log only) and returns the previous.
ShellNotifySink set_shell_notify_sink(ShellNotifySink sink);
