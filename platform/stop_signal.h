// The daemon's stop signals (SIGINT, SIGTERM, SIGHUP: Ctrl-C, a service
// stop, the terminal going away), taken synchronously instead of by a
// handler, so that the stop runs as ordinary code on the main thread.
//
// block_stop_signals must run before the process starts any thread: the
// mask is inherited, so every later thread keeps them blocked and only
// wait_stop_signal receives them. Programs the daemon starts get the
// default mask again (spawn_default_signals, platform/spawn.h).
#pragma once
#include <cstdint>

namespace zv {

// Blocks the stop signals in the calling thread (and its future threads).
void block_stop_signals();
// Unblocks them again in the calling thread: a further signal then takes
// its default action (ends the process) at once.
void unblock_stop_signals();
// Waits at most ms real milliseconds for a blocked stop signal; its number,
// or 0 when none came or wake_stop_wait ended the wait.
int wait_stop_signal(uint64_t ms);
// Ends the running (or the next) wait_stop_signal early, so that its caller
// looks at its flags again: a stop requested without a signal costs the
// waiting thread no polling.
void wake_stop_wait();

// The Windows console's control events (SetConsoleCtrlHandler) that the
// stop signals stand for.
constexpr int CTRL_C_EVENT = 0;
constexpr int CTRL_BREAK_EVENT = 1;
constexpr int CTRL_CLOSE_EVENT = 2;
constexpr int CTRL_LOGOFF_EVENT = 5;
constexpr int CTRL_SHUTDOWN_EVENT = 6;
// SIGINT: CTRL_C_EVENT; SIGHUP: CTRL_CLOSE_EVENT; SIGTERM:
// CTRL_SHUTDOWN_EVENT; -1 for any other signal.
int console_event_of_signal(int sig);

// SetConsoleCtrlHandler: one handler of console events, added or removed
// (removing another handler than the one set changes nothing). The handler
// answers whether it handled the event. Always true.
using console_ctrl_handler = int (*)(int event);
bool set_console_ctrl_handler(console_ctrl_handler handler, bool add);
// Hands a stop signal, as its console event, to the handler set at this
// moment; false when there is none or it did not handle the event. The
// thread that received the signal calls it.
bool dispatch_console_signal(int sig);

}  // namespace zv
