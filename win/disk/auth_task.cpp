// The task starter: one detached thread per long-running task. The starter
// counts the tasks still running so that the daemon can wait for them, with
// a bound, before it frees what they use.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "auth.h"
#include "http.h"
#include "log_line.h"

namespace {

// Never destroyed: detached threads may still end while the process exits.
struct task_count {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};
task_count& tasks() {
  static task_count* t = new task_count;
  return *t;
}

// Set on the threads start_task makes: a task that waits for the others
// (the orderly stop runs on one) must not wait for itself.
thread_local bool t_is_task = false;

void task_ended() {
  task_count& t = tasks();
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    --t.running;
  }
  t.ended.notify_all();
}

}  // namespace

int start_task(task_record* record, task_run_fn run, task_stop_fn stop) {
  record->run_cb = std::move(run);
  record->stop_cb = std::move(stop);
  {
    std::lock_guard<std::mutex> lk(tasks().mutex);
    ++tasks().running;
  }
  try {
    std::thread thread([record] {
      t_is_task = true;
      try {
        if (record->run_cb) record->run_cb(record);
      } catch (...) {
        LOG_ERROR("exception!");
      }
      // The thread's connections go before the task counts as ended.
      curl_cached_cleanup_all();
      task_ended();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    task_ended();
    throw std::system_error(e.code(), "thread constructor failed");
  }
  return 1;
}

size_t join_tasks(uint64_t timeout_ms) {
  task_count& t = tasks();
  const size_t self = t_is_task ? 1 : 0;
  std::unique_lock<std::mutex> lk(t.mutex);
  t.ended.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&t, self] { return t.running <= self; });
  const size_t others = t.running - self;
  if (others) LOG_ERROR("%zu task(s) still running after %llu ms", others,
                        static_cast<unsigned long long>(timeout_ms));
  return others;
}

size_t running_tasks() {
  std::lock_guard<std::mutex> lk(tasks().mutex);
  return tasks().running;
}
