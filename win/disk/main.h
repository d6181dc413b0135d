// main: what the daemon's start-up, its stop and the command modes share:
// the start banner, the rotation of the daemon's log, the orderly stop
// (Shutdown), the wait for the daemon's stop, and the runners of the
// daemon's tasks.
//
// Threads: the daemon's tasks run on threads of start_task (auth.h); the
// main thread runs the start-up, waits, and tears down. Shutdown runs on
// the thread that asks for the stop (the main thread on a stop signal, a
// task on a stop command). Every wait for tasks to end is bounded, and
// state a task uses is freed only once every task has ended.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "auth.h"

struct Account;
struct db_env;
struct task_record;

// Build identity shown by the banner.
constexpr const char* FENDO_BUILD_DATE = "18-Aug-2026";
constexpr const char* FENDO_VERSION = "24.0.27.91";
constexpr unsigned FENDO_WINVER = 0x0a00;

// The daemon's log moves to a new file once it holds more than this.
constexpr uint64_t LOG_ROTATE_LIMIT = 10000000;

// Pauses and poll steps of the daemon (through the clock seam).
constexpr uint64_t TASK_START_PAUSE_MS = 1000;
constexpr uint64_t SHUTDOWN_PAUSE_MS = 500;
constexpr uint64_t TEARDOWN_PAUSE_MS = 1000;
constexpr uint64_t PULL_STOP_POLL_MS = 50;
// Bound of each wait for the tasks to end, before the wait scale.
constexpr uint64_t TASK_STOP_BOUND_MS = 20000;

// Writes the start banner to standard output.
void print_banner();

// Moves standard output to a new "fendo_sync_<login>@<host>_<secs>.log" in
// the config dir once the current file holds more than LOG_ROTATE_LIMIT
// bytes. 0 when nothing had to move or it moved; the errno of a new file
// that could not be made (standard output then stays on the old file).
int log_rotate(Account& account);

// The orderly stop: shutting-down flag, "stop" to the task endpoints of this
// process, paused flag, the local web server's stop route, a wait for the
// pull task; then the files database is closed once the other tasks have
// ended. Each wait is bounded (task_stop_bound_ms): a task that has not
// ended keeps the database open. Always 0.
int Shutdown(Account& account, db_env* handle);

// TASK_STOP_BOUND_MS shortened by the wait scale, never below 1 s (real
// milliseconds).
uint64_t task_stop_bound_ms();

// Why the daemon stops (wait_for_stop).
enum daemon_stop {
  DAEMON_RUNNING = 0,
  DAEMON_STOP_SIGNAL = 1,  // SIGINT or SIGTERM: the waiting thread runs Shutdown
  DAEMON_STOP_FLAG = 2,    // another thread set the shutting-down flag and stops the tasks
  DAEMON_STOP_END = 3,     // request_daemon_end: the waiting thread runs Shutdown
};
// Waits ms (through the wait scale; UINT64_MAX: no limit) for the stop.
// Stop signals must be blocked (zv::block_stop_signals); after the first
// one a second ends the process at once.
daemon_stop wait_for_stop(uint64_t ms);
// Runs body on this thread while a thread of its own waits for the stop
// (wait_for_stop) and then calls end_body, which must make body return.
// body's result; *stop tells why it ended (DAEMON_RUNNING: by itself).
int run_until_stop(const std::function<int()>& body, const std::function<void()>& end_body, daemon_stop* stop);

// The daemon cannot go on (the portal refused its login, the server is no
// portal): the first request stays, the daemon stops in order and ends
// with code, and text is the last line on its standard error. Any thread.
void request_daemon_end(int code, const std::string& text);
// The code asked for; 0 while none was. Its text.
int daemon_end_code();
std::string daemon_end_text();
// Ends the daemon when its logins are refused for good (set_login_refusal_hook).
void end_daemon_on_login_refusal(const Account& account);
// The last line of a run that ends on a refusal: a plain line on standard
// error, after every log line.
void print_end_line(const std::string& text);

// One process at a time owns an account's state (the daemon, the drive, the
// web server alone): the lock "/.fendo_lock" of the account's folder, held
// until the process ends. 0; else FENDO_EXIT_ACCOUNT_BUSY after a line on
// standard error that names the running process (nothing of the account
// was touched), or the errno value of a lock file that cannot be made.
int hold_account(const Account& account);

// Starts one task with its context (the Account, or the drive's mount-point
// text); a thread that cannot be made is logged and the start-up goes on
// without it. The record must outlive the task.
void start_daemon_task(task_record& record, void* context, task_run_fn run, task_stop_fn stop);

// The runner family of the daemon's tasks: installs the thread's crash
// guard, runs body with the record's Account and logs "<name>: exit code
// %i"; logs "<name>: account unknown!" without an Account and "<name>:
// exception!" when the body throws (the thread then ends normally). The
// lines carry name as their function. log_exit false: the body logs its
// own end.
void run_task_body(task_record* record, const char* name, const std::function<int(Account&)>& body,
                   bool log_exit = true);
// The word of the stop operations' lines: "CANCELED" for status -89, else
// "STOPPED".
const char* task_stop_word(int32_t status);

// The daemon's runners (context = the Account) and stop operations.
void PullTaskRunner(task_record* record);
void PullTaskStop(void* context, int32_t status);
void SyncTaskRunner(task_record* record);
void SyncTaskStop(void* context, int32_t status);
void EditTask(task_record* record);
void EditTaskStop(void* context, int32_t status);
