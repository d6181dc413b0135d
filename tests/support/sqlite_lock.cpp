/*
 * Creates lock contention on a SQLite file and makes statement runs on a connection observable.
 * WriteLockHolder keeps a write transaction open until release() or destruction, while
 * StatementRuns counts trace events that a test thread can wait for. A test can thus wait for a
 * run to start, release the lock and then wait for the run to end.
 */
#include "support/sqlite_lock.h"

#include <chrono>
#include <thread>

namespace zvtest {

WriteLockHolder::WriteLockHolder(const std::string& file) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
  // Runs before the transaction, so that the insert has a table to write to.
  sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS zz_lock (x INTEGER)", nullptr, nullptr, nullptr);
  locked_ =
      sqlite3_exec(db_, "BEGIN IMMEDIATE; INSERT INTO zz_lock VALUES(1);", nullptr, nullptr, nullptr) == SQLITE_OK;
}

WriteLockHolder::~WriteLockHolder() {
  // Commits first, since closing the connection with the transaction open would roll the insert
  // back; after an earlier release() this does nothing.
  release();
  sqlite3_close(db_);
}

void WriteLockHolder::release() {
  if (locked_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  locked_ = false;
}

StatementRuns::StatementRuns(sqlite3* db) : db_(db) {
  // SQLite keeps the raw this pointer and one trace callback per connection: the counter must be
  // destroyed before db is closed, and a second one on the same connection replaces the first.
  sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementRuns::on_trace, this);
}

StatementRuns::~StatementRuns() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

int StatementRuns::on_trace(unsigned type, void* self, void*, void*) {
  auto* me = static_cast<StatementRuns*>(self);
  if (type == SQLITE_TRACE_STMT)
    me->started_++;
  else if (type == SQLITE_TRACE_PROFILE)
    me->ended_++;
  return 0;
}

namespace {
bool poll(const std::atomic<int>& counter, int n, uint64_t deadline_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  // The count is tested before the clock, so a count already reached succeeds even with a deadline
  // of 0.
  while (counter.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

bool StatementRuns::wait_started(int n, uint64_t deadline_ms) const { return poll(started_, n, deadline_ms); }
bool StatementRuns::wait_ended(int n, uint64_t deadline_ms) const { return poll(ended_, n, deadline_ms); }

}  // namespace zvtest
