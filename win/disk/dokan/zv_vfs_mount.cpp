// The `mount` command from its entry to the end of the process: the drive's
// start-up, the drive task that mounts through the library, the outcome
// notices, the unmount, the console control handler (the stop signals) and
// the keep-local loop on the main thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "crash_guard.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win_links.h"
#include "fs_event2_db.h"
#include "history.h"
#include "http.h"
#include "log_line.h"
#include "main.h"
#include "main_entry.h"
#include "main_rpc.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "platform/stop_signal.h"
#include "process.h"
#include "pull.h"
#include "sdb.h"
#include "subscr.h"
#include "vfs_sync.h"
#include "ws.h"
#include "zv_vfs.h"

dokan_imports g_dokan;

namespace {

std::atomic<Account*> g_account{nullptr};
std::atomic<db_env*> g_db{nullptr};
std::mutex g_point_mutex;
std::u16string g_point;  // the mount-point buffer
std::atomic<int> g_mount_result{DOKAN_SUCCESS};
// A stop signal came: the drive task mounts nothing after it.
std::atomic<bool> g_stop_asked{false};
std::atomic<uint64_t> g_stop_asked_at{0};

template <class Fn>
void InitImport(void* library, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(zv::library_symbol(library, name));
  LOG_TRACE("%s=%p", name, reinterpret_cast<void*>(slot));
}

std::u16string wide(const std::string& text) { return utf8_to_wide(text).value_or(std::u16string()); }

void notify_outcome(const nlohmann::ordered_json& notice) {
  const Account* account = vfs_account();
  if (account) Notify(account->server, "disk_message", notice.dump());
}

void fill_operations(DOKAN_OPERATIONS& ops) {
  ops.ZwCreateFile = ZvCreateFile;
  ops.Cleanup = MirrorCleanup;
  ops.CloseFile = MirrorCloseFile;
  ops.ReadFile = MirrorReadFile;
  ops.WriteFile = MirrorWriteFile;
  ops.FlushFileBuffers = MirrorFlushFileBuffers;
  ops.GetFileInformation = MirrorGetFileInformation;
  ops.DeleteFile = MirrorDeleteFile;
  ops.DeleteDirectory = MirrorDeleteDirectory;
  ops.SetFileAttributes = MirrorSetFileAttributes;
  ops.SetFileTime = MirrorSetFileTime;
  ops.SetEndOfFile = MirrorSetEndOfFile;
  ops.SetAllocationSize = MirrorSetAllocationSize;
  ops.GetVolumeInformation = FendoGetVolumeInformation;
  ops.GetDiskFreeSpace = FendoGetDiskFreeSpace;
  ops.FindFiles = FendoFindFiles2;
  ops.FindFilesWithPattern = nullptr;  // the library filters the names itself
  ops.MoveFile = MirrorMoveFile;
  // Locks stay with the kernel's own (the library takes no lock requests);
  // security and streams have no FUSE request.
  ops.Mounted = MirrorMounted;
  ops.Unmounted = MirrorUnmounted;
}

// The exit code of the `mount` command for the drive task's result.
int mount_exit_code(int result) {
  if (result == DOKAN_SUCCESS) return 0;
  return result < 0 && result >= DOKAN_VERSION_ERROR ? -result : 1;
}

// A stop signal on the main thread (or an end the daemon asked for, as
// SIGTERM): the console control handler unmounts the drive, whose task then
// runs the orderly stop. Without a handler (the drive task has not got that
// far, or is done) the stop runs here.
void on_stop_signal(int sig, Account& account) {
  if (daemon_end_code() == 0) LOG_TRACE("Signal %i: stopping", sig);
  g_stop_asked_at = zv::mono_ms();
  g_stop_asked = true;
  zv::unblock_stop_signals();  // a second one ends the process at once
  if (!zv::dispatch_console_signal(sig)) Shutdown(account, vfs_db());
}

// Waits ms on the main thread and takes the stop signals; false once the
// process stops.
bool vfs_wait_main(uint64_t ms, Account& account) {
  const uint64_t end = zv::mono_ms() + zv::scaled_ms(ms);
  for (;;) {
    if (is_shutting_down()) return false;
    const uint64_t now = zv::mono_ms();
    // A drive that was being mounted just as the signal came does not stop
    // through its handler: once the bound has passed, the stop runs here.
    if (g_stop_asked && now - g_stop_asked_at.load() > task_stop_bound_ms()) {
      LOG_ERROR("The drive did not stop: stopping here");
      Shutdown(account, vfs_db());
      return false;
    }
    if (daemon_end_code() != 0 && !g_stop_asked) {
      on_stop_signal(SIGTERM, account);
      continue;
    }
    if (now >= end) return true;
    const int sig = zv::wait_stop_signal(std::min<uint64_t>(100, end - now));
    if (sig != 0 && !g_stop_asked) on_stop_signal(sig, account);
  }
}

// The end of the command: only once every task has ended is their state
// freed.
int vfs_teardown(std::unique_ptr<Account> account) {
  set_login_refusal_hook(nullptr);
  const int end_code = daemon_end_code();
  const std::string end_text = end_code != 0 ? daemon_end_text() : std::string();
  const int code = end_code != 0 ? end_code : mount_exit_code(g_mount_result.load());
  if (size_t left = join_tasks(task_stop_bound_ms())) {
    LOG_ERROR("%zu task(s) did not stop: ending without freeing their state", left);
    LOG_TRACE("EXIT: %i", code);
    fflush(stdout);
    print_end_line(end_text);
    fflush(stderr);
    _exit(code);
  }
  vfs_clear_hooks();
  PullTaskFree();
  IpcTaskFree();
  for (uint32_t slot : {HTTP_SLOT_PULL, HTTP_SLOT_SYNC, HTTP_SLOT_EDIT}) curl_cached_cleanup(slot);
  vfs_publish(nullptr, nullptr);
  account.reset();
  CloseGverdb();
  CloseGidb();
  db_env_close();
  LOG_TRACE("EXIT: %i", code);
  fflush(stdout);
  print_end_line(end_text);
  return code;
}

}  // namespace

// --- process-wide state ---------------------------------------------------------

Account* vfs_account() { return g_account.load(); }
db_env* vfs_db() { return g_db.load(); }

void vfs_publish(Account* account, db_env* db) {
  g_account = account;
  g_db = db;
}

std::u16string vfs_mount_point_buffer() {
  std::lock_guard<std::mutex> lk(g_point_mutex);
  return g_point;
}

void vfs_set_mount_point_buffer(const std::u16string& mount_point) {
  std::lock_guard<std::mutex> lk(g_point_mutex);
  g_point = mount_point;
}

int vfs_mount_result() { return g_mount_result.load(); }

void vfs_notify_update(const std::string& server_path) {
  if (!g_dokan.NotifyUpdate) return;
  const std::u16string path = wide(vfs_mount_path(server_path));
  if (!path.empty()) g_dokan.NotifyUpdate(path.c_str());
}

NTSTATUS vfs_status(int win32) {
  return g_dokan.NtStatusFromWin32 ? g_dokan.NtStatusFromWin32(static_cast<DWORD>(win32)) : STATUS_UNSUCCESSFUL;
}

std::string vfs_default_mount_point() { return zv::home_dir() + "/" + VFS_DEFAULT_MOUNT_FOLDER; }

// --- start-up -----------------------------------------------------------------------

int mount_main(int argc, const char* const* argv) {
  // The crash guard reports a fatal signal and ends the process; nothing is
  // thrown out of a signal handler.
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  try {
    return vfs_main1(argc, argv);
  } catch (const char* text) {
    printf("Exception: %s\n", text);
  } catch (const std::exception& e) {
    printf("Exception: %s\n", e.what());
  }
  fflush(stdout);
  if (const Account* account = vfs_account()) vfs_unmount(account->mount_point);
  return FENDO_EXIT_EXCEPTION;
}

int InitDokanImports() {
  void* library = zv::load_library("dokan1.dll");
  if (!library) {
    LOG_ERROR("Can't load dokan1.dll");
    LOG_ERROR("%s", zv::library_error().c_str());
    return 2;
  }
  InitImport(library, g_dokan.Main, "DokanMain");
  InitImport(library, g_dokan.Unmount, "DokanUnmount");
  InitImport(library, g_dokan.RemoveMountPoint, "DokanRemoveMountPoint");
  InitImport(library, g_dokan.RemoveMountPointEx, "DokanRemoveMountPointEx");
  InitImport(library, g_dokan.IsNameInExpression, "DokanIsNameInExpression");
  InitImport(library, g_dokan.Version, "DokanVersion");
  InitImport(library, g_dokan.DriverVersion, "DokanDriverVersion");
  InitImport(library, g_dokan.ResetTimeout, "DokanResetTimeout");
  InitImport(library, g_dokan.OpenRequestorToken, "DokanOpenRequestorToken");
  InitImport(library, g_dokan.GetMountPointList, "DokanGetMountPointList");
  InitImport(library, g_dokan.MapKernelToUserCreateFileFlags, "DokanMapKernelToUserCreateFileFlags");
  InitImport(library, g_dokan.NtStatusFromWin32, "DokanNtStatusFromWin32");
  InitImport(library, g_dokan.NotifyUpdate, "DokanNotifyUpdate");
  if (g_dokan.Version) LOG_TRACE("Dokan version: %i", static_cast<int>(g_dokan.Version()));
  return 0;
}

int vfs_main1(int argc, const char* const* argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the main thread takes the stop signals.
  zv::block_stop_signals();
  print_banner();
  wsa_init();
  setenv("UV_THREADPOOL_SIZE", "14", 1);
  std::unique_ptr<Account> account = argc >= 4 ? account_from_args(argc, argv) : nullptr;
  if (!account) {
    fprintf(stderr, "Usage: %s server login password mount drive_letter\n",
            path_basename(argc > 0 && argv[0] ? argv[0] : "").c_str());
    fflush(stderr);
    abort_exit(FENDO_EXIT_USAGE);
  }
  // Before the stale-mount removal below, which would take a running
  // drive's mount away.
  if (int rc = hold_account(*account)) return rc;
  account->mode = 1;

  std::string point;
  if (argc >= 6 && argv[5] && argv[5][0]) {
    point = argv[5];
  } else {
    point = vfs_default_mount_point();
    if (int err = zv::make_dirs(point, 0700)) LOG_ERROR("Can't create the mount point %s, err=%i", point.c_str(), err);
  }
  account->mount_point = point;

  std::string cache;
  if (int err = get_vfs_cache_dir(cache, account->host, account->login)) {
    LOG_ERROR("Unable to create the cache folder, err=%i", err);
    return err;
  }
  if (!utf8_to_wide(cache)) {
    LOG_ERROR("The cache folder is not UTF-8 text (%s)", cache.c_str());
    return EILSEQ;
  }
  account->cache_dir = cache;
  vfs_set_cache_dir(cache);

  if (int rc = InitDokanImports()) {
    LOG_ERROR("Unable to init Dokan, err=%i", rc);
    return rc;
  }
  // A mount left behind by a run that ended without unmounting.
  if (g_dokan.RemoveMountPoint) g_dokan.RemoveMountPoint(wide(point).c_str());
  if (load(*account) == 2) abort_exit(2);
  // What the drive knew of its copies when it last ran (also after a kill).
  vfs_copies_load(account->server, account->login);
  vfs_publish(account.get(), nullptr);
  delete_old_logs(get_config_dir());
  LOG_TRACE("OPEN DB res=%i", reopen_ev_db(*account));
  int err = 0;
  db_env* db = db_prepare(*account, &err);
  if (!db) {
    if (err == 0) err = 5;
    LOG_ERROR("Prepare DB failed, err=%i. EXIT.", err);
    return err;
  }
  vfs_publish(account.get(), db);

  // The records live as long as the process: a task may outlive the
  // teardown when it does not stop in time.
  static task_record ipc_task, ws_task, vfs_task, pull_task, edit_task, sync_task;
  static std::string mount_text;
  mount_text = point;
  vfs_publish_hooks();
  end_daemon_on_login_refusal(*account);
  start_daemon_task(ipc_task, account.get(), IpcServer, IpcServerStop);
  bool running = vfs_wait_main(VFS_TASK_START_PAUSE_MS, *account);
  if (running) {
    if (ws_is_running())
      LOG_TRACE("WS already started");
    else
      start_daemon_task(ws_task, account.get(), WsTask, WsTaskStop);
    running = vfs_wait_main(VFS_TASK_START_PAUSE_MS, *account);
  }
  if (running) {
    start_daemon_task(vfs_task, &mount_text, VfsTask, VfsTaskStop);
    running = vfs_wait_main(VFS_TASK_START_PAUSE_MS, *account);
  }
  if (running) {
    start_daemon_task(pull_task, account.get(), PullTaskRunner, PullTaskStop);
    running = vfs_wait_main(VFS_TASK_START_PAUSE_MS, *account);
  }
  if (running) {
    start_daemon_task(edit_task, account.get(), EditTask, EditTaskStop);
    running = vfs_wait_main(VFS_TASK_START_PAUSE_MS, *account);
  }
  if (running) {
    sync_task.context = account.get();
    VfsSyncTask(&sync_task);
  }
  return vfs_teardown(std::move(account));
}

// --- the drive task -----------------------------------------------------------------

void VfsTask(task_record* record) {
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  try {
    const std::string text = record && record->context ? *static_cast<std::string*>(record->context) : "";
    auto ops = std::make_unique<DOKAN_OPERATIONS>();
    auto options = std::make_unique<DOKAN_OPTIONS>();
    options->Version = DOKAN_VERSION;
    LOG_TRACE("Mounting '%s' as elastic drive...", text.c_str());
    const std::u16string point = wide(text);
    vfs_set_mount_point_buffer(point);
    options->MountPoint = point.c_str();
    if (!zv::set_console_ctrl_handler(vfs_ctrl_handler, true)) LOG_ERROR("Control Handler is not set.");
    options->Options = DOKAN_OPTION_ALT_STREAM;
    fill_operations(*ops);

    int result = DOKAN_SUCCESS;
    bool mounted = false;
    if (g_stop_asked || is_shutting_down()) {
      LOG_TRACE("Stopping: the drive is not mounted");
    } else if (!g_dokan.Main) {
      LOG_ERROR("DokanMain is missing");
      result = DOKAN_ERROR;
    } else {
      result = g_dokan.Main(options.get(), ops.get());
      mounted = true;
    }
    g_mount_result = result;
    static const char* const kMessages[] = {"Error",       "Bad Drive letter", "Failed to install driver",
                                            "Driver something wrong", "Mount error", "Mount point error",
                                            "Version error"};
    if (result == DOKAN_SUCCESS) {
      if (mounted) {
        LOG_TRACE("Success (exit)");
        MOK(text);
      }
    } else if (result < 0 && result >= DOKAN_VERSION_ERROR) {
      MERR(result, kMessages[-result - 1], text);
    } else {
      LOG_ERROR("Unknown error: %d", result);
    }
    ops.reset();
    options.reset();
    LOG_TRACE("Shutting down...");
    Account* account = vfs_account();
    // An unmount asked for by the orderly stop finds it running already.
    if (account && !is_shutting_down()) Shutdown(*account, vfs_db());
    LOG_TRACE("Shutting down returned");
    zv::pause_ms(VFS_TASK_END_PAUSE_MS);
  } catch (...) {
    LOG_ERROR("VfsTask: exception!");
  }
  fflush(stdout);
}

void VfsTaskStop(void*, int32_t status) { LOG_TRACE("VFS task %s", task_stop_word(status)); }

void VfsSyncTask(task_record* record) {
  Account* account = record ? static_cast<Account*>(record->context) : nullptr;
  if (!account) {
    LOG_ERROR("VfsSyncTask: account unknown!");
    return;
  }
  try {
    // Before each pause: closed files that did not reach the portal go
    // again (the first pass sends those an earlier run left), then the
    // keep-local subscriptions are brought up to the portal's versions.
    do {
      // Held portal operations get their chance also when no folder is
      // opened and no file closed (unsent copies below them wait for them).
      if (vfs_postponed_count() != 0) vfs_retry_postponed("/", -1);
      vfs_retry_pending_uploads(*account);
      vfs_keep_local_pass(*account);
      flush_owed_pull(*account);
    } while (vfs_wait_main(VFS_SYNC_PAUSE_MS, *account));
  } catch (...) {
    LOG_ERROR("VfsSyncTask: exception!");
  }
}

// --- unmount and outcome ------------------------------------------------------------

void vfs_unmount(const std::string& mount_point) {
  LOG_TRACE("Unmounting: %s", mount_point.c_str());
  if (g_dokan.RemoveMountPoint) g_dokan.RemoveMountPoint(wide(mount_point).c_str());
}

void MOK(const std::string& mount_point) {
  LOG_TRACE("Mount OK, %s", mount_point.c_str());
  const Account* account = vfs_account();
  nlohmann::ordered_json notice;
  notice["action"] = "unmount";
  notice["status"] = "success";
  notice["mount_point"] = forward_slashes(mount_point);
  notice["portal"] = forward_slashes(account ? account->server : "");
  notify_outcome(notice);
}

void MERR(int code, const char* message, const std::string& mount_point) {
  LOG_ERROR("err=%i, %s, %s", code, message, mount_point.c_str());
  const Account* account = vfs_account();
  nlohmann::ordered_json notice;
  notice["action"] = "mount";
  notice["status"] = "error";
  notice["code"] = code;
  notice["message"] = message;
  notice["mount_point"] = forward_slashes(mount_point);
  notice["portal"] = forward_slashes(account ? account->server : "");
  notify_outcome(notice);
}

int vfs_ctrl_handler(int event) {
  switch (event) {
    case zv::CTRL_C_EVENT:
    case zv::CTRL_BREAK_EVENT:
    case zv::CTRL_CLOSE_EVENT:
    case zv::CTRL_LOGOFF_EVENT:
    case zv::CTRL_SHUTDOWN_EVENT: {
      zv::set_console_ctrl_handler(vfs_ctrl_handler, false);
      const std::u16string point = vfs_mount_point_buffer();
      if (g_dokan.RemoveMountPoint) g_dokan.RemoveMountPoint(point.c_str());
      return TRUE;
    }
    default:
      return FALSE;
  }
}

NTSTATUS MirrorMounted(DOKAN_FILE_INFO*) { return STATUS_SUCCESS; }
NTSTATUS MirrorUnmounted(DOKAN_FILE_INFO*) { return STATUS_SUCCESS; }
