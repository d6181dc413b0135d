// Fendo's HTTP client of the portal: a thin layer over the libcurl easy
// interface.
//
// - Handles: every thread owns ten slots (0..9) of cached easy handles; the
//   callers fix the slot (0 the pull and its logins, 1 the sync transfers,
//   lock and links, 2 edit-in-place). A handle is used by its own thread
//   only, so nothing here locks. A slot's handle keeps its connections and
//   in-memory cookies; its options are reset after every request.
// - One request (http_get_ex) is one http_request record and one or more
//   attempts: the reply handler (after 200/206) or the error handler (after
//   anything else) decides whether the request is sent again. Every resend
//   is bounded: error resends by the retry rule (retry_delay: at most 19,
//   growing random delays), reply-handler resends by the same rule except
//   the immediate resend after a renewed session (answer 4, bounded by
//   HTTP_MAX_RENEWED_RESENDS), redirects by HTTP_MAX_REDIRECTS, and the
//   whole request by HTTP_MAX_ATTEMPTS. Nothing is resent once shutdown has
//   begun, and every wait goes through the clock seam.
// - Redirects are never followed by libcurl. A redirect target is used for
//   the next attempt only when it has the scheme of the current URL and the
//   host and port of the account's server (compared on the parsed URL), so
//   a body or URL carrying token_sid never goes to another origin.
// - TLS peer and host verification are always on. The environment variable
//   FENDO_CA_FILE may name a PEM file of trusted roots that replaces the
//   system's bundle (tests trust the emulator's test CA this way).
// - FENDO_DEBUG (set to anything) switches libcurl's verbose trace on; its
//   lines go through the log line, so secrets and cookies are masked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct Account;

constexpr uint32_t HTTP_SLOTS = 10;
constexpr uint32_t HTTP_SLOT_PULL = 0;
constexpr uint32_t HTTP_SLOT_SYNC = 1;
constexpr uint32_t HTTP_SLOT_EDIT = 2;

// Request results besides 0, libcurl codes and HTTP statuses.
constexpr int HTTP_RESULT_NO_HANDLE = -1;
constexpr int HTTP_RESULT_BAD_REQUEST = 600;    // NULL URL or account, or an unknown exception
constexpr int HTTP_RESULT_CENTRAL_HOST = 404;   // URL on the central account host: nothing sent
constexpr int HTTP_RESULT_NOT_MODIFIED = 304;
// The reply handler kept asking for the request again past the bound (or
// during shutdown): the reply was not accepted, try again later.
constexpr int HTTP_RESULT_GAVE_UP = 11;

// Reply handler answers; any other value asks for the request again.
constexpr int32_t HTTP_REPLY_DONE = 0;
constexpr int32_t HTTP_REPLY_WRONG_PASSWORD = 3;
constexpr int32_t HTTP_REPLY_RENEWED = 4;  // session renewed: send again at once

constexpr int HTTP_RETRY_LIMIT = 19;               // retries granted by retry_delay per request
constexpr int HTTP_MAX_RENEWED_RESENDS = 128;      // immediate resends after answer 4
constexpr int HTTP_MAX_REDIRECTS = 10;
constexpr int HTTP_MAX_ATTEMPTS = 300;             // backstop over every kind of resend
constexpr size_t HTTP_API_TEXT_MAX = 9;            // characters of the API level header that count
// A reply kept in memory larger than this is refused before anyone reads
// it (a snapshot page is far smaller).
constexpr uint64_t HTTP_MAX_REPLY_BYTES = 64ull << 20;
// Request result of a reply refused for passing its size bound.
constexpr int HTTP_RESULT_TOO_LARGE = 27;

constexpr const char* HTTP_USER_AGENT = "User-Agent: Zelvora.Disk/24.0.27.91 (ZelvanCloud; Windows NT; RU)";
// Host of the service's central account server; URLs naming it are refused.
constexpr const char* HTTP_CENTRAL_ACCOUNT_HOST = "accounts.zelvan.net";

struct http_request;

// Reply handler: called after a 200 or 206 reply. reply_buf (may be NULL)
// already holds the first reply_size - 1 bytes of the reply; the whole reply
// is in request->reply. Texts a handler places in reply_buf (a session id,
// a token, a link) are never cut.
using http_reply_handler =
    std::function<int32_t(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data)>;
// Error handler: called after every other outcome; true sends the request again.
using http_error_handler =
    std::function<bool(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data)>;

// One request and its reply; lives for one http_get_ex call (all attempts).
struct http_request {
  std::string url;          // URL of the current attempt
  Account* account = nullptr;  // borrowed (or owned_account for the command modes)
  std::string post_body;    // form body; empty for a GET. Patched tokens are sent by later attempts
  std::string extra_header;  // one "Name: value" line, or empty
  int32_t http_status = 0;
  int32_t curl_result = 0;
  std::string content_type;  // "unknown" when the reply named none
  std::string redirect_url;  // the target the last reply named, empty when none
  uint64_t bytes_received = 0;
  int64_t content_length = -1;
  std::string reply;  // body kept in memory; empty when it went to a file or was empty
  int32_t retry_count = 0;       // retries granted by retry_delay
  int32_t auth_retry_count = 0;  // session repairs for this request (re-logins, token renewals)
  uint8_t not_storage = 0;       // URL lacks "/desktop_app/storage.php": never paused
  uint32_t slot = 0;
  std::string error_text;  // an error reply a handler keeps for its caller
  double total_size = 0;   // bytes of the whole transfer (progress notices)
  double done_size = 0;    // bytes present before this transfer (resume offset) or already sent
  uint64_t part_remaining = 0;  // upload: bytes of the current part still to read
  uint64_t start_ms = 0;
  uint64_t last_notice_ms = 0;
  std::string progress_path;  // path named in progress notices; empty: none
  std::string watch_path;     // upload: the file watched for changes
  FILE* upload_fp = nullptr;
  FILE* download_fp = nullptr;  // receives the body; NULL: body kept in memory
  uint8_t abort = 0;            // set by the upload read callback when the file changed
  uint64_t upload_mtime = 0;
  uint8_t content_disposition = 0;  // the reply carried Content-Disposition
  uint8_t cookies_changed = 0;      // a reply set a cookie: the jar is written
  uint8_t long_transfer = 0;        // ran past a second: the thread's wait hook has run
  // First byte of the reply's "Content-Range: bytes a-b/n" (a resumed
  // download checks it); -1 when the reply named none.
  int64_t range_start = -1;
  // Most body bytes one reply may carry (a 206 counts from its
  // Content-Range start); -1: HTTP_MAX_REPLY_BYTES for a reply kept in
  // memory, no bound for one that goes to a file. The portal's answer in
  // JSON to a request for a file is bound by HTTP_MAX_REPLY_BYTES.
  int64_t body_limit = -1;
  uint64_t body_bytes = 0;  // body bytes of the current attempt
  uint8_t too_large = 0;    // the reply passed its bound and was refused

  int32_t redirect_count = 0;  // redirects followed
  int32_t renewed_resends = 0;  // immediate resends after reply-handler answer 4
  int32_t attempts = 0;
  std::unique_ptr<Account> owned_account;  // http_request_new only

  http_request();
  ~http_request();
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;
};

std::string get_user_agent();

// The calling thread's handle of the slot, created when empty; NULL when
// libcurl cannot make one or the slot is above 9.
void* curl_cached_init(uint32_t slot, Account* account);
// Destroys the calling thread's handle of the slot, if any.
void curl_cached_cleanup(uint32_t slot);
// Destroys all of the calling thread's handles (a task thread's last step).
void curl_cached_cleanup_all();

// One portal request. The POST body is used only when body and length are
// both non-zero. progress_path switches the progress callback on (notices
// only with a download file); download_fp receives the body; total_size and
// offset feed the progress notices (offset is also the resume base). The
// first reply_size - 1 bytes of an accepted reply are copied into reply_buf;
// out_len receives how many. user_data goes to both handlers.
// body_limit: see http_request::body_limit; a reply past it ends the
// transfer, is not sent again and gives HTTP_RESULT_TOO_LARGE.
int http_get_ex(uint32_t slot, const char* url, Account* account, const char* post_body, uint64_t post_len,
                const char* extra_header, const http_reply_handler& reply_handler,
                const http_error_handler& error_handler, const char* progress_path, FILE* download_fp,
                double total_size, uint64_t offset, std::string* reply_buf, size_t reply_size, size_t* out_len,
                void* user_data, int64_t body_limit = -1);
int http_get(uint32_t slot, const char* url, Account* account, const char* post_body, uint64_t post_len,
             const char* extra_header, const http_reply_handler& reply_handler, const http_error_handler& error_handler,
             const char* progress_path, FILE* download_fp, double total_size, uint64_t offset, std::string* reply_buf,
             size_t reply_size, void* user_data);

// A heap request for a command mode: NULL below four arguments; else its
// own Account from arguments 1..3 (server, login, password).
std::unique_ptr<http_request> http_request_new(int argc, const char* const* argv);

// The retry rule: counts one more retry; false past HTTP_RETRY_LIMIT or
// during shutdown; else sleeps (rand % 6000 + 1) * (counter + 1) ms and
// answers true (false when shutdown cut the sleep). On a thread that backs
// off per item (http_set_item_backoff) at most HTTP_ITEM_RETRIES retries
// of at most a second each.
bool retry_delay(int32_t* counter);

// The sync tasks' transfers: a failure that may pass is handed back at
// once (after at most HTTP_ITEM_RETRIES quick resends, and without the
// wait after a 5xx reply), and the item waits alone with its own back-off
// (sync_backoff.h) while the task goes on with the others. Per thread.
constexpr int HTTP_ITEM_RETRIES = 2;
constexpr uint32_t HTTP_ITEM_RETRY_MAX_MS = 1000;
void http_set_item_backoff(bool on);
bool http_item_backoff();
// A thread of a task's own transfers (the down-sync's fetchers, the
// up-sync's senders): it backs off per item, and its connections go when
// the body returns.
std::thread http_transfer_thread(std::function<void()> body);
// A setting of a task's connections (a registry value, 1..max_value):
// default_value when missing or out of range (logged).
int http_connections_setting(const char* name, int default_value, int max_value);
// The wait after a reply of 500 or more before its error handler decides
// (none on a thread that backs off per item); false when the wait was cut
// short (a stop, or the thread's deadline).
bool http_wait_after_server_error(int http_status);

bool http_default_error_handler(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// How the default error handler treats an outcome before any retry is
// granted (pure; the table the handler follows).
enum http_retry_class {
  HTTP_NO_RETRY = 0,          // reported at once
  HTTP_RETRY_TRANSPORT = 1,   // network error: retry_delay decides
  HTTP_RETRY_STATUS = 2,      // 502/503: retry_delay decides
  HTTP_RETRY_GATEWAY = 3,     // 504: retry_delay, unless an upload's file changed
  HTTP_NO_RETRY_TLS = 4,      // 35: "Incompatible SSL"
  HTTP_NO_RETRY_DOWNLOAD = 5,  // 28 into a file: kept for a later pass
};
// Class of the transport error alone (curl_result != 0), or HTTP_NO_RETRY
// when the status rules decide.
http_retry_class http_transport_retry_class(int curl_result, bool download_file, bool update_or_upload);
// Class of the status rules (after a transport error was not retried).
http_retry_class http_status_retry_class(int curl_result, int http_status, bool download_file, bool shutting_down);

// --- URL helpers -----------------------------------------------------------

// True when the URL is http(s) on the host and port of the server text
// ("host" or "host:port"; without a port, the scheme's default port),
// compared on the parsed URL.
bool url_on_host(const std::string& url, const std::string& server);
// True when target may receive what the current URL carries: the same
// scheme as current and url_on_host(target, server).
bool url_same_origin(const std::string& target, const std::string& current, const std::string& server);
// Replaces the whole value of every "name=" parameter (at the start, or
// after "?" or "&") by value; the text is unchanged when there is none.
std::string replace_param_value(std::string_view text, std::string_view name, std::string_view value);

// The portal's answer in JSON (no Content-Disposition), not an item's
// bytes; known once the reply's headers are in.
bool is_json_reply(const http_request& r);

// --- callbacks shared with the upload transport ---------------------------
size_t http_write_func(char* data, size_t size, size_t nmemb, void* request);
size_t http_header_func(char* data, size_t size, size_t nitems, void* request);
int http_progress_func(void* request, int64_t dl_total, int64_t dl_now, int64_t ul_total, int64_t ul_now);
// Performs the transfer on the handle and fills the request's outcome
// (libcurl result, status, content type, redirect target, bytes received,
// content length) and the peer the error handler logs. The transfer's
// seconds.
double http_perform(void* curl, http_request* request);
// Writes the handle's cookies to the account's cookie file after a reply
// that set one, so other handles and processes find the session; a reply
// that set none leaves the file as it is (rewriting it per request cost a
// file write for every download). The file is replaced whole (0600): a
// reader never finds it empty or half written.
void http_flush_cookies(void* curl, const http_request* request);
// Sets the options every request needs: TLS verification (and the CA file),
// no signals, http(s) only, and the verbose trace under FENDO_DEBUG.
void http_common_options(void* curl);
// The options of one transfer of the request: its URL, the connect
// time-out, the stall limit (under 10 bytes/s for 420 s), the reply and
// header callbacks, no redirects followed by libcurl, the progress callback
// when progress is reported; then http_common_options.
void http_transfer_options(void* curl, http_request* request, long connect_timeout_s, bool progress);
// Writes a libcurl verbose trace text to the log, secrets masked.
std::string mask_curl_trace(const std::string& text);
