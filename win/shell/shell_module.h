// The extension's process-wide state: the module, the host check, the log
// file, config_lock and the count of live objects.
//
// The host loads the library and calls DllMain (exports.cpp), which runs
// shell_module_attach once. From then on:
// - is_explorer_host() is fixed: false makes every class inert (no menu
//   items, no overlays, no discovery);
// - the log is open until the library is unloaded: a new file
//   "zv_<hex>.tmp" in the user's temporary folder, lines beginning
//   "[%s][%i:%i] " (local time to the second, process id, thread id);
//   in the library, Fendo's own diagnostic lines from the compiled-in
//   database and settings code go to the same file (route_fendo_log_lines);
// - config_lock guards the account table and everything discovery touches
//   (fileprop.h); it may be taken again on the same thread;
// - object_count counts live factories and objects plus server locks;
//   DllCanUnloadNow answers S_OK only at 0.
// The module starts no thread; the host calls in on threads of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/com/com.h"

constexpr const char* SHELL_EXT_VERSION = "12.2.1.63";
constexpr const char* SHELL_EXT_TITLE = "ZV ShellExt";

// True when the host program's path names the file manager or the
// registration tool (case-sensitive: "Explorer.EXE", "Explorer.exe",
// "explorer.exe", "EXPLORER.EXE" or "regsvr32.exe").
bool host_path_is_explorer(const std::string& host_path);

// The path of the running program.
std::string host_program_path();

// Process attach: keeps the module, opens the log (a message box
// "GetTempPath failed" or "GetTempFileName failed" and 0 when it cannot be
// made), sets the host flag and writes the attach line. 1 on success; a
// second call only answers 1.
int shell_module_attach(HINSTANCE module, const std::string& host_path);

// Process detach, when the host unloads the library (it does so only once
// DllCanUnloadNow answered S_OK): closes the log, so that loading and
// unloading again leaves no open file behind.
void shell_module_detach();

// Sends the compiled-in Fendo code's log lines to the log file instead of
// the host's standard output and error (the library does this at attach).
void route_fendo_log_lines();

bool is_explorer_host();
HINSTANCE shell_module_handle();
std::recursive_mutex& config_lock();

void object_count_add(int32_t delta);
int32_t object_count();

// A base of the extension's factories and objects: counted in object_count
// from construction to destruction.
struct CountedObject {
  CountedObject() { object_count_add(1); }
  ~CountedObject() { object_count_add(-1); }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;
};

// The library's own file, and the folder beside it that holds its icons:
// "<folder of the library>/ZelvanShellExt-icons/<id>.svg".
std::string module_path();
std::string module_icon_file(int icon_id);

// --- the log ------------------------------------------------------------

// The log file's path (empty before the attach).
std::string shell_log_path();
// "[%s][%i:%i] " + message. Messages carry their own line ends.
void shell_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, flushed at once.
void shell_log_flush(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "[%i:%i] " + message, flushed (lines without the time).
void shell_log_pid(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as it is, flushed.
void shell_log_text(const std::string& text);
void shell_log_sync();

// "%Y-%m-%d %H:%M:%S", local time.
std::string shell_time_str();
int shell_thread_id();
