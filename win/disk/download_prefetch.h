// download_prefetch: the bodies of the files a down-sync pass is about to
// download, fetched ahead on a few connections of their own.
//
// The counting pass notes each file version its working pass will want
// (dl_prefetch_note: its path, version and size only, so that a drive of
// many files keeps a small list); the working pass that follows hands the
// list to the fetchers, which fetch the bodies in the walk's order, a
// bounded window ahead of the pass, into the same temporary files
// download_file uses (dl_temp_path). A fetcher reads the item's record for
// its request when it starts the fetch: a record of another version by
// then is left to the pass. The pass itself decides and places exactly as without
// them: download_file asks dl_prefetch_claim when it reaches the temporary
// file; a complete body (right size, and its md5 when the etag is one) is
// placed through the usual placing step, anything else is fetched by the
// pass as before (after waiting for a fetch still running).
//
// Invariants:
// - A fetcher only creates a temporary file that did not exist (exclusive
//   create) in a folder that exists; it never writes a record, a metadata
//   stream, a notice or the target. A failed fetch removes its file, unless
//   it holds the start of the body (a cut transfer): the pass resumes it.
// - Every file a fetcher made is either claimed by the pass (then it is the
//   pass's own temporary file, whole or to resume), or removed once the
//   pass went past its item or ended: nothing fetched ahead stays behind
//   unused. A kill leaves at most prefixes of bodies, or whole ones, under
//   the names the next run's pass resumes or places.
// - The fetchers are a fixed pool of threads owned by the down-sync task;
//   stop() (and the destructor) wakes and joins every one of them.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db3.h"

struct Account;

// Connections of the down-sync's transfers (registry "download_connections",
// 1..16, default 4): the pass's own plus fetchers ahead of it; 1 fetches
// one file after another on the pass's connection alone.
constexpr int DL_CONNECTIONS_DEFAULT = 4;
constexpr int DL_CONNECTIONS_MAX = 16;
int dl_connections_setting();

struct dl_prefetch_item {
  std::string rel_path;  // record path
  uint64_t version = 0;
  uint64_t size = 0;
};

class dl_prefetcher {
 public:
  dl_prefetcher(Account& account, int fetchers);
  ~dl_prefetcher();
  dl_prefetcher(const dl_prefetcher&) = delete;
  dl_prefetcher& operator=(const dl_prefetcher&) = delete;

  // Counting pass: starts a new list, then notes its items in walk order.
  void collect_start();
  void note(dl_prefetch_item item);
  // Working pass: the last counting pass's list goes to the fetchers, which
  // read the records from db_file (the files database) on a connection of
  // their own until end_pass: the pass's open batch never holds them up.
  void begin_pass(const std::string& db_file);
  // The pass is done with the record at rel_path: items up to it are not
  // fetched any more, and what was fetched for them and not claimed goes.
  void passed(std::string_view rel_path);
  // The pass ended: nothing more is fetched, unclaimed files go.
  void end_pass();
  // True when a complete body of the version waits at its temporary file;
  // the file is then the caller's. Waits for a running fetch of the path.
  // checked_etag: the etag the whole body was checked against (its MD5), or
  // empty when it names no MD5.
  bool claim(const std::string& rel_path, uint64_t version, std::string* checked_etag = nullptr);
  // Ends the pass (if any) and joins the fetchers.
  void stop();

 private:
  // failed: nothing of ours on disk; partial: our file holds a prefix of
  // the body (a cut transfer), which the pass resumes.
  enum class state { queued, running, fetched, partial, failed, dropped, claimed };
  void run();
  // The body's etag goes to *etag (what the whole body was checked against).
  // ahead: paths of the next items, whose records are read with this one.
  state fetch(const dl_prefetch_item& item, const std::vector<std::string>& ahead, std::string* etag);
  // The item's index, or items_.size(): the list is in the walk's order.
  size_t find(std::string_view rel_path) const;
  // The record of the path as committed, or nothing. The records of the
  // paths ahead are read in the same read transaction and kept for their
  // fetches (one transaction's locks for several files).
  std::optional<std::string> record_of(const std::string& rel_path, const std::vector<std::string>& ahead);
  std::string target_of(const std::string& rel_path) const;
  // Waits until no item in [from, to) runs (lock held); items below the
  // pass's position never run.
  void settle(std::unique_lock<std::mutex>& lock, size_t from, size_t to);
  void discard(size_t index);
  // Runs the thread's wait hook with the lock let go.
  void let_go(std::unique_lock<std::mutex>& lock);

  Account& account_;
  std::mutex mu_;
  // The pass waits on cv_ (a fetch ended, the pool stops); idle fetchers
  // wait on work_cv_, woken one per few items that came into reach: a
  // wake-up of every thread per item was a futex call and a switch each.
  std::condition_variable cv_;
  std::condition_variable work_cv_;
  bool dir_wait_ = false;  // a fetcher waits for a folder the pass has not made (under mu_)
  // That folder's record path: the pass makes it when its walk gets there
  // (the folder's own row comes before its files).
  std::string dir_wait_path_;
  bool stopping_ = false;
  bool active_ = false;  // a working pass is on
  std::vector<dl_prefetch_item> next_;
  std::vector<dl_prefetch_item> items_;
  std::vector<state> states_;
  std::map<size_t, std::string> etags_;  // of the bodies fetched and not yet claimed or dropped
  std::mutex reader_mu_;
  db3_conn reader_;  // under reader_mu_
  // Records read ahead for the next fetches (under reader_mu_): a record
  // read a little earlier is checked against the noted version as one read
  // at the fetch, and the pass checks the version of what it places.
  std::map<std::string, std::string> records_;
  size_t pos_ = 0;  // first item the pass has not gone past
  size_t unwoken_ = 0;  // items come into reach since a fetcher was last woken for them
  size_t window_ = 0;
  // The last folder found made (under mu_): the next files are in it, as a
  // rule. A folder gone since makes the fetch fail, and the pass fetches.
  std::string made_dir_;
  std::vector<std::thread> threads_;
};

// The running down-sync's fetchers (nullptr: none); set by the down-sync
// task, read by its pass.
void dl_prefetch_set_current(dl_prefetcher* prefetcher);
dl_prefetcher* dl_prefetch_current();
// dl_prefetcher::claim of the current fetchers; false without them.
bool dl_prefetch_claim(const std::string& rel_path, uint64_t version, std::string* checked_etag = nullptr);
