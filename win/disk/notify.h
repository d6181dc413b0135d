// Notifications to the desktop application: one UDP datagram per event to
// the port of get_ipc_port, in the notification form "[server] name payload"
// (send_ipc). Fire-and-forget: nothing comes back, send errors are logged by
// send_ipc and ignored here.
//
// Payload forms:
//   file form     "%c %llu \"%s\" %s"  kind, number, path, extra. In the
//                 path every double quote becomes a backquote, then "\" and
//                 "'" get a backslash in front.
//   rename form   "N %i \"%s\" \"%s\" %s"  flag, new path, old path, extra
//   error forms   "E %i \"%s\" \"%s\" %s"  code, path, encoded error, JSON
//                 "E %i \"%s\" \"%s\" \"%s\" %s"  code, new, old, error, JSON
//   conflict      "E \"%s\" \"%s\" %s"  path, encoded text, JSON
// The encoded error is Base64 of the error text after escape_quotes. Paths
// of the rename, error and conflict forms keep their backslashes; a double
// quote in them becomes a backquote so that the quoted fields stay whole.
// The JSON part is always written by the JSON writer from a value, so any
// path inside it (quotes, backslashes, control characters, bytes that are
// not UTF-8) gives valid JSON. A payload too long for one datagram is not
// sent (send_ipc refuses it), never cut.
//
// Process-wide state: the error count (errors notified since the last list
// start) and the list flag are atomics. The notice lock guards the
// "local_access_denied" throttle, which sends a notice for one path and
// error at most once an hour; entries older than an hour are dropped, so
// the throttle does not grow without bound. The three throttled builders
// hold the lock for their whole run, sends included.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Kind letters the callers use.
constexpr char NOTIFY_KIND_DOWNLOAD = 'R';
constexpr char NOTIFY_KIND_UPLOAD = 'L';
constexpr char NOTIFY_KIND_SERVICE = 'S';
constexpr char NOTIFY_KIND_DELETED = 'D';
constexpr char NOTIFY_KIND_REMOVED = 'X';
constexpr char NOTIFY_KIND_ERROR = 'E';

// Seconds between two notices of one "local_access_denied" error.
constexpr uint64_t NOTIFY_ACCESS_DENIED_INTERVAL = 3600;

// Empty texts stand for "not given" throughout.

void Notify(const std::string& server, const std::string& name, const std::string& payload);
void NotifyDisk(const std::string& server, const std::string& text);
// File form under the given name; "disk_file_start" also sends "disk" with
// the path's last component.
void NotifyFile(const std::string& server, const std::string& name, char kind, const std::string& path,
                uint64_t number, const std::string& extra);
void NotifyFileStart(const std::string& server, char kind, const std::string& path, uint64_t number,
                     const std::string& extra);
void NotifyFileStop(const std::string& server, char kind, const std::string& path, uint64_t number,
                    const std::string& extra);
// "%.0f %0.f %0.f %0.f %s": bytes transferred, bytes per second, the
// transfer's total and the file's size, then the path.
void NotifyProgress(const std::string& server, const std::string& path, double done, double speed, double total,
                    double size);
void NotifyFileRename(const std::string& server, const std::string& new_path, const std::string& old_path,
                      const std::string& extra, int flag);
void NotifyDirRename(const std::string& server, const std::string& new_path, const std::string& old_path,
                     const std::string& extra, int flag, const std::string& local_path);
void NotifyDirCreate(const std::string& server, const std::string& path, const std::string& extra, uint64_t number,
                     const std::string& local_path);
void NotifyDirDelete(const std::string& server, const std::string& path, const std::string& extra, int flag);
void NotifyFileDelete(const std::string& server, char kind, const std::string& path, const std::string& extra,
                      int flag);
void NotifyLaunchApp(const std::string& server, char kind, const std::string& path);
void NotifyFileError(const std::string& server, char kind, const std::string& path, uint64_t number,
                     const std::string& error, const std::string& local_path);
void NotifyFileSkip(const std::string& server, char kind, const std::string& path, uint64_t number,
                    const std::string& reason);
void NotifyErrorUpdate(const std::string& server, char kind, const std::string& path, uint64_t number,
                       const std::string& error, const std::string& local_path, bool folder,
                       const std::string& new_path);
void NotifyDirRenameError(const std::string& server, const std::string& new_path, const std::string& old_path,
                          const nlohmann::json& json, int code, const std::string& error);
void NotifyFileRenameError(const std::string& server, const std::string& new_path, const std::string& old_path,
                           const nlohmann::json& json, int code, const std::string& error);
void NotifyDirDeleteError(const std::string& server, const std::string& path, const nlohmann::json& json, int code,
                          const std::string& error);
void NotifyFileDeleteError(const std::string& server, const std::string& path, const nlohmann::json& json,
                           int code, const std::string& error);
void NotifyDirCreateError(const std::string& server, const std::string& path, const nlohmann::json& json, int code,
                          const std::string& error);
void NotifyConflict(const std::string& server, const std::string& path, const nlohmann::json& json,
                    const std::string& text);
void NotifyPlinkStart(const std::string& server, const std::string& path);
void NotifyPlinkStop(const std::string& server, const std::string& path, const std::string& link);
void NotifyPlinkError(const std::string& server, const std::string& path, const std::string& error);
void NotifyLockStart(const std::string& server, const std::string& path);
void NotifyLockError(const std::string& server, const std::string& path, const std::string& error);
// "disk_list_start" with (a + b, c + d, a, b); sets the list flag and
// resets the error count.
void NotifyListStart(const std::string& server, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
void NotifyListStop(const std::string& server);
// Only while a list is started: "disk_list_stop" with the count, then
// "disk_stop"; the count is reset.
void NotifyStop(const std::string& server);
// Forgets the path's postponed operation, then sends "disk_gone".
void NotifyGone(const std::string& server, const std::string& path);
void NotifySnapshotStart(const std::string& server);
void NotifySnapshotStop(const std::string& server);

int get_error_count();
bool is_list_started();

// The JSON writer's text of a value, with bytes that are not UTF-8 replaced
// (U+FFFD) instead of throwing.
std::string notify_json_text(const nlohmann::json& value);
// The same for a value whose members keep their order of insertion.
std::string notify_json_text(const nlohmann::ordered_json& value);
// The JSON part of a rename notice ("disk_file_rename", "disk_dir_rename"):
// size, times and versions of the item before the rename, the user as its
// creator and modifier, both paths with their names, and the id.
std::string notify_rename_text(uint64_t size, uint64_t original_ts, int32_t user, const std::string& new_path,
                               const std::string& old_path, const std::string& id, uint64_t version);
// The error text of a step that failed on a downloaded item:
// {"status":status,"code":code,"message":message,"isDownloaded":true}.
std::string notify_item_error_text(const char* status, int code, const char* message);

// Tests only: the throttle's clock (seconds; nullptr = the real time), and
// the number of throttle entries kept.
using NotifyClock = uint64_t (*)();
void set_notify_clock(NotifyClock clock);
size_t notify_throttle_size();
