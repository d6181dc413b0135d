// sync_up_send: the up-sync's file uploads, sent on a few connections at
// once while the walk goes on with the rows behind them.
//
// The walk still judges every row in ev_id order on its own thread; only
// the upload of a plain file it decided to send is handed to a sender, and
// the sender runs the whole upload step (upload in sync_up.h: name rules,
// earlier fatal failures, the transfer, the row's status, the notices),
// exactly as the walk would have.
//
// Invariants:
// - The order of changes to one item holds: a row whose path (or, for a
//   move, old path) touches an upload in flight or waiting for a sender
//   (the same item, a folder above it or an item below it) is left for a
//   later pass, and so is every later row that touches it; unrelated rows
//   go on. When such an upload ends, the walk is woken ("local_update" to
//   its endpoint) to take them up.
// - A sender acts on the judgement only while the item's record is the one
//   the walk judged: a pull may store a change of the item (the portal's
//   move, delete or new version) between the judgement and the sender's
//   start; the sender then sends nothing and the walk judges the row again.
// - A sender's failure never blocks another: each job ends on its own and
//   settles its item's back-off itself; a hanging one holds only its own
//   item and its sender.
// - The pool is a fixed set of threads owned by the up-sync task; stop()
//   (and the destructor) drops the jobs not started, ends and joins the
//   senders (a transfer ends at shutdown). A dropped job wrote nothing:
//   its row stays pending, and the next walk (or start) takes it again.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Account;

// Connections of the up-sync's file uploads (registry "upload_connections",
// 1..16, default 4): 1 sends one file after another on the walk's thread.
constexpr int UP_CONNECTIONS_DEFAULT = 4;
constexpr int UP_CONNECTIONS_MAX = 16;
int up_connections_setting();

// True when one path is the other or lies below it.
bool up_paths_related(const std::string& a, const std::string& b);

class up_senders {
 public:
  using job_fn = std::function<void()>;

  up_senders(Account& account, int senders);
  ~up_senders();
  up_senders(const up_senders&) = delete;
  up_senders& operator=(const up_senders&) = delete;

  // Queues the upload of path (waits while as many jobs as senders wait
  // for one). False during shutdown: the job was not queued.
  bool send(const std::string& path, job_fn job);
  // True when a job in flight or waiting touches path or other (empty:
  // none); the walk is then woken once a job has ended.
  bool holds(const std::string& path, const std::string& other);
  // A job left its row for the walk to judge again: the walk is woken
  // once the job has ended.
  void rejudge();
  // Drops the waiting jobs and joins the senders.
  void stop();

 private:
  struct job {
    std::string path;
    job_fn fn;
  };
  void run();
  bool touches(const std::string& p, const std::string& path, const std::string& other) const;

  Account& account_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool wake_ = false;  // the walk left a row behind a job
  size_t senders_ = 0;
  std::vector<job> queue_;           // in order of sending
  std::vector<std::string> flying_;  // paths of running jobs
  std::vector<std::thread> threads_;
};
