/*
 * Provides the clocks and turns requested waits into scaled sleeps. wait_ms runs the thread's
 * hook, tests the stop flag and the deadline, then sleeps on a condition variable that
 * request_stop notifies; pause_ms runs the hook and simply sleeps. The stop flag and the scale
 * belong to the whole process, while the hook and the deadline belong to one thread.
 */
#include "platform/clock.h"

#include "platform/stop_signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zv {
namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::atomic<bool> g_stop{false};
thread_local thread_wait_hook t_hook = nullptr;

double initial_scale() {
  const char* s = std::getenv("ZV_WAIT_SCALE");
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // The whole text must be a number of 0 or more: "0.01" is taken, while "0.01x" and "-1" fall
  // back to 1.0.
  return (end && *end == 0 && v >= 0.0) ? v : 1.0;
}

std::atomic<double>& scale_ref() {
  static std::atomic<double> scale{initial_scale()};
  return scale;
}

std::chrono::microseconds scaled(uint64_t ms) {
  if (ms == 0) return std::chrono::microseconds(0);
  double us = static_cast<double>(ms) * 1000.0 * scale_ref().load();
  // At scale 0.01 a wait of 50 ms comes to 500 microseconds and is raised to 1000; scale 0 ends up
  // there too. The upper limit keeps the conversion to int64_t in range.
  if (us < 1000.0) us = 1000.0;
  if (us > 1e15) us = 1e15;
  return std::chrono::microseconds(static_cast<int64_t>(us));
}

}  // namespace

uint64_t wall_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t mono_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

thread_wait_hook set_thread_wait_hook(thread_wait_hook hook) {
  thread_wait_hook old = t_hook;
  t_hook = hook;
  return old;
}

void run_thread_wait_hook() {
  if (t_hook) t_hook();
}

namespace {
thread_local uint64_t t_deadline = 0;
}  // namespace

wait_deadline::wait_deadline(uint64_t ms_from_now) : previous_(t_deadline) {
  const uint64_t at = mono_ms() + ms_from_now;
  // With a deadline at 5000, an inner scope asking for 8000 keeps 5000. The destructor puts the
  // previous value back, so scopes must end in reverse order on the thread that made them.
  if (t_deadline == 0 || at < t_deadline) t_deadline = at;
}

wait_deadline::~wait_deadline() { t_deadline = previous_; }

uint64_t thread_deadline() { return t_deadline; }

bool wait_ms(uint64_t ms) {
  // Comes before the tests below, so the thread lets go of what it holds even when the wait
  // returns at once.
  run_thread_wait_hook();
  if (g_stop.load()) return false;
  auto d = scaled(ms);
  bool cut = false;
  if (t_deadline != 0) {
    const uint64_t now = mono_ms();
    if (now >= t_deadline) return false;
    const auto left = std::chrono::microseconds((t_deadline - now) * 1000);
    // With 3 seconds left, a wait of 10 seconds sleeps 3 and returns false. The wait has been
    // scaled by now; the deadline is real time.
    if (d > left) {
      d = left;
      cut = true;
    }
  }
  if (d.count() == 0) return true;
  std::unique_lock<std::mutex> lk(g_mutex);
  // wait_for returns the predicate's value, so true means a stop request; a spurious wake-up goes
  // back to sleep.
  return !g_cv.wait_for(lk, d, [] { return g_stop.load(); }) && !cut;
}

void pause_ms(uint64_t ms) {
  run_thread_wait_hook();
  auto d = scaled(ms);
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

void request_stop() {
  {
    // Holding the mutex keeps the flag from changing between a waiter's test and its sleep, where
    // the notification would be lost.
    std::lock_guard<std::mutex> lk(g_mutex);
    g_stop.store(true);
  }
  g_cv.notify_all();
  wake_stop_wait();
}

bool stop_requested() { return g_stop.load(); }

void set_wait_scale(double scale) { scale_ref().store(scale < 0 ? 0 : scale); }
double wait_scale() { return scale_ref().load(); }

uint64_t scaled_ms(uint64_t ms) {
  if (ms == 0) return 0;
  const double v = static_cast<double>(ms) * scale_ref().load();
  if (v < 1.0) return 1;
  if (v > 1e15) return static_cast<uint64_t>(1e15);
  return static_cast<uint64_t>(v);
}

void reset_stop_for_tests() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_stop.store(false);
}

}  // namespace zv
