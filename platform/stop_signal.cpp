#include "platform/stop_signal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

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

}  // namespace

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
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;  // EAGAIN: the time passed
  }
}

namespace {
std::atomic<console_ctrl_handler> g_handler{nullptr};
}  // namespace

bool set_console_ctrl_handler(console_ctrl_handler handler, bool add) {
  if (add) {
    g_handler.store(handler);
  } else {
    console_ctrl_handler expected = handler;
    g_handler.compare_exchange_strong(expected, nullptr);
  }
  return true;
}

bool dispatch_console_signal(int sig) {
  const int event = console_event_of_signal(sig);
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
