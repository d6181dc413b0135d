// Lock and unlock of a drive item by its portal id: the command modes
// "lock" and "unlock" (lock_main) and the daemon's RPC words (lock_by_id,
// unlock_by_id). Every path the files database links to the id gets the
// storage action "lock" or "unlock" with its command parameters as body.
//
// A call reports failure: a portal refusal, a failed request or an id
// without paths ends the mode with a non-zero exit code and an ERROR line.
// Each call moves standard output to a new run log of its own
// (cmd_mode.h); the daemon's words restore the daemon's output afterwards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"

struct Account;
struct db_env;

constexpr size_t LOCK_RESULT_BUFFER = 300000;

// Work record of one call, handed to every per-path step.
struct lock_work {
  Account* account = nullptr;
  db_env* db = nullptr;
  int lock = 1;  // 1 lock, 0 unlock
  std::string* result = nullptr;
  size_t result_size = 0;
  std::string error_text;  // the last refusal's reply
  bool status_seen = false;  // the last reply carried a status
  int failure = 0;           // the first path's failure (cmd_mode.h results)
};

// argv: program, server, login, password, verb, id. Every verb other than
// exactly "unlock" locks. Exit code: 0, 22 usage, 2 unknown folder, the
// database error, or the result of lock_unlock_by_id.
int lock_main(int argc, const char* const* argv);

// Moves standard output to the run log and locks (lock 1) or unlocks every
// path of the id. 0 when every request was accepted; 2 for an id without
// paths (after the "disk_lock_error" notice for "/unknown"); else the first
// failure: the request's result, 13 for a refusal, 5 for a reply without a
// status, 22 for an item without command parameters.
int lock_unlock_by_id(Account& account, db_env* db, const char* id, int lock, std::string* result,
                      size_t result_size);
// The daemon's words: lock_unlock_by_id with standard output kept, every
// exception swallowed; 0 (the outcome reaches the log and the notices).
int lock_by_id(Account& account, db_env* db, const char* id, std::string* result, size_t result_size);
int unlock_by_id(Account& account, db_env* db, const char* id, std::string* result, size_t result_size);

// The per-path step (always 0 so that the walk goes on).
int lock_iterator(db_env* db, std::string_view id, std::string_view path, lock_work* work);
// Reply handler of the request (user data: the lock_work).
int32_t lock_ok(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);
