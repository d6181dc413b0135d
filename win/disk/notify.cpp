/*
 * Formats events as text payloads and hands them to send_ipc, with send_notice as the common exit.
 * The public functions choose a notice name and one of a few payload builders. Error functions
 * also raise a shared count, which a list start sets to zero and a list stop reports. File and
 * delete errors pass a throttle under g_notice_lock before they are sent, so that repeats of one
 * local_access_denied error are withheld. Some events also go to the shell through ShellNotify,
 * provided a local path was given.
 */
#include "notify.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "config.h"
#include "encoding.h"
#include "ipc.h"
#include "log_line.h"
#include "path_rules.h"
#include "postponed.h"
#include "shell.h"

namespace {

// Atomic because several error functions raise it without taking the notice lock.
std::atomic<int32_t> g_error_count{0};
// Set by NotifyListStart and cleared by NotifyListStop or NotifyStop, whichever comes first.
std::atomic<bool> g_list_started{false};

// The notice lock and what it guards: (path, error) -> time of the last
// notice sent, with the error text.
struct AccessDenied {
  uint64_t time;
  std::string error;
};
// Not recursive: code that runs while it is held, such as NotifyFile inside NotifyFileError, must
// not call a throttled function or notify_throttle_size, or the thread would block on itself.
std::mutex g_notice_lock;
std::map<std::pair<std::string, std::string>, AccessDenied> g_access_denied;
uint64_t g_last_prune = 0;
std::atomic<NotifyClock> g_clock{nullptr};

constexpr uint64_t kPruneEvery = 600;

uint64_t clock_seconds() {
  // The pointer is loaded once, so a clock that is reset between the test and the call cannot turn
  // into a call through null.
  NotifyClock c = g_clock.load();
  return c ? c() : static_cast<uint64_t>(time(nullptr));
}

// The first test keeps the unsigned difference from wrapping when the clock was set back; an entry
// from the future then counts as expired. Example: for an entry of 1000, 4599 is still fresh and
// 4600 is not.
bool is_fresh(uint64_t then, uint64_t now) { return now >= then && now - then < NOTIFY_ACCESS_DENIED_INTERVAL; }

// Decides whether a "local_access_denied" notice for the path goes out now,
// and records it when it does. The caller holds the notice lock.
bool access_denied_allows(const std::string& path, const std::string& error) {
  // Other errors, and calls without a path or an error text, pass at once and leave no entry
  // behind.
  if (path.empty() || error.empty() || error.find("local_access_denied") == std::string::npos) return true;
  const uint64_t now = clock_seconds();
  // Walking the whole map is limited to once in ten minutes. A clock that went back also triggers
  // it, since the difference would otherwise wrap.
  if (now < g_last_prune || now - g_last_prune >= kPruneEvery) {
    // An expired entry acts like a missing one, so dropping it changes
    // nothing but the memory held.
    for (auto it = g_access_denied.begin(); it != g_access_denied.end();)
      it = is_fresh(it->second.time, now) ? std::next(it) : g_access_denied.erase(it);
    g_last_prune = now;
  }
  // The key is the pair, so a different error text for the same path has its own hour.
  auto [it, inserted] = g_access_denied.try_emplace({path, error}, AccessDenied{now, error});
  if (inserted) return true;
  // A withheld notice leaves the stored time alone, so the hour runs from the last one let through
  // and steady repeats cannot silence an error for good. Example: let through at 10000, withheld
  // at 11800, let through again at 13600.
  if (is_fresh(it->second.time, now)) return false;
  // Reached when the entry expired after the last pruning and is therefore still in the map.
  it->second.time = now;
  return true;
}

void send_notice(const std::string& server, const std::string& name, const std::string& payload) {
  // send_ipc takes the name and payload before the server. The port is asked for on each notice
  // rather than kept.
  send_ipc(name, payload, server, get_ipc_port());
}

// One character replaces another, so the length stays the same.
std::string backquoted(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '"') c = '`';
  return out;
}

std::string file_form(char kind, const std::string& path, uint64_t number, const std::string& extra) {
  std::string out(1, kind);
  out.append(" ").append(std::to_string(number)).append(" \"");
  // The double quotes are replaced first, so escape_quotes finds only single quotes and
  // backslashes left to escape. Example: kind S, number 5, path /it's and extra x give S 5
  // "/it\'s" x. An empty extra still leaves the space after the closing quote.
  out.append(escape_quotes(backquoted(path))).append("\" ").append(extra);
  return out;
}

// Unlike file_form, the paths are not escaped here, so a backslash arrives single. Only the double
// quotes that would end a field early are replaced.
std::string rename_form(int flag, const std::string& new_path, const std::string& old_path,
                        const std::string& extra) {
  return "N " + std::to_string(flag) + " \"" + backquoted(new_path) + "\" \"" + backquoted(old_path) + "\" " + extra;
}

// Base64 keeps quotes and spaces of the error text out of the quoted field. A reader has to decode
// first and then undo the escaping, the reverse of the order here.
std::string encoded_error(const std::string& error) { return base64_encode(escape_quotes(error)); }

std::string error_form(int code, const std::string& path, const std::string& error, const std::string& json) {
  return "E " + std::to_string(code) + " \"" + backquoted(path) + "\" \"" + encoded_error(error) + "\" " + json;
}

std::string rename_error_form(int code, const std::string& new_path, const std::string& old_path,
                              const std::string& error, const std::string& json) {
  return "E " + std::to_string(code) + " \"" + backquoted(new_path) + "\" \"" + backquoted(old_path) + "\" \"" +
         encoded_error(error) + "\" " + json;
}

// The throttled error forms of the two delete errors.
void delete_error(const std::string& server, const char* name, const std::string& path, const nlohmann::json& json,
                  int code, const std::string& error) {
  // access_denied_allows reads and changes the throttle map, so the lock must be taken before it.
  std::lock_guard<std::mutex> lock(g_notice_lock);
  if (!access_denied_allows(path, error)) return;
  // A withheld delete error is not counted, whereas NotifyFileError counts before it asks the
  // throttle.
  ++g_error_count;
  send_notice(server, name, error_form(code, path, error, notify_json_text(json)));
}

}  // namespace

std::string notify_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string notify_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string notify_rename_text(uint64_t size, uint64_t original_ts, int32_t user, const std::string& new_path,
                               const std::string& old_path, const std::string& id, uint64_t version) {
  // The ordered type writes the members in the order they are set below. The size is a JSON
  // number, but the timestamp, user and version are strings: an original_ts of 1000 is written as
  // "1000".
  nlohmann::ordered_json j;
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(original_ts);
  j["createdBy"] = std::to_string(user);
  j["modifiedBy"] = std::to_string(user);
  j["path"] = new_path;
  j["name"] = path_basename(new_path.c_str());
  j["old_path"] = old_path;
  j["old_name"] = path_basename(old_path.c_str());
  j["id"] = id;
  j["version"] = std::to_string(version);
  return notify_json_text(j);
}

std::string notify_item_error_text(const char* status, int code, const char* message) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["code"] = code;
  j["message"] = message;
  j["isDownloaded"] = true;
  return notify_json_text(j);
}

void Notify(const std::string& server, const std::string& name, const std::string& payload) {
  send_notice(server, name, payload);
}

void NotifyDisk(const std::string& server, const std::string& text) { send_notice(server, "disk", text); }

void NotifyFile(const std::string& server, const std::string& name, char kind, const std::string& path,
                uint64_t number, const std::string& extra) {
  const std::string payload = file_form(kind, path, number, extra);
  // The payload is passed as an argument and not as the format, because a path may contain percent
  // signs.
  LOG_TRACE("%s", payload.c_str());
  send_notice(server, name, payload);
  // This second datagram follows the file notice and carries the bare name, without quotes or
  // escaping.
  if (name == "disk_file_start") send_notice(server, "disk", path_basename(path.c_str()));
}

void NotifyFileStart(const std::string& server, char kind, const std::string& path, uint64_t number,
                     const std::string& extra) {
  NotifyFile(server, "disk_file_start", kind, path, number, extra);
}

void NotifyFileStop(const std::string& server, char kind, const std::string& path, uint64_t number,
                    const std::string& extra) {
  NotifyFile(server, "disk_file_stop", kind, path, number, extra);
}

void NotifyProgress(const std::string& server, const std::string& path, double done, double speed, double total,
                    double size) {
  char numbers[256];
  snprintf(numbers, sizeof numbers, "%.0f %.0f %.0f %.0f ", done, speed, total, size);
  // The path is appended outside the fixed buffer, so its length does not matter to snprintf. It
  // is neither quoted nor escaped; being last, it is everything after the fourth number, spaces
  // included. Example: 512 100 2048 4096 /a b.
  send_notice(server, "disk_progress", numbers + path);
}

void NotifyFileRename(const std::string& server, const std::string& new_path, const std::string& old_path,
                      const std::string& extra, int flag) {
  send_notice(server, "disk_file_rename", rename_form(flag, new_path, old_path, extra));
}

void NotifyDirRename(const std::string& server, const std::string& new_path, const std::string& old_path,
                     const std::string& extra, int flag, const std::string& local_path) {
  send_notice(server, "disk_dir_rename", rename_form(flag, new_path, old_path, extra));
  // The shell is told after the notice was sent, and not at all when the caller gave no local
  // path.
  if (!local_path.empty()) ShellNotify(local_path, 'S', 16);
}

void NotifyDirCreate(const std::string& server, const std::string& path, const std::string& extra, uint64_t number,
                     const std::string& local_path) {
  NotifyFile(server, "disk_dir_create", 'S', path, number, extra);
  if (!local_path.empty()) ShellNotify(local_path, 'S', 15);
}

void NotifyDirDelete(const std::string& server, const std::string& path, const std::string& extra, int flag) {
  // The flag is sent twice, as the kind letter and as the number: 1 gives D 1, and 0 gives X 0. It
  // should not be negative, because the cast to unsigned would turn it into a huge number.
  NotifyFile(server, "disk_dir_delete", flag ? NOTIFY_KIND_DELETED : NOTIFY_KIND_REMOVED, path,
             static_cast<uint64_t>(flag), extra);
}

void NotifyFileDelete(const std::string& server, char kind, const std::string& path, const std::string& extra,
                      int flag) {
  NotifyFile(server, "disk_file_delete", kind, path, static_cast<uint64_t>(flag), extra);
}

void NotifyLaunchApp(const std::string& server, char kind, const std::string& path) {
  NotifyFile(server, "disk_launch_app", kind, path, 0, "");
}

void NotifyFileError(const std::string& server, char kind, const std::string& path, uint64_t number,
                     const std::string& error, const std::string& local_path) {
  // Held to the end of the function, so the sends and the shell call below also run under it.
  std::lock_guard<std::mutex> lock(g_notice_lock);
  // Counted before the throttle is asked, so the total of the list includes errors whose notice is
  // withheld.
  ++g_error_count;
  // A withheld error skips the shell call below as well.
  if (!access_denied_allows(path, error)) return;
  // In the file form the error text travels escaped but not as Base64, unlike in the E forms.
  NotifyFile(server, "disk_file_error", kind, path, number, escape_quotes(error));
  // An aborted transfer is sent as a notice but does not change the shell's state. Otherwise the
  // letter depends on whether the path rules exclude the file, judged by the 920 set of
  // characters.
  if (!local_path.empty() && error != "aborted")
    ShellNotify(local_path, is_excluded(local_path.c_str(), 920) ? 'I' : 'E', 14);
}

void NotifyFileSkip(const std::string& server, char kind, const std::string& path, uint64_t number,
                    const std::string& reason) {
  // One skipped file gives a skip notice, a start notice with its extra "disk" text, and an error
  // that raises the count by one. The reason goes out as given in the first two and escaped in the
  // third. The throttle can withhold only the error.
  NotifyFile(server, "disk_file_skip", kind, path, number, reason);
  NotifyFile(server, "disk_file_start", kind, path, number, reason);
  NotifyFileError(server, kind, path, number, reason, path);
}

void NotifyErrorUpdate(const std::string& server, char kind, const std::string& path, uint64_t number,
                       const std::string& error, const std::string& local_path, bool folder,
                       const std::string& new_path) {
  // Without a new path this is an ordinary file error, which goes through the throttle and takes
  // the lock there. A folder in this branch is logged and then reported in the same way.
  if (new_path.empty()) {
    if (folder) LOG_ERROR("Impossible state (%c) %s", kind, path.c_str());
    NotifyFileError(server, kind, path, number, error, local_path);
    return;
  }
  // The rename branch is not throttled, so each call counts and sends. It has no JSON of its own
  // and passes an empty object, written as {}.
  ++g_error_count;
  send_notice(server, folder ? "disk_dir_rename_error" : "disk_file_rename_error",
              rename_error_form(1, path, new_path, error, notify_json_text(nlohmann::json::object())));
}

void NotifyDirRenameError(const std::string& server, const std::string& new_path, const std::string& old_path,
                          const nlohmann::json& json, int code, const std::string& error) {
  // Rename errors bypass the throttle, so the count can change without the notice lock.
  ++g_error_count;
  send_notice(server, "disk_dir_rename_error", rename_error_form(code, new_path, old_path, error, notify_json_text(json)));
}

void NotifyFileRenameError(const std::string& server, const std::string& new_path, const std::string& old_path,
                           const nlohmann::json& json, int code, const std::string& error) {
  ++g_error_count;
  send_notice(server, "disk_file_rename_error",
              rename_error_form(code, new_path, old_path, error, notify_json_text(json)));
}

void NotifyDirDeleteError(const std::string& server, const std::string& path, const nlohmann::json& json, int code,
                          const std::string& error) {
  delete_error(server, "disk_dir_delete_error", path, json, code, error);
}

void NotifyFileDeleteError(const std::string& server, const std::string& path, const nlohmann::json& json,
                           int code, const std::string& error) {
  delete_error(server, "disk_file_delete_error", path, json, code, error);
}

void NotifyDirCreateError(const std::string& server, const std::string& path, const nlohmann::json& json, int code,
                          const std::string& error) {
  ++g_error_count;
  send_notice(server, "disk_dir_create_error", error_form(code, path, error, notify_json_text(json)));
}

void NotifyConflict(const std::string& server, const std::string& path, const nlohmann::json& json,
                    const std::string& text) {
  ++g_error_count;
  // There is no number after the E, so a reader must tell this form from the error forms by the
  // notice name.
  send_notice(server, "disk_conflict",
              "E \"" + backquoted(path) + "\" \"" + encoded_error(text) + "\" " + notify_json_text(json));
}

void NotifyPlinkStart(const std::string& server, const std::string& path) {
  NotifyFile(server, "disk_plink_start", 'S', path, 0, "");
}

void NotifyPlinkStop(const std::string& server, const std::string& path, const std::string& link) {
  // The link takes the place of the extra text and is escaped like an error text, since it is not
  // put in quotes.
  NotifyFile(server, "disk_plink_stop", 'S', path, 0, escape_quotes(link));
}

void NotifyPlinkError(const std::string& server, const std::string& path, const std::string& error) {
  ++g_error_count;
  NotifyFile(server, "disk_plink_error", 'S', path, 0, escape_quotes(error));
}

void NotifyLockStart(const std::string& server, const std::string& path) {
  NotifyFile(server, "disk_lock_start", 'S', path, 0, "");
}

void NotifyLockError(const std::string& server, const std::string& path, const std::string& error) {
  ++g_error_count;
  NotifyFile(server, "disk_lock_error", 'S', path, 0, escape_quotes(error));
}

void NotifyListStart(const std::string& server, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  // Errors left over from an earlier list are dropped here, before the new list is announced.
  g_error_count = 0;
  g_list_started = true;
  // Example: 2, 3, 4 and 5 are sent as 5 9 2 3. The last two values reach the receiver only as
  // their sum.
  send_notice(server, "disk_list_start",
              std::to_string(a + b) + " " + std::to_string(c + d) + " " + std::to_string(a) + " " + std::to_string(b));
}

void NotifyListStop(const std::string& server) {
  g_list_started = false;
  // The count is reported but not cleared, so get_error_count still returns it until the next list
  // start.
  send_notice(server, "disk_list_stop", std::to_string(g_error_count.load()));
}

void NotifyStop(const std::string& server) {
  // Testing and clearing in one step lets only one of several concurrent callers send the stop
  // notices. After a NotifyListStop the flag is already down and nothing is sent.
  if (!g_list_started.exchange(false)) return;
  send_notice(server, "disk_list_stop", std::to_string(g_error_count.load()));
  send_notice(server, "disk_stop", "");
  // Cleared last, because the list stop notice above still reads it.
  g_error_count = 0;
}

void NotifyGone(const std::string& server, const std::string& path) {
  postponed_op_remove(path);
  send_notice(server, "disk_gone", path);
}

void NotifySnapshotStart(const std::string& server) { send_notice(server, "disk_snapshot_start", ""); }
void NotifySnapshotStop(const std::string& server) { send_notice(server, "disk_snapshot_stop", ""); }

int get_error_count() { return g_error_count.load(); }
bool is_list_started() { return g_list_started.load(); }

void set_notify_clock(NotifyClock clock) { g_clock.store(clock); }

size_t notify_throttle_size() {
  // Needed even for a read, since another thread may be adding or erasing entries.
  std::lock_guard<std::mutex> lock(g_notice_lock);
  return g_access_denied.size();
}

// The notice of a delete as the desktop application reads it.
nlohmann::ordered_json delete_notice(const std::string& id, bool is_dir, uint64_t size, uint64_t ots,
                                     int32_t deleted_by, int32_t modified_by, const std::string& path) {
  // Follows the same typing as the rename text: the size is a number, while the timestamp and user
  // ids are strings. The members are written in the order set here.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["isDirectory"] = is_dir;
  j["isDeleted"] = true;
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(ots);
  j["deletedBy"] = std::to_string(deleted_by);
  j["modifiedBy"] = std::to_string(modified_by);
  j["path"] = path;
  j["name"] = path_basename(path.c_str());
  return j;
}
