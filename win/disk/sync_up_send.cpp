// The up-sync's senders: file uploads on a few connections at once.
#include "sync_up_send.h"

#include <algorithm>

#include "account.h"
#include "config.h"
#include "http.h"
#include "ipc.h"
#include "log_line.h"
#include "platform/clock.h"
#include "sync_up.h"

// Runs uploads on a fixed pool of threads while the walk goes on judging rows. send() puts a job
// in queue_; run() moves it to flying_, carries it out without the lock and takes it out again, so
// holds() can tell which paths are still busy. mu_ guards both lists and the two flags, and cv_
// serves senders waiting for work as well as send() waiting for room. send() compares no paths
// itself, so a caller asks holds() first to keep the changes of one item in order.
int up_connections_setting() {
  return http_connections_setting("upload_connections", UP_CONNECTIONS_DEFAULT, UP_CONNECTIONS_MAX);
}

bool up_paths_related(const std::string& a, const std::string& b) {
  const auto below = [](const std::string& p, const std::string& folder) {
    // The slash test keeps siblings apart: "/a/bc" starts with "/a/b" but has a 'c' where the
    // slash would be, so the two are unrelated.
    return p.size() > folder.size() + 1 && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
  };
  return a == b || below(a, b) || below(b, a);
}

up_senders::up_senders(Account& account, int senders) : account_(account) {
  senders_ = senders > 0 ? static_cast<size_t>(senders) : 0;
  for (size_t i = 0; i < senders_; ++i) threads_.push_back(http_transfer_thread([this] { run(); }));
  LOG_TRACE("Upload senders: %u", static_cast<unsigned>(senders_));
}

up_senders::~up_senders() { stop(); }

bool up_senders::touches(const std::string& p, const std::string& path, const std::string& other) const {
  return up_paths_related(p, path) || (!other.empty() && up_paths_related(p, other));
}

bool up_senders::send(const std::string& path, job_fn fn) {
  std::unique_lock<std::mutex> lock(mu_);
  // With four senders, up to four jobs wait here besides the four running. With none the limit is
  // zero and only stop() ends the wait.
  cv_.wait(lock, [&] { return stopping_ || queue_.size() < senders_; });
  if (stopping_) return false;
  queue_.push_back(job{path, std::move(fn)});
  cv_.notify_all();
  return true;
}

bool up_senders::holds(const std::string& path, const std::string& other) {
  std::lock_guard<std::mutex> lock(mu_);
  bool hit = false;
  for (const job& j : queue_) hit = hit || touches(j.path, path, other);
  for (const std::string& p : flying_) hit = hit || touches(p, path, other);
  // Raised under the same lock as the search, so the job found cannot end unnoticed in between.
  if (hit) wake_ = true;
  return hit;
}

void up_senders::rejudge() {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = true;
}

void up_senders::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Not started: their rows stay pending for the next walk.
    queue_.clear();
    cv_.notify_all();
  }
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void up_senders::run() {
  // Its records are the up-sync's own (a move's or delete's echo rows).
  upsync_helper_thread();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    job j = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Listed before the lock is let go, so holds() sees the path in one list or the other at every
    // moment.
    flying_.push_back(j.path);
    cv_.notify_all();
    lock.unlock();
    // As the walk before each row: no upload while a pull pass stores its
    // pages (the pull waits for upload_busy in turn).
    while (account_.pull_busy.load() != 0 && !is_shutting_down())
      if (!zv::wait_ms(SYNC_UP_PULL_POLL_MS)) break;
    if (!is_shutting_down()) {
      try {
        upload_yield_to_down_sync(account_);
        upload_busy_hold hold(account_);
        j.fn();
      } catch (...) {
        LOG_ERROR("Upload of (%s): exception!", j.path.c_str());
      }
    }
    lock.lock();
    flying_.erase(std::find(flying_.begin(), flying_.end(), j.path));
    cv_.notify_all();
    if (wake_ && !stopping_) {
      // Cleared before unlocking: a flag raised while the event is being sent stays set for the
      // next job that ends.
      wake_ = false;
      lock.unlock();
      send_event_self(account_.server, account_.login, FENDO_SYNC_UP_IPC, "local_update", "upload done");
      lock.lock();
    }
  }
}
