// The portal session: login, re-login, the storage token (token_sid) and
// its renewal, storage initialisation with the account files it writes,
// the reply checks the storage reply handlers start with, and the task
// starter.
//
// Session state lives in three places: the account's session texts
// (Account::session_id/session_token/password, guarded copies, so a
// re-login on one task never frees a text another task reads), the
// per-account settings "sid", "llt", "ts" (session id, login time, storage
// token; plus "st", "bi", "si" from Initialize) and the cookie of each
// connection slot. Logins on several slots may run at once; settings are
// last-writer-wins.
//
// Every session repair of one request (re-login after "Need to authorize"
// or the login page, Initialize "denied", a redirect to /auth/, a 403
// token renewal) counts in the request's auth_retry_count; past
// AUTH_RETRY_LIMIT the request is not repaired again.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http.h"

struct Account;
struct jsmn_token;

constexpr int AUTH_RETRY_LIMIT = 121;

// Session ids of a successful login have this many characters.
constexpr size_t LOGIN_SID_MIN = 16;
constexpr size_t LOGIN_SID_MAX = 64;

// Waits of the login rules (through the clock seam).
constexpr uint64_t LOGIN_FAILED_WAIT_MS = 30000;
constexpr uint64_t WRONG_PASSWORD_WAIT_MS = 1200000;
constexpr uint64_t RELOGIN_DAMP_WAIT_MS = 3000;
constexpr uint64_t BAD_REPLY_WAIT_MS = 60000;
constexpr uint64_t TOKEN_RENEW_WAIT_MS = 2000;

// auth_required1 results.
enum auth_check {
  AUTH_OK = 0,               // no authorisation problem found
  AUTH_BAD_REPLY = 1,        // not usable JSON (after a pause)
  AUTH_NO_CREDENTIALS = 2,   // session ended, no credentials to log in again
  AUTH_RELOGIN_FAILED = 3,   // session ended, the re-login failed
  AUTH_RENEWED = 4,          // logged in again, token patched: send again
};

// The part of a download's record that the protocol error handler uses when
// the error body went into the download file. A download passes a record
// derived from it as user data (always together with a download file).
struct dl_target {
  FILE* temp_file = nullptr;
  std::string temp_path;
  uint64_t offset = 0;  // bytes of the file that were there before the request
};

// --- login (slot = the caller's connection slot) ------------------------

// Fills session with the session id: the cached setting "sid" when set
// (nothing sent), else a login request. Its length, 0 on failure.
int login(uint32_t slot, Account& account, std::string& session);
// Forgets the cached session, then login.
int re_login(uint32_t slot, Account& account, std::string& session);

// A login that cannot succeed by waiting: the portal refused the password
// (the desktop application was told, no saved password helped), or the
// server answered the login route as no portal does (a status the portal
// never gives it, or a 200 that is no login reply). A daemon ends on it
// (set_login_refusal_hook); without a hook (the command modes) the login
// only logs, tells and waits as before. detail: what the server answered.
enum login_refusal { LOGIN_WRONG_PASSWORD = 1, LOGIN_NOT_PORTAL = 2 };
using login_refusal_hook = std::function<void(login_refusal kind, const std::string& detail)>;
// Called on the thread that logged in, before its wait; an empty function
// unsets it.
void set_login_refusal_hook(login_refusal_hook hook);
// Statuses of the login route that only a server that is no portal gives:
// the portal answers 200, 401, 403, 410, or 5xx while it is down.
bool login_status_not_portal(int status);
// Whether a 200 reply of the login route is the portal's: a JSON object, or
// its login page.
bool login_reply_from_portal(const std::string& reply);
// Reply handler of the login request (user data = the Account): the
// session id into reply_buf (cleared first), the account's session texts
// and user id from the reply. Always 0.
int32_t xjson_login(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// Writes token as the whole value of every token_sid parameter of the
// request's body and URL (URL-encoded), whatever the old value's length.
void patch_token_sid(http_request* request, const std::string& token);

// Counts one session repair of the request; false (with "No more auth
// retries") once AUTH_RETRY_LIMIT repairs were made.
bool take_auth_retry(http_request* request);
// patch_token_sid with the account's session token, when it has one.
void patch_with_session_token(http_request* request);

int auth_required1(http_request* request);
int auth_required(http_request* request);
// auth_required1 for a handler that reads the reply itself: the reply is
// parsed once, into out (null when it is no JSON), with the same checks
// and answers. *mended (optional) is left empty, or holds the reader's
// error when pieces that are no UTF-8 had to be replaced.
int auth_required_parsed(http_request* request, nlohmann::ordered_json& out, std::string* mended = nullptr);
// The common first step of storage reply handlers: 4 when the session was
// renewed (return it as the handler's answer); 0 with obj an object when
// there is a JSON object to evaluate; 0 with obj null otherwise.
int32_t xjson_obj(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data,
                  nlohmann::json& obj);
// Error handler of the storage and edit requests: 403 token renewal,
// redirects (same origin only; /auth/ means log in again), else the
// default rules.
bool zv_protocol_error_handler(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// Parses a reply (after a UTF-8 byte-order mark) with the JSON reader; a
// text with pieces that are no UTF-8 is read with them replaced
// (mend_json_utf8). On failure out is null and code/name are the reader's
// error id and text.
bool parse_json_reply(std::string_view text, nlohmann::json& out, int& code, std::string& name);
// The same into the order-keeping form; *mended (optional) as for
// auth_required_parsed.
bool parse_json_reply(std::string_view text, nlohmann::ordered_json& out, int& code, std::string& name,
                      std::string* mended = nullptr);
// A member of a reply object as text: strings as they are, whole numbers in
// decimal, "" for anything else or a missing member.
std::string reply_member_text(const nlohmann::json& obj, const char* key);
// A member that holds a whole non-negative number (as text or number); 0
// otherwise.
uint64_t reply_member_u64(const nlohmann::json& obj, const char* key);

// 0 when the token is a string or primitive whose text equals name, else -1.
int json_key_equals(const char* json, const jsmn_token& token, const char* name);
// Prints the token tree on standard output (keys and strings in single
// quotes, two blanks per level, array items after "   - ").
void dump_json_tokens(const char* json, const jsmn_token* tokens, int count);

// --- storage initialisation ----------------------------------------------

// The storage token into token (its length; 0 when there is none): from the
// settings when "ts", "st", "bi", "si" and a user id are all known, else
// through Initialize (logging in first when session is empty).
int get_token_sid(uint32_t slot, Account& account, std::string& session, std::string& token);
// Reply handler of Initialize (reply buffer = the token).
int32_t xjson_init(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);
// The raw text of one top-level key of a JSON object text, or nullopt.
std::optional<std::string> get_user_info(std::string_view json, const char* key);

// The Initialize URL of the account (login URL-encoded in the query).
std::string initialize_url(const Account& account);

// --- task starter -----------------------------------------------------------

constexpr int32_t TASK_CANCELED = -89;

struct task_record;
using task_run_fn = std::function<void(task_record*)>;
using task_stop_fn = std::function<void(void* context, int32_t status)>;

// A task's record, kept by the starter for as long as the task runs.
struct task_record {
  void* context = nullptr;  // the Account, or the drive's mount point text
  task_run_fn run_cb;
  task_stop_fn stop_cb;  // stored with the task; nothing calls it
};

// Stores the callbacks, starts a detached thread that runs run_cb(record)
// and returns 1 at once. The thread also drops its connection handles when
// the task body returns. Throws std::system_error ("thread constructor
// failed") when no thread can be made.
int start_task(task_record* record, task_run_fn run, task_stop_fn stop);
// Waits at most timeout_ms (real time: shutdown does not cut it) for every
// started task other than the caller's own (when a task calls it) to end;
// the number of those still running afterwards (0 = all ended, so the state
// they used may be freed).
size_t join_tasks(uint64_t timeout_ms);
size_t running_tasks();
