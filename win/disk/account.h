// The account context of one Fendo run: who the user is, which portal host
// is spoken to, which folder is synchronised or where the drive is mounted,
// the portal session, and the busy flags through which the sync tasks keep
// out of each other's way.
//
// One Account is built per run from the command line (account_from_args)
// and filled from the account files (load); every task shares it by
// pointer for the life of the process. The start-up texts are written before
// the tasks start and only read afterwards. The session texts (password,
// session id, session token) are replaced by the login code while other
// tasks read them, so they are reached through guarded copies. The busy
// bytes, thread ids, event id and counters are atomics with one writer each.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct Account {
  std::string server;  // as passed; may carry ":port"
  std::string host;    // server cut at its first ":" (at most 255 bytes)
  std::string login;
  std::optional<std::string> command;  // fifth argument, when given

  std::string sync_dir;     // synchronised folder (load)
  std::string cache_dir;    // drive mode: the drive's cache folder
  std::string mount_point;  // drive mode: the mount point
  std::string cookie_file;  // "<account dir>/.cookies"
  std::string sync_dir_slash;
  uint64_t sync_dir_len = 0;
  uint8_t mode = 0;  // 0 synchronised folder, 1 on-demand drive

  std::atomic<int32_t> user_id{0};
  std::atomic<uint64_t> first_scan_ms{0};
  // Threads carrying a change to the portal now (upload_busy_hold).
  std::atomic<uint8_t> upload_busy{0};
  std::atomic<uint8_t> pull_busy{0};
  // Since when (monotonic ms) the down-sync has skipped its passes because
  // a change was being carried to the portal; 0 while it is not waiting.
  std::atomic<uint64_t> down_sync_waiting_since{0};
  // Moves the portal may have carried out while a snapshot page was on its
  // way: a page asked for before a move must not be stored after the
  // records moved (it would bring the item back under its old name).
  std::atomic<uint32_t> portal_moves_in_flight{0};
  std::atomic<uint64_t> portal_moves_done{0};
  // Full thread ids (see current_thread_id); log lines show them modulo 10000.
  std::atomic<uint64_t> pull_thread{0};
  std::atomic<uint64_t> upsync_thread{0};
  std::atomic<uint64_t> upsync_event_id{0};
  std::atomic<uint64_t> renames_found{0};
  std::atomic<uint64_t> item_deletes{0};
  std::atomic<uint64_t> walk_deletes{0};
  std::atomic<int32_t> api_level{0};

  std::string password() const;
  void set_password(std::string value);
  std::string session_id() const;
  void set_session_id(std::string value);
  std::string session_token() const;
  void set_session_token(std::string value);
  // The text of the portal's API level header as last stored; true when
  // text differs from it (the caller then stores the new text).
  bool exchange_api_text(const std::string& text);

  // The root of the synchronised tree: sync_dir in folder mode, mount_point
  // in drive mode.
  const std::string& root() const { return mode == 1 ? mount_point : sync_dir; }

 private:
  mutable std::mutex session_mutex_;
  std::string password_;
  std::string session_id_;
  std::string session_token_;
  std::string api_text_;
};

// The calling thread's full id (the log line prints it modulo 10000).
uint64_t current_thread_id();

// The up-sync's work: its thread, and threads that send its uploads
// (upsync_helper_thread marks the calling one).
bool on_upsync_thread(const Account& a);
void upsync_helper_thread();

// The calling thread counts in upload_busy while the hold lives.
class upload_busy_hold {
 public:
  explicit upload_busy_hold(Account& a);
  ~upload_busy_hold();
  upload_busy_hold(const upload_busy_hold&) = delete;
  upload_busy_hold& operator=(const upload_busy_hold&) = delete;

 private:
  Account& a_;
};
// The down-sync skips its pass while upload_busy is set: changes carried
// one after another (a program renaming or writing files all the time)
// would keep the portal's changes from ever coming down. Before a thread
// that holds nothing takes a hold: once the down-sync has waited
// UPLOAD_YIELD_AFTER_MS, it waits (at most UPLOAD_YIELD_MAX_MS) until a
// down-sync pass has begun.
constexpr uint64_t UPLOAD_YIELD_AFTER_MS = 10000;
constexpr uint64_t UPLOAD_YIELD_MAX_MS = 3000;
void upload_yield_to_down_sync(Account& a);
// The calling thread's own counts (holds) let go while it waits for a pull
// pass, which in turn waits for upload_busy to drop; taken back after.
int upload_busy_let_go(Account& a);
void upload_busy_take_back(Account& a, int held);

// Host part of a server text: up to the first ":", at most 255 bytes.
std::string host_of(const std::string& server);

// A server text may name its protocol ("http://127.0.0.1:8080"): *server
// gets the text without the scheme (and without one final "/"), *proto
// "http" or "https". A text without "://" stays as it is, with an empty
// *proto. False, with the reason in *why, for another scheme, an empty host
// or a path after the host: the host names the account's folder.
bool split_server_text(const std::string& text, std::string* server, std::string* proto, std::string* why);

std::unique_ptr<Account> account_new(const std::string& server, const std::string& login,
                                     const std::string& password);
// NULL when fewer than four arguments are given (program, server, login,
// password); the fifth, when present, is the command word.
std::unique_ptr<Account> account_from_args(int argc, const char* const* argv);

// The folder the daemon's command line names after the command word; load
// uses it when the account file "/.sync" is empty.
void set_fallback_sync_dir(std::optional<std::string> dir);

// Fills the account from its files: writes "/.fendo_pid", sets the cookie
// file, the synchronised folder and the user id. 0, or 2 when the folder is
// unknown in folder mode with a command.
int load(Account& account);

// The portal's storage API level, from the per-account setting "API" on
// first use (0 is asked again next time).
int32_t get_api_level(Account& account);
