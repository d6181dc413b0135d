// The daemon's stop signals (SIGINT, SIGTERM: Ctrl-C, a service stop),
// taken synchronously instead of by a handler, so that the stop runs as
// ordinary code on the main thread.
//
// block_stop_signals must run before the process starts any thread: the
// mask is inherited, so every later thread keeps them blocked and only
// wait_stop_signal receives them. Programs the daemon starts get the
// default mask again (spawn_default_signals, platform/spawn.h).
#pragma once
#include <cstdint>

namespace zv {

// Blocks SIGINT and SIGTERM in the calling thread (and its future threads).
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

}  // namespace zv
