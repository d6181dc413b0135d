/*
 * Stop signals are taken as return values of a timed wait, and a number so received can be passed
 * on as a console event to one registered handler. The signals must be blocked before the wait,
 * which itself blocks only the wake signal. Waiter and waker share a mutex-guarded record of who
 * waits; the handler is a separate atomic pointer.
 */
#include "platform/stop_signal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

namespace zv {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The thread in wait_stop_signal, woken by wake_stop_wait with a signal of
// its own (kept blocked, so it only ends the wait); a wake while nobody
// waits ends the next wait at once.
constexpr int kWakeSignal = SIGUSR2;
std::mutex g_wait_mutex;
bool g_waiting = false;
bool g_wake_pending = false;
pthread_t g_waiter;

}  // namespace

void wake_stop_wait() {
  std::lock_guard lk(g_wait_mutex);
  if (g_waiting) pthread_kill(g_waiter, kWakeSignal);
  else g_wake_pending = true;
}

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wait_stop_signal(uint64_t ms) {
  sigset_t set = stop_set();
  sigaddset(&set, kWakeSignal);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  // Must come before g_waiting is set: an unblocked SIGUSR2 would take its default action and end
  // the process. Once blocked, a wake sent before sigtimedwait starts stays pending and ends the
  // wait at once.
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  {
    std::lock_guard lk(g_wait_mutex);
    if (g_wake_pending) {
      g_wake_pending = false;
      return 0;
    }
    g_waiting = true;
    g_waiter = pthread_self();
  }
  // 2500 ms becomes 2 s and 500000000 ns; the remainder keeps the nanoseconds below one second, as
  // sigtimedwait requires.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  int sig = 0;
  for (;;) {
    sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0 || errno != EINTR) break;  // EAGAIN: the time passed
  }
  {
    std::lock_guard lk(g_wait_mutex);
    g_waiting = false;
  }
  return sig == kWakeSignal || sig < 0 ? 0 : sig;
}

namespace {
std::atomic<console_ctrl_handler> g_handler{nullptr};
}  // namespace

bool set_console_ctrl_handler(console_ctrl_handler handler, bool add) {
  if (add) {
    g_handler.store(handler);
  } else {
    // Compared and cleared in one step, so a handler that another thread sets meanwhile is not
    // lost.
    console_ctrl_handler expected = handler;
    g_handler.compare_exchange_strong(expected, nullptr);
  }
  return true;
}

bool dispatch_console_signal(int sig) {
  const int event = console_event_of_signal(sig);
  // Loaded once, so the null test and the call use the same pointer even when the handler is
  // removed in between.
  const console_ctrl_handler handler = g_handler.load();
  return event >= 0 && handler && handler(event) != 0;
}

int console_event_of_signal(int sig) {
  switch (sig) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    case SIGTERM: return CTRL_SHUTDOWN_EVENT;
    default: return -1;
  }
}

}  // namespace zv
