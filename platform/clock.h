// The one clock and wait seam of the suite.
//
// Every wait the programs make (retry delays, poll steps, back-offs) goes
// through here so that
//   - a shutdown request wakes all interruptible waits at once, and
//   - tests shorten the waits with a scale factor instead of sleeping minutes.
// The scale comes from set_wait_scale() or, for whole programs started by the
// end-to-end tests, from the environment variable ZV_WAIT_SCALE (read once).
#pragma once
#include <cstdint>

namespace zv {

// UTC milliseconds since 1970.
uint64_t wall_ms();
// Monotonic milliseconds (arbitrary origin), for deadlines.
uint64_t mono_ms();

// Interruptible wait: sleeps for ms (times the wait scale) and returns true,
// or returns false as soon as request_stop() has been called (also when it
// had been called before).
bool wait_ms(uint64_t ms);

// A bound on the calling thread's interruptible waits while it lives: once
// mono_ms() reaches the deadline, wait_ms returns false at once (as after a
// stop request), and a wait that would pass it ends there with false. A
// request that must fail within a bounded time (an open of the drive
// waiting for a download) gives up its retries this way; work that makes
// progress is not cut. Scopes nest: the earlier deadline holds.
class wait_deadline {
 public:
  explicit wait_deadline(uint64_t ms_from_now);
  ~wait_deadline();
  wait_deadline(const wait_deadline&) = delete;
  wait_deadline& operator=(const wait_deadline&) = delete;

 private:
  uint64_t previous_;
};
// The calling thread's deadline (mono_ms), 0 when it has none.
uint64_t thread_deadline();

// Short pause that a stop request does not cut: poll steps of loops that
// must keep going during shutdown (waiting for a task to end, with a bound).
void pause_ms(uint64_t ms);

// A function the calling thread runs before each of its waits (wait_ms,
// pause_ms): a thread that holds something others need (an open batch of
// database writes) lets go of it before it blocks. Returns the previous
// hook; nullptr clears it. run_thread_wait_hook runs it now (a long
// transfer is a wait too).
using thread_wait_hook = void (*)();
thread_wait_hook set_thread_wait_hook(thread_wait_hook hook);
void run_thread_wait_hook();

// Wakes every interruptible wait, now and later. Never cleared.
void request_stop();
bool stop_requested();

// Multiplies every wait; 1.0 by default. A wait of more than 0 ms never
// becomes shorter than 1 ms, so poll loops do not spin.
void set_wait_scale(double scale);
double wait_scale();
// A duration as the scale makes it, in ms (at least 1 for more than 0):
// for deadlines and receive time-outs that stand for a wait.
uint64_t scaled_ms(uint64_t ms);

// Tests only: clears the stop request so that a later test starts fresh.
void reset_stop_for_tests();

}  // namespace zv
