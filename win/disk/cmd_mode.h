// What the one-shot command modes (lock, unlock, plink, plink2, ...) share:
// their start (usage line, account, files database), their end (the
// thread's connections and the versions database), and the per-run log file
// that standard output is moved to.
//
// Standard output is process-wide: a daemon that runs a mode's work for an
// RPC word keeps its own output with stdout_keeper, which restores it when
// the work ends and lets one such call run at a time.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "http.h"

struct Account;
struct db_env;

// Exit codes of the start.
constexpr int CMD_EXIT_USAGE = 22;
constexpr int CMD_EXIT_NO_FOLDER = 2;
constexpr int CMD_EXIT_DB_OPEN = 14;  // the files database could not be opened

// Results of the item requests (lock, unlock, public link) besides 0 and
// the request's own failure (a libcurl result or an HTTP status).
constexpr int CMD_RESULT_UNKNOWN_ID = 2;   // no path is linked to the id
constexpr int CMD_RESULT_BAD_REPLY = 5;    // no JSON object with a status came back
constexpr int CMD_RESULT_REFUSED = 13;     // a status other than "success", or no session
constexpr int CMD_RESULT_NO_PARAMS = 22;   // the item has no command parameters

// The text the desktop application gets for an id without paths.
extern const char* const CMD_UNKNOWN_ID_TEXT;

struct cmd_mode {
  std::unique_ptr<http_request> request;  // owns the Account
  Account* account = nullptr;
  db_env* db = nullptr;
};

// argv: program, server, login, password, verb, ... Fewer than min_args
// arguments: usage_fmt (one %s: the program path) on standard error, 22.
// Then the account is loaded (2 when its folder is unknown) and the files
// database opened with the tag ("Can't open DB, err=%i\n" and that number).
// 0 with mode filled, else the exit code.
int cmd_mode_start(int argc, const char* const* argv, int min_args, const char* usage_fmt, const char* db_tag,
                   cmd_mode& mode);
// Drops the thread's connections of slots 0 and 1, closes the versions
// database, frees the request.
void cmd_mode_end(cmd_mode& mode);

// Moves standard output to a new log file "<config dir>/fendo_<word>_<login>@
// <host>_<secs>.log"; when that name exists, "_2", "_3", ... go before
// ".log", so a run never truncates another run's log. 0, or an errno value
// (standard output then stays where it was). path receives the file's name.
int open_run_log(const Account& account, const std::string& word, std::string* path = nullptr);

// The remote command parameters and size of a path's record; false (after a
// log line) when the path lacks a local or a remote record.
bool cmd_item_params(db_env* db, const std::string& path, const char* src, std::string& cmd_params, uint64_t& size);

// POSTs the command parameters to the storage action on slot 1 after
// logging in: the request's result, or CMD_RESULT_REFUSED without a
// session (nothing sent) and CMD_RESULT_NO_PARAMS without parameters.
int cmd_item_request(Account& account, const char* action, const std::string& cmd_params, const std::string& path,
                     uint64_t size, const http_reply_handler& handler, std::string* reply_buf, size_t reply_size,
                     void* work);

// Keeps the process's standard output for the life of the object.
class stdout_keeper {
 public:
  stdout_keeper();
  ~stdout_keeper();
  stdout_keeper(const stdout_keeper&) = delete;
  stdout_keeper& operator=(const stdout_keeper&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  int saved_ = -1;
};
