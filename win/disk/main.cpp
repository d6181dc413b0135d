/*
 * Carries the daemon from its banner and account lock through its running tasks to its stop. Each
 * task thread runs inside run_task_body, while the main thread waits in wait_for_stop, directly or
 * through run_until_stop, which turns a signal, the shutting-down flag or a requested end code
 * into one daemon_stop value. Shutdown then tells the tasks to stop, waits for them within bounds
 * and closes the database only when none is left. The end code and its text are the state shared
 * between threads here, kept under one mutex.
 */
#include "main.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "cmd_mode.h"
#include "crash_guard.h"
#include "credentials.h"
#include "edit.h"
#include "http.h"
#include "ipc.h"
#include "log_line.h"
#include "main_entry.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/instance_lock.h"
#include "platform/stop_signal.h"
#include "process.h"
#include "pull.h"
#include "sdb.h"
#include "sync.h"
#include "vfs_copies.h"
#include "ws.h"

namespace {

constexpr size_t STOP_REPLY_SIZE = 100000;
// Steps of the wait for the stop: the shutting-down flag is looked at
// between them.
// The stop flag wakes the wait (request_stop); this only bounds it.
constexpr uint64_t STOP_POLL_MS = 3600000;
// Steps of run_until_stop's wait, between which it looks whether the body
// ended by itself.
constexpr uint64_t STOP_POLL_STEP_MS = 1000;
// The account's lock file (account folder).
constexpr const char* ACCOUNT_LOCK_SUFFIX = "/.fendo_lock";

// Guards the code and its text as a pair. The first request is never replaced, so a caller that
// sees a code other than 0 and then asks for the text in a second call gets the text that belongs
// to it.
std::mutex g_end_mutex;
int g_end_code = 0;  // request_daemon_end's, under g_end_mutex
std::string g_end_text;

// UINT64_MAX means no limit and passes through unscaled. Other results are at least 1: with a
// scale of 0.01, 20000 becomes 200, while 50 gives 0.5 and is raised to 1.
uint64_t scaled_ms(uint64_t ms) {
  if (ms == UINT64_MAX) return ms;
  const double v = static_cast<double>(ms) * zv::wait_scale();
  return v < 1.0 ? 1 : static_cast<uint64_t>(v);
}

// Asks the local web server of this process to stop through its route,
// with the stop secret it published.
void stop_web_server(Account& account) {
  const int port = get_endpoint_port(account.server, account.login, WS_PORT_SETTING);
  if (port < 101) {
    LOG_TRACE_IN("Shutdown", "Http port is unknown");
    return;
  }
  // The port and pid are settings of the account, not of this process, so they may name a server
  // that another process runs; that one is left alone.
  if (get_endpoint_pid(account.server, account.login, WS_PORT_SETTING) != static_cast<int>(getpid())) {
    LOG_TRACE_IN("Shutdown", "Http pid is from another process");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/zvd6/stop/";
  const std::string secret = std::string(WS_STOP_SECRET_HEADER) + ": " +
                             get_account_setting(account.server, account.login, WS_SECRET_SETTING);
  std::string reply;
  size_t len = 0;
  int rc;
  try {
    // http_get_ex can throw an int. It is caught here and treated as result -1, so the rest of
    // Shutdown still runs.
    rc = http_get_ex(0, url.c_str(), &account, nullptr, 0, secret.c_str(), nullptr, http_default_error_handler,
                     nullptr, nullptr, 0, 0, &reply, STOP_REPLY_SIZE, &len, nullptr);
  } catch (int e) {
    LOG_ERROR_IN("Shutdown", "http exception: %i", e);
    rc = -1;
  }
  if (rc == 0 || rc == HTTP_RESULT_NOT_MODIFIED)
    LOG_TRACE_IN("Shutdown", "OK, size=%llu (%.*s...)", static_cast<unsigned long long>(len),
                 static_cast<int>(std::min<size_t>(50, reply.size())), reply.c_str());
  else
    LOG_ERROR_IN("Shutdown", "http_get result code %i", rc);
}

}  // namespace

void print_banner() {
  const char* lang = std::getenv("PREFFERED_LANG");
  const std::string pause = RG_GetRawString("sync_pause");
  printf("Fendo [%s %s] %s%llu (%s) 0x%04x ru.zelvan.zelvoradesktop %s\n", FENDO_BUILD_DATE, FENDO_VERSION, "Win",
         64ULL, lang ? lang : "XX", FENDO_WINVER, pause.empty() ? "(null)" : pause.c_str());
  printf("%s\n", get_user_agent().c_str());
  fflush(stdout);
  printf("XATTR ON\n");
  fflush(stdout);
  printf("%s\n\n", get_os_version().c_str());
  fflush(stdout);
}

int log_rotate(Account& account) {
  // Lines still in the buffer are not in the file yet; without the flush the size read below would
  // be too small.
  fflush(stdout);
  uint64_t mtime = 0;
  int64_t size = 0;
  get_mtime_size_fd(fileno(stdout), &mtime, &size);
  LOG_TRACE("Log size: %llu", static_cast<unsigned long long>(size));
  if (size <= static_cast<int64_t>(LOG_ROTATE_LIMIT)) return 0;
  LOG_TRACE("Rotating log...");
  // A new file, never an existing one truncated (open_run_log); when none
  // can be made, standard output stays on the old file.
  if (int err = open_run_log(account, "sync")) return err;
  print_banner();
  LOG_TRACE("Log rotated.");
  return 0;
}

// With a wait scale of 0.01 the bound would be 200 ms and is raised to 1000; with a scale of 1 it
// is 20000.
uint64_t task_stop_bound_ms() { return std::max<uint64_t>(1000, scaled_ms(TASK_STOP_BOUND_MS)); }

int Shutdown(Account& account, db_env* handle) {
  (void)handle;  // the one files database of the process is closed below
  set_shutting_down(1);
  // The up-sync is told too, so that it ends now and not at its next
  // receive time-out.
  for (const char* endpoint :
       {FENDO_SYNC_IPC, FENDO_SYNC_IPC, FENDO_PULL_IPC, FENDO_EDIT_IPC, FENDO_SYNC_UP_IPC, FENDO_RPC}) {
    // The result is only logged: an endpoint that cannot be reached does not hold up the stop of
    // the others.
    const int rc = send_event_self(account.server, account.login, endpoint, "stop", "");
    LOG_TRACE("%s:%i", endpoint, rc);
  }
  if (account.mode == 1) vfs_drive_unmount(account.mount_point);
  zv::pause_ms(SHUTDOWN_PAUSE_MS);
  set_sync_paused(1);
  stop_web_server(account);
  // Whatever the route answered, this process's own server ends with it.
  ws_signal_stop();
  if (pull_task_running()) {
    LOG_TRACE("Waiting for PullTask to stop");
    // This wait and join_tasks below each have their own bound, so at a wait scale of 1 the two
    // together can take up to about 40 s.
    const uint64_t deadline = zv::mono_ms() + task_stop_bound_ms();
    while (pull_task_running() && zv::mono_ms() < deadline) zv::pause_ms(PULL_STOP_POLL_MS);
  }
  // The tasks were told to stop; the database they use is closed only once
  // they have ended.
  if (join_tasks(task_stop_bound_ms()) == 0)
    db_env_close();
  else
    LOG_ERROR("Tasks still running: the files database stays open for them");
  LOG_TRACE("EXIT");
  fflush(stdout);
  return 0;
}

daemon_stop wait_for_stop(uint64_t ms) {
  const uint64_t total = scaled_ms(ms);
  // No limit stays UINT64_MAX; adding the current time to it would wrap round to a deadline
  // already past.
  const uint64_t deadline = total == UINT64_MAX ? UINT64_MAX : zv::mono_ms() + total;
  for (;;) {
    // The end code is looked at before the flag, so when both are set the caller gets
    // DAEMON_STOP_END and takes over the requested exit code. Both come before the deadline check,
    // so a stop that arrives as the time runs out is still reported.
    if (daemon_end_code() != 0) return DAEMON_STOP_END;
    if (is_shutting_down()) return DAEMON_STOP_FLAG;
    const uint64_t now = zv::mono_ms();
    if (now >= deadline) return DAEMON_RUNNING;
    // The subtraction cannot wrap, because now is below the deadline here.
    const int sig = zv::wait_stop_signal(std::min(STOP_POLL_MS, deadline - now));
    if (sig != 0) {
      LOG_TRACE("Signal %i: stopping", sig);
      zv::unblock_stop_signals();
      return DAEMON_STOP_SIGNAL;
    }
  }
}

// end_body is called in every case, also after body has returned by itself, so it must bear being
// called when there is nothing left to end.
int run_until_stop(const std::function<int()>& body, const std::function<void()>& end_body, daemon_stop* stop) {
  std::atomic<int> why{DAEMON_RUNNING};
  std::atomic<bool> over{false};
  std::thread stopper([&] {
    daemon_stop s = DAEMON_RUNNING;
    while (s == DAEMON_RUNNING && !over.load()) s = wait_for_stop(STOP_POLL_STEP_MS);
    why.store(s);
    end_body();
  });
  const int rc = body();
  over.store(true);
  // The stopper sees the flag only after its current step, so the join can last up to one
  // STOP_POLL_STEP_MS. A stop that arrives in that step is still reported, although body returned
  // first.
  stopper.join();
  *stop = static_cast<daemon_stop>(why.load());
  // wait_for_stop let a second signal end the process on the stopper's
  // thread, which is gone: this thread takes that over.
  if (*stop == DAEMON_STOP_SIGNAL) zv::unblock_stop_signals();
  return rc;
}

void request_daemon_end(int code, const std::string& text) {
  {
    std::lock_guard lk(g_end_mutex);
    // Code 0 stands for no request and is ignored, as is every request after the first, which is
    // not logged either.
    if (g_end_code != 0 || code == 0) return;
    g_end_text = text;
    g_end_code = code;
  }
  LOG_ERROR("%s", text.c_str());
  // Wakes the waiting thread, which could otherwise sleep out its step of up to an hour before it
  // looks at the code.
  zv::wake_stop_wait();
}

int daemon_end_code() {
  std::lock_guard lk(g_end_mutex);
  return g_end_code;
}

std::string daemon_end_text() {
  std::lock_guard lk(g_end_mutex);
  return g_end_text;
}

void end_daemon_on_login_refusal(const Account& account) {
  // The hook holds copies of both texts, so it does not depend on the Account staying alive.
  const std::string server = account.server;
  const std::string login = account.login;
  set_login_refusal_hook([server, login](login_refusal kind, const std::string& detail) {
    if (kind == LOGIN_WRONG_PASSWORD)
      request_daemon_end(FENDO_EXIT_LOGIN_REFUSED, "Fendo: the portal " + server + " refused the password of " +
                                                       login + " (log in again in the desktop application)");
    else
      request_daemon_end(FENDO_EXIT_NOT_PORTAL, "Fendo: " + server + " is not the portal: " + detail);
  });
}

void print_end_line(const std::string& text) {
  if (text.empty()) return;
  log_flush();
  fflush(stdout);
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
}

int hold_account(const Account& account) {
  const std::string path = account_path(account.server, account.login, ACCOUNT_LOCK_SUFFIX);
  int holder = 0;
  const int err = zv::hold_instance_lock(path, &holder);
  if (err == 0) return 0;
  std::string text;
  int code = err;
  // EWOULDBLOCK means that another process holds the lock. Its pid is named only when it is known:
  // a holder of 0 leaves out the "(pid N)" part.
  if (err == EWOULDBLOCK) {
    code = FENDO_EXIT_ACCOUNT_BUSY;
    text = "Fendo: another Fendo" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
           " runs for " + account.login + "@" + account.host + "; this one ends";
  } else {
    text = "Fendo: the lock file " + path + " cannot be used (" + strerror(err) + ")";
  }
  LOG_ERROR("%s", text.c_str());
  print_end_line(text);
  return code;
}

void start_daemon_task(task_record& record, void* context, task_run_fn run, task_stop_fn stop) {
  // Set before the thread starts, since the runner reads the context as soon as it runs.
  record.context = context;
  try {
    start_task(&record, std::move(run), std::move(stop));
  } catch (const std::system_error& e) {
    LOG_ERROR("%s", e.what());
  }
}

void run_task_body(task_record* record, const char* name, const std::function<int(Account&)>& body, bool log_exit) {
  // The guard lives on this thread's stack and stays in place for as long as body runs.
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  try {
    auto* account = record ? static_cast<Account*>(record->context) : nullptr;
    if (account) {
      const int rc = body(*account);
      if (log_exit) log_line(LOG_LEVEL_TRACE, __FILE__, __LINE__, name, "%s: exit code %i", name, rc);
    } else {
      log_line(LOG_LEVEL_ERROR, __FILE__, __LINE__, name, "%s: account unknown!", name);
    }
  } catch (...) {
    log_line(LOG_LEVEL_ERROR, __FILE__, __LINE__, name, "%s: exception!", name);
  }
  fflush(stdout);
}

void PullTaskRunner(task_record* record) {
  run_task_body(record, "PullTask", [](Account& account) { return PullTask(&account); });
}

// main_main calls PullTaskFree again in its teardown, so the free must bear a second call;
// SyncTaskStop and SyncTaskFree are paired in the same way.
void PullTaskStop(void*, int32_t status) {
  LOG_TRACE("PULL task %s\n\n", task_stop_word(status));
  PullTaskFree();
}

void SyncTaskRunner(task_record* record) {
  run_task_body(record, "SyncTask", [](Account& account) { return SyncTask(&account); });
}

void SyncTaskStop(void*, int32_t status) {
  LOG_TRACE("SYNC task %s\n", task_stop_word(status));
  SyncTaskFree();
}

// Two end lines are logged: the one under EditTaskImp carries edit_loop's result, and the one from
// run_task_body then shows 0, whatever that result was.
void EditTask(task_record* record) {
  run_task_body(record, "EditTask", [](Account& account) {
    const int rc = edit_loop(account);
    log_line(LOG_LEVEL_TRACE, __FILE__, __LINE__, "EditTaskImp", "EditTask: exit code %i", rc);
    return 0;
  });
}

void EditTaskStop(void*, int32_t status) { LOG_TRACE("EDIT task %s\n\n", task_stop_word(status)); }

const char* task_stop_word(int32_t status) { return status == TASK_CANCELED ? "CANCELED" : "STOPPED"; }
