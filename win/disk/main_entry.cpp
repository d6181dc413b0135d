#include "main_entry.h"

#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "file_win_links.h"
#include "fs_enum.h"
#include "fs_event2_db.h"
#include "fs_event2_win.h"
#include "history.h"
#include "http.h"
#include "ipc.h"
#include "lock.h"
#include "log_line.h"
#include "main.h"
#include "main_rpc.h"
#include "messages.h"
#include "notify.h"
#include "path_rules.h"
#include "plink.h"
#include "platform/clock.h"
#include "platform/folder_check.h"
#include "platform/stop_signal.h"
#include "platform/xattr.h"
#include "process.h"
#include "pull.h"
#include "sdb.h"
#include "sendlogs.h"
#include "srv_event_db.h"
#include "subscr.h"
#include "sync.h"
#include "ws.h"

namespace {

constexpr const char* kDbSuffix = "/files.mdb";

using mode_main = int (*)(int argc, const char* const* argv);

struct verb_row {
  const char* verb;
  mode_main run;  // nullptr: the mode is not part of this build yet
};

// Compared in this order, exactly. Anything else (also "syncd") goes to
// the daemon entry.
const verb_row kVerbs[] = {
    {"plink", plink_main},  // public link of an item id
    {"plink2", plink_main},  // public link of a local file
    {"pub", pub_main},      // publish a local file
    {"lock", lock_main},
    {"unlock", lock_main},
    {"sendlogs", sendlogs_main},
    {"test_sendlogs", sendlogs_main},
    {"smtp", sendlogs_main},
    {"test_smtp", sendlogs_main},
    {"ws", ws_main},        // the local web server alone
    {"ipc_list", ipc_list_main},
    {"dbc", dbc_main},
    {"mount", mount_main},  // the on-demand drive
    {"msync", msync_main},
    {"test_conflict", test_conflict_main},
};

void print_usage(const char* argv0) {
  fprintf(stderr, "Usage: %s server login password command...\n", path_basename(argv0 ? argv0 : "").c_str());
  fflush(stderr);
}

int not_built(const char* verb) {
  LOG_ERROR("%s: this mode is not part of this build yet", verb);
  return FENDO_EXIT_NOT_BUILT;
}

// A server argument that names its protocol: every mode runs with the
// server alone (the account's folder is named by the host), and the account
// keeps the protocol in its "/.proto" file for this and later runs.
int take_server_protocol(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return 0;
  static std::string server;
  std::string proto, why;
  if (!split_server_text(argv[1], &server, &proto, &why)) {
    print_end_line(std::string("Fendo: the server text \"") + argv[1] + "\" is refused: " + why);
    return FENDO_EXIT_USAGE;
  }
  if (proto.empty()) return 0;
  argv[1] = server.data();
  if (!server_text_ok(server)) return 0;  // refused by the caller's check, with nothing written
  if (argc >= 3 && argv[2] && *argv[2]) {
    LOG_TRACE("PROTO = %s (%s)", proto.c_str(), server.c_str());
    write_account_str(server, argv[2], "/.proto", proto);
  }
  return 0;
}

int run_mode(int argc, char** argv) {
  // Before any mode builds a request or an account folder from it.
  if (int code = take_server_protocol(argc, argv)) return code;
  if (argc >= 4 && argv[1] && !server_text_ok(argv[1])) {
    print_end_line(std::string("Fendo: the server text \"") + argv[1] + "\" is not HOST or HOST:PORT");
    return FENDO_EXIT_USAGE;
  }
  if (argc >= 5 && argv[4]) {
    for (const verb_row& row : kVerbs) {
      if (std::strcmp(argv[4], row.verb) != 0) continue;
      return row.run ? row.run(argc, argv) : not_built(row.verb);
    }
  }
  return main_main(argc, argv);
}

std::string db_path(const Account& account) { return account_path(account.server, account.login, kDbSuffix); }

// The local side of the path's records comes back with the file's time and
// size (both 0 when the file cannot be read).
void restore_local_side(const Account& account, db_env* db, const std::string& path) {
  const std::string file = account.sync_dir + path;
  LOG_TRACE("FILENAME=%s", file.c_str());
  uint64_t mtime = 0;
  int64_t size = 0;
  get_mtime_size(file.c_str(), &mtime, &size);
  int err = 0;
  mark_local_db_item_as_restored(db, path, mtime, static_cast<uint64_t>(size), &err);
}

int test_conflict_iterator(const Account& account, db_env* db, std::string_view id, std::string_view path) {
  LOG_TRACE("ID=%.*s, NAME=%.*s", static_cast<int>(id.size()), id.data(), static_cast<int>(path.size()),
            path.data());
  restore_local_side(account, db, std::string(path));
  return 0;
}

// The daemon's tasks, started in order with a pause after each; DAEMON_RUNNING,
// or the stop that came while they were being started (the rest stay
// unstarted). The records live as long as the process: a task may outlive
// main_main when it does not stop in time.
daemon_stop start_daemon_tasks(Account& account) {
  static task_record ipc_task, ws_task, pull_task, sync_task, edit_task, enum_task;
  start_daemon_task(ipc_task, &account, IpcServer, IpcServerStop);
  if (daemon_stop stop = wait_for_stop(TASK_START_PAUSE_MS)) return stop;
  if (ws_is_running())
    LOG_TRACE("WS already started");
  else
    start_daemon_task(ws_task, &account, WsTask, WsTaskStop);
  if (daemon_stop stop = wait_for_stop(TASK_START_PAUSE_MS)) return stop;
  start_daemon_task(pull_task, &account, PullTaskRunner, PullTaskStop);
  if (daemon_stop stop = wait_for_stop(TASK_START_PAUSE_MS)) return stop;
  start_daemon_task(sync_task, &account, SyncTaskRunner, SyncTaskStop);
  if (daemon_stop stop = wait_for_stop(TASK_START_PAUSE_MS)) return stop;
  start_daemon_task(edit_task, &account, EditTask, EditTaskStop);
  start_daemon_task(enum_task, &account, EnumTask, EnumTaskStop);
  return wait_for_stop(TASK_START_PAUSE_MS);
}

// The directory watch with the up-sync on this thread until the stop: a
// thread of its own takes the stop (a stop signal, the shutting-down flag
// another thread sets, or an end asked for) and ends the watch. The
// watch's result; *stop tells why it ended (DAEMON_RUNNING: by itself).
int watch_until_stop(Account& account, daemon_stop* stop) {
  return run_until_stop([&account] { return monitor_and_up_sync(account); }, [] { MonitorDirectoryStop(); }, stop);
}

// The account's folder as the daemon needs it, before any login: 0, or the
// exit code after the line on standard error that says what it is.
int check_sync_dir_usable(const std::string& dir) {
  int err = 0;
  const zv::folder_problem problem = zv::check_folder(dir, &err);
  int code = 0;
  std::string what;
  switch (problem) {
    case zv::FOLDER_OK:
      // The watch takes only a whole path.
      if (!dir.empty() && dir[0] == '/') return 0;
      code = FENDO_EXIT_FOLDER_UNWATCHABLE;
      what = "cannot be watched for changes (not an absolute path)";
      break;
    case zv::FOLDER_MISSING:
      // Never made here: it may be a volume that is not mounted, and the
      // whole drive would land beneath its mount point.
      code = 2;
      what = "does not exist";
      break;
    case zv::FOLDER_NOT_FOLDER:
      code = FENDO_EXIT_NOT_A_FOLDER;
      what = "is not a folder";
      break;
    case zv::FOLDER_UNREADABLE:
      code = FENDO_EXIT_FOLDER_UNREADABLE;
      what = std::string("cannot be read (") + strerror(err) + ")";
      break;
    case zv::FOLDER_UNWATCHABLE:
      code = FENDO_EXIT_FOLDER_UNWATCHABLE;
      what = std::string("cannot be watched for changes (") + strerror(err) +
             (err == ENOSPC ? ": the user's inotify watch limit is reached)" : ")");
      break;
  }
  const std::string text = "Fendo: the synchronised folder " + dir + " " + what;
  LOG_ERROR_IN("main_main", "%s", text.c_str());
  print_end_line(text);
  return code;
}

}  // namespace

bool server_text_ok(const std::string& server) {
  const size_t colon = server.find(':');
  const std::string host = server.substr(0, colon);
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80)) return false;
  if (colon == std::string::npos) return true;
  const std::string port = server.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (unsigned char c : port)
    if (!std::isdigit(c)) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

void abort_exit(int code) {
  LOG_ERROR("EXIT:%i", code);
  fflush(stdout);
  exit(code);
}

void hide_password_argument(int argc, char** argv) {
  if (argc < 4 || !argv || !argv[3]) return;
  for (char* c = argv[3]; *c; ++c) *c = '*';
}

int fendo_main(int argc, char** argv) {
  // The console's UTF-8 output page of the Windows build: a Linux terminal
  // takes the UTF-8 bytes as they are.
  try {
    return run_mode(argc, argv);
  } catch (const std::exception& e) {
    printf("<MAIN_ERROR %s>\n", e.what());
    fflush(stdout);
    fprintf(stderr, "<MAIN_ERROR %s>\n", e.what());
    fflush(stderr);
  } catch (...) {
    printf("<MAIN_ERROR>\n");
    fflush(stdout);
    fprintf(stderr, "<MAIN_ERROR>\n");
    fflush(stderr);
  }
  return FENDO_EXIT_EXCEPTION;
}

int check_sync_dir_link(const std::string& dir) {
  int kind = 0;
  int err = 0;
  const std::string target = utf8_readlink(dir.c_str(), &kind, &err);
  if (kind != LINK_KIND_JUNCTION && kind != LINK_KIND_SYMLINK) return 0;
  LOG_TRACE_IN("main_main", "%s: %i, 0x%x %s -> %s", dir.c_str(), err, kind,
               kind == LINK_KIND_JUNCTION ? "mount point" : "symlink", target.c_str());
  if (target.empty()) {
    LOG_TRACE_IN("main_main", "Sync dir must not be a symlink / reparse point");
    return 22;
  }
  if (target.find("Volume{") != std::string::npos) {
    LOG_TRACE_IN("main_main", "Sync dir must not be a virtual volume");
    return 22;
  }
  // A relative target is relative to the folder that holds the link.
  std::string resolved = target;
  if (target[0] != '/') {
    const std::string parent = path_dirname(dir.c_str());
    if (!parent.empty()) resolved = parent + "/" + target;
  }
  if (!utf8_IsDirectory(resolved.c_str())) {
    LOG_TRACE_IN("main_main", "Sync dir link target doesn't exists (%s)", target.c_str());
    return 2;
  }
  return 0;
}

int backup_unavailable_sync_dir(Account& account) {
  const std::string& dir = account.sync_dir;
  LOG_ERROR_IN("main_main", "Device not configured! (%s)", dir.c_str());
  // The reset is asked for before anything moves: a folder made again
  // empty under the old records would read as the user's deletes.
  const std::string old_reset = get_account_setting(account.server, account.login, "reset");
  if (int rc = set_account_setting(account.server, account.login, "reset", "true")) {
    LOG_ERROR_IN("main_main", "Backup failed, err=%i", rc);
    return 22;
  }
  const std::string aside = dir + " " + file_time_str(now_ms());
  if (utf8_rename(dir.c_str(), aside.c_str()) != 0) {
    LOG_ERROR_IN("main_main", "Backup failed, err=%i", get_rename_errno());
    set_account_setting(account.server, account.login, "reset", old_reset);
    return 22;
  }
  const int err = create_parent_dirs_err((dir + "/.created").c_str());
  if (err != 0) {
    LOG_ERROR_IN("main_main", "Create sync dir failed, err=%i", err);
    return 22;
  }
  return 0;
}

int check_sync_dir_device(Account& account) {
  file_stat64 st;
  const std::string marker = account.sync_dir + "/.pause";
  if (utf8_stat(marker.c_str(), &st) == 0 || errno != ENXIO) return 0;
  return backup_unavailable_sync_dir(account);
}

void check_sync_dir_streams(const std::string& dir) {
  // The metadata streams are user extended attributes here: probed on the
  // folder itself.
  if (zv::xattr_supported(dir))
    LOG_TRACE_IN("main_main", "XATTR using NTFS ADS.");
  else
    LOG_TRACE_IN("main_main", "NTFS ADS not supported!");
}

int main_main(int argc, char** argv) {
  // Stop signals are taken by the main thread once the daemon waits: blocked
  // from the start, before any thread exists, so that every thread inherits
  // the mask and a stop during the start-up is not lost.
  zv::block_stop_signals();
  print_banner();
  wsa_init();
  setenv("UV_THREADPOOL_SIZE", "14", 1);
  if (argc < 2) {
    // Only the usage: no shell is started with the program's path.
    print_usage(argc > 0 ? argv[0] : nullptr);
    return FENDO_EXIT_USAGE;
  }
  if (argc < 4) {
    print_usage(argv[0]);
    abort_exit(FENDO_EXIT_USAGE);
  }
  std::unique_ptr<Account> account = account_from_args(argc, argv);
  if (!account) {
    print_usage(argv[0]);
    abort_exit(FENDO_EXIT_USAGE);
  }
  // The daemon owns the account's state: a second one ends before it
  // writes anything of the account.
  if (argc >= 5 && std::strcmp(argv[4], "syncd") == 0) {
    if (int rc = hold_account(*account)) return rc;
  }
  LOG_TRACE("CFG DIR = %s, %i", get_config_dir().c_str(), argc);
  if (argc >= 6 && argv[5]) {
    set_fallback_sync_dir(std::string(argv[5]));
    LOG_TRACE("SD = %s", argv[5]);
  }
  if (load(*account) == 2) abort_exit(2);
  if (argc == 4) {
    LOG_ERROR("Command?");
    abort_exit(FENDO_EXIT_USAGE);
  }
  if (std::strcmp(argv[4], "syncd") != 0) {
    LOG_ERROR("Unknown command: %s", argv[4]);
    return 2;
  }
  if (ends_with_ci(account->server.c_str(), HTTP_CENTRAL_ACCOUNT_HOST)) {
    LOG_ERROR("Zvr.NET (%s), exit", account->server.c_str());
    return 13;
  }
  if (int rc = check_sync_dir_link(account->sync_dir)) return rc;
  if (int rc = check_sync_dir_device(*account)) return rc;
  if (int rc = check_sync_dir_usable(account->sync_dir)) return rc;
  check_sync_dir_streams(account->sync_dir);
  delete_old_logs(get_config_dir());
  // The daemon's log moves to a new file once it has passed its size, as
  // lines are written: no task has to be idle for it.
  log_rotate_by_size(LOG_ROTATE_LIMIT, [a = account.get()] { return log_rotate(*a); });
  struct rotation_off {
    ~rotation_off() { log_rotate_by_size(0, nullptr); }  // before the account goes
  } rotation_guard;
  Notify(account->server, "disk", get_message(306));

  int err = 0;
  db_env* env = db_prepare(*account, &err);
  if (env == nullptr) {
    if (err == 0) err = 5;
    LOG_ERROR("Prepare DB failed, err=%i. EXIT.", err);
    return err;
  }

  // A login refused for good ends the daemon (its tasks log in).
  end_daemon_on_login_refusal(*account);
  struct refusal_hook_off {
    ~refusal_hook_off() { set_login_refusal_hook(nullptr); }
  } refusal_guard;
  daemon_stop stop = start_daemon_tasks(*account);
  int result = 0;
  if (stop == DAEMON_RUNNING) {
    const int mon = watch_until_stop(*account, &stop);
    if (stop == DAEMON_RUNNING) {
      // The watch ended by itself (its queue overflowed, the folder went):
      // changes may have been missed, so the daemon ends and says so; the
      // next start's full scan finds what was missed.
      LOG_ERROR("The directory watch ended (mon=%i): stopping, exit code %i", mon, FENDO_EXIT_WATCH_ENDED);
      result = FENDO_EXIT_WATCH_ENDED;
      stop = DAEMON_STOP_SIGNAL;
    }
  }
  if (stop == DAEMON_STOP_SIGNAL || stop == DAEMON_STOP_END) Shutdown(*account, env);
  std::string end_text;
  if (stop == DAEMON_STOP_END) {
    result = daemon_end_code();
    end_text = daemon_end_text();
  }
  // A stop asked for through the RPC endpoint's reset leaves the endpoint
  // serving: it is told to stop now, so that the teardown can wait for it.
  if (ipc_server_running()) send_event_self(account->server, account->login, FENDO_RPC, "stop", "");
  srv_event_db::down_sync(*account);

  // Teardown: nothing a task may still use is freed before every task has
  // ended.
  zv::pause_ms(TEARDOWN_PAUSE_MS);
  if (size_t left = join_tasks(task_stop_bound_ms())) {
    LOG_ERROR("%zu task(s) did not stop: ending without freeing their state", left);
    LOG_TRACE("EXIT");
    log_flush();
    print_end_line(end_text);
    fflush(stderr);
    _exit(result);
  }
  PullTaskFree();
  SyncTaskFree();
  IpcTaskFree();
  for (uint32_t slot : {HTTP_SLOT_PULL, HTTP_SLOT_SYNC, HTTP_SLOT_EDIT}) curl_cached_cleanup(slot);
  account.reset();
  CloseGverdb();
  CloseGidb();
  db_env_close();
  LOG_TRACE("EXIT");
  fflush(stdout);
  print_end_line(end_text);
  return result;
}

int dbc_main(int argc, const char* const* argv) {
  print_banner();
  std::unique_ptr<Account> account = account_from_args(argc, argv);
  if (!account) {
    print_usage(argc > 0 ? argv[0] : nullptr);
    abort_exit(FENDO_EXIT_USAGE);
  }
  if (load(*account) == 2) abort_exit(2);
  const int count = db_check(db_path(*account));
  if (count != 0)
    LOG_TRACE("DB errors cnt=%i", count);
  else
    LOG_TRACE("DB OK");
  if (count == 0) return 0;
  return count < 0 ? 1 : std::min(count, 255);
}

int msync_main(int argc, const char* const* argv) {
  if (argc < 6 || !argv[5]) return 0;
  std::unique_ptr<Account> account = account_from_args(argc, argv);
  if (!account) return 0;
  db_env* db = db_open(db_path(*account), account.get(), "msync_main");
  LOG_TRACE("%s", argv[5]);
  mark_db_item_as_synced(db, argv[5], MARK_AFTER_UPLOAD, nullptr);
  db_env_close();
  return 0;
}

int test_conflict_main(int argc, const char* const* argv) {
  if (argc < 6 || !argv[5]) return 0;
  std::unique_ptr<Account> account = account_from_args(argc, argv);
  if (!account) return 0;
  load(*account);
  db_env* db = db_open(db_path(*account), account.get(), "test_conflict_main");
  const std::string arg = argv[5];
  if (arg[0] == '/') {
    LOG_TRACE("NAME=%s", arg.c_str());
    restore_local_side(*account, db, arg);
  } else {
    LOG_TRACE("ID=%s", arg.c_str());
    for_each_name_of_id(db, arg.c_str(),
                        [&account](db_env* d, int, uint64_t, std::string_view id, std::string_view path) {
                          return test_conflict_iterator(*account, d, id, path);
                        });
  }
  db_env_close();
  return 0;
}
