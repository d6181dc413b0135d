// SQLite fixtures for the busy-retry tests: a second connection holding a
// database's write lock (another process in real life), and counters of
// statement runs on a connection: a run that ended while the lock is held
// ended busy, after waiting out the busy time-out.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zvtest {

class WriteLockHolder {
 public:
  // Opens the file and takes its write lock (BEGIN IMMEDIATE + one write).
  explicit WriteLockHolder(const std::string& file);
  ~WriteLockHolder();
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  bool locked() const { return locked_; }
  // Commits, letting the waiting connection in.
  void release();
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

class StatementRuns {
 public:
  explicit StatementRuns(sqlite3* db);
  ~StatementRuns();
  StatementRuns(const StatementRuns&) = delete;
  StatementRuns& operator=(const StatementRuns&) = delete;

  int started() const { return started_.load(); }
  int ended() const { return ended_.load(); }
  // Poll until at least n runs started / ended, or deadline_ms passed.
  bool wait_started(int n, uint64_t deadline_ms = 20000) const;
  bool wait_ended(int n, uint64_t deadline_ms = 20000) const;

 private:
  static int on_trace(unsigned type, void* self, void*, void*);
  sqlite3* db_;
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

}  // namespace zvtest
