/*
 * Sends HTTP requests through libcurl handles cached per thread and slot, and decides whether an
 * answer is accepted, sent again or given up. http_get_ex builds a request and hands it to
 * http_get1, whose loop prepares the handle, runs one attempt and then asks the reply handler or
 * the error handler what to do. During the transfer the header callback fills the fields that the
 * write callback needs to bound the body. The request object carries counters across attempts,
 * while outcome fields are cleared before each one. Handles keep cookies and connections between
 * requests, but their options are reset.
 */
#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <type_traits>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"

// curl_easy_setopt takes the callback through a variadic argument, so a mismatch of parameter
// types might go unnoticed by the compiler; this makes it a build error.
static_assert(std::is_same_v<curl_off_t, int64_t>, "progress callback signature");

http_request::http_request() = default;
http_request::~http_request() = default;

namespace {

// Per request values the error handler logs; read before the handle is reset.
struct peer_info {
  std::string ip;
  long os_errno = 0;
};
// Overwritten by each http_perform on this thread. http_default_error_handler reads it after the
// attempt has reset the handle, so it must run on the same thread and before another request.
thread_local peer_info t_last_peer;

// A curl handle must not be used by two threads at once, hence one set per thread. The destructor
// closes what is left when the thread ends.
struct curl_slots {
  CURL* h[HTTP_SLOTS] = {};
  ~curl_slots() {
    for (CURL*& c : h)
      if (c) {
        curl_easy_cleanup(c);
        c = nullptr;
      }
  }
};
thread_local curl_slots t_slots;

std::once_flag g_curl_once;
// Shared by all threads, so the pause state is read afresh about once in three seconds for the
// whole process rather than once per transfer.
std::atomic<uint64_t> g_last_pause_check_s{0};

uint32_t next_random() {
  // The thread id is mixed into the seed so that threads draw different delays even where
  // random_device repeats its values.
  thread_local std::minstd_rand rng(static_cast<uint32_t>(std::random_device{}() ^ current_thread_id()));
  return static_cast<uint32_t>(rng());
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Header names are case-insensitive. The casts matter because tolower is undefined for negative
// char values.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The first byte of a "bytes a-b/n" range value; -1 for anything else.
int64_t content_range_start(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!starts_with_ci(value, "bytes ")) return -1;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  int64_t start = 0;
  size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    // Stops before the multiplication could overflow: up to this bound, ten times start plus 9
    // still fits into int64_t.
    if (start > (INT64_MAX - 9) / 10) return -1;
    start = start * 10 + (value[digits] - '0');
  }
  return digits > 0 && digits < value.size() && value[digits] == '-' ? start : -1;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The URL line of each attempt: an empty line, then time, thread and URL.
void log_request_url(const std::string& url) {
  char tid[16];
  snprintf(tid, sizeof tid, "%04llu", static_cast<unsigned long long>(log_thread_id()));
  // Through the log's buffers: a write of its own per request was two
  // calls per file.
  log_text("\n[" + now_time_str() + "] " + tid + " " + url + "\n");
}

void print_plain_line(const char* what, int number, bool with_number) {
  if (with_number) printf("[%s] %s=%i\n", now_time_str().c_str(), what, number);
  else printf("[%s] %s\n", now_time_str().c_str(), what);
  fflush(stdout);
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// http_transport_retry_class does not retry.
int shutdown_progress_func(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (is_shutting_down()) {
    LOG_TRACE("Shutdown ON.");
    return 1;
  }
  return 0;
}

// The data has no terminating zero and may hold several lines, so it is cut by size and each line
// is masked before it reaches the log.
int debug_func(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* mark = nullptr;
  switch (type) {
    case CURLINFO_TEXT: mark = "* "; break;
    case CURLINFO_HEADER_IN: mark = "< "; break;
    case CURLINFO_HEADER_OUT: mark = "> "; break;
    default: return 0;  // bodies and TLS records stay out of the trace
  }
  std::string text(data, size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) log_plain("%s%s\n", mark, mask_curl_trace(line).c_str());
    start = end + 1;
  }
  return 0;
}

// The cookie file is fed to the handle's cookie engine line by line: a file
// named through CURLOPT_COOKIEFILE stays on a list that curl_easy_reset
// drops without freeing (libcurl 7.88), one leak per handle.
void load_cookie_file(CURL* h, const std::string& path) {
  curl_easy_setopt(h, CURLOPT_COOKIELIST, "#");  // switches the engine on, adds nothing
  if (path.empty()) return;
  std::string text = read_file(path.c_str());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In the Netscape format a leading # marks a comment, except for the prefix #HttpOnly_, which
    // belongs to a real cookie; skipping those would lose such cookies.
    if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
    if (rc != CURLE_OK) LOG_ERROR("Cookie not loaded: %s", curl_easy_strerror(rc));
  }
}

// Drops the options, which may still point into a finished request, but keeps the handle's
// cookies, DNS cache and live connections. A slot without a handle is left as it is.
void reset_slot(uint32_t slot) {
  if (slot < HTTP_SLOTS && t_slots.h[slot]) curl_easy_reset(t_slots.h[slot]);
}

struct parsed_url {
  std::string scheme, host;
  long port = 0;  // 0 when the URL names none and no default was asked for
};

// Fills out with lower-case scheme and host. For an https URL without a port, default_port gives
// 443 and otherwise 0. Once a step fails the later ones are skipped, and all paths past the first
// check meet at the same release of the curl strings.
bool parse_url(const std::string& url, parsed_url& out, bool default_port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    CURLUcode pc = curl_url_get(u, CURLUPART_PORT, &port, default_port ? CURLU_DEFAULT_PORT : 0);
    if (pc == CURLUE_OK) out.port = std::atol(port);
    else if (pc == CURLUE_NO_PORT) out.port = 0;
    else ok = false;
  }
  if (ok) {
    out.scheme = lower(scheme);
    out.host = lower(host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return ok;
}

// Copies the first size - 1 bytes of the reply into the caller's buffer.
void copy_reply(const http_request& r, std::string* buf, size_t size, size_t* out_len) {
  if (!buf) return;
  // One byte of size is held back as for a C string: size 16 takes at most 15 bytes, and size 0
  // takes none.
  size_t n = size ? std::min(r.reply.size(), size - 1) : 0;
  buf->assign(r.reply, 0, n);
  if (out_len) *out_len = n;
}

// Leaves redirect_url and the counters alone: the loop of http_get1 still needs them for the next
// attempt.
void clear_outcome(http_request& r) {
  r.reply.clear();
  r.http_status = 0;
  r.curl_result = 0;
  r.content_type.clear();
}

// too_large goes first because libcurl reports a refused body as a plain write error. After that a
// curl error hides the status: a timeout after a 200 gives 28, while a complete transfer with 404
// gives 404.
int final_result(const http_request& r) {
  if (r.too_large) return HTTP_RESULT_TOO_LARGE;
  return r.curl_result ? r.curl_result : r.http_status;
}

// The most body bytes the current reply may still take.
uint64_t body_room(const http_request& r) {
  uint64_t limit;
  // The bound of an item's bytes does not hold for the portal's answer in
  // their place: a session's end or "not found" is longer than a small file.
  const bool answer = r.download_fp && is_json_reply(r);
  if (r.body_limit >= 0 && !answer) {
    // body_limit is the size of the whole item, so a resumed part may take just the rest. With
    // limit 1000, range start 400 and 100 bytes already taken, 500 remain. The min keeps a start
    // beyond the limit from wrapping below zero.
    limit = static_cast<uint64_t>(r.body_limit);
    if (r.range_start > 0) limit -= std::min(limit, static_cast<uint64_t>(r.range_start));
  } else if (!r.download_fp || answer) {
    limit = HTTP_MAX_REPLY_BYTES;
  } else {
    // A file download for which the caller gave no limit is unbounded.
    return UINT64_MAX;
  }
  return limit > r.body_bytes ? limit - r.body_bytes : 0;
}

// The arguments that stay the same over all attempts. The handlers are held by reference, so they
// must outlive the call; http_get_ex fills the fields by position, so their order matters there.
struct call_args {
  uint32_t slot;
  Account* account;
  const http_reply_handler& reply_handler;
  const http_error_handler& error_handler;
  const char* progress_path;
  double total_size;
  std::string* buf;
  size_t buf_size;
  size_t* out_len;
  void* user_data;
};

// One attempt: options, transfer, outcome fields. The handle is reset at
// the end, so handlers may run further requests on the same slot.
void perform_attempt(http_request& r, CURL* h, const call_args& a) {
  http_transfer_options(h, &r, 10L, a.progress_path != nullptr);
  // A long transfer without progress notices still ends at shutdown (a
  // body fetched ahead of the down-sync).
  if (!a.progress_path && (contains(r.url, "action=Snapshot") || r.download_fp)) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, shutdown_progress_func);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &r);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // libcurl keeps the pointer to this list and does not copy it, so it is freed only after the
  // transfer, once the option has been cleared.
  curl_slist* headers = curl_slist_append(nullptr, HTTP_USER_AGENT);
  if (!r.extra_header.empty()) headers = curl_slist_append(headers, r.extra_header.c_str());
  if (!r.post_body.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. CURLOPT_POSTFIELDS does not copy, so
    // post_body must not change until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.post_body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.post_body.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  } else {
    LOG_TRACE("GET l=%i, p=%p", 0, static_cast<const void*>(nullptr));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  double seconds = http_perform(h, &r);
  long status = r.http_status;

  // content_length is -1 when the server named none; then there is nothing to compare.
  if (r.content_length >= 0 && static_cast<uint64_t>(r.content_length) != r.bytes_received)
    LOG_TRACE("WARNING: incomplete download (%.0f of %.0f)", static_cast<double>(r.bytes_received),
              static_cast<double>(r.content_length));
  LOG_TRACE("(%li) => %.0f bytes in %.0fs (curl_res=%i, retry=%i,%i) %s", status,
            static_cast<double>(r.bytes_received), seconds, r.curl_result, r.retry_count, r.auth_retry_count,
            r.url.c_str());
  if (!r.reply.empty() && r.reply.size() != r.bytes_received)
    LOG_TRACE("WARNING: %.0f != %llu", static_cast<double>(r.bytes_received),
              static_cast<unsigned long long>(r.reply.size()));

  // Done before the reply or error handler runs, so a new handle that a handler opens for the same
  // account already finds the changed cookies in the file.
  http_flush_cookies(h, &r);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_reset(h);
}

// The routine: attempts until a handler is content or a bound is reached.
int http_get1(http_request& r, const std::string& url, const call_args& a) {
  r.url = url;
  r.account = a.account;
  r.slot = a.slot;
  for (;;) {
    // Emptied before each attempt, so a failed one does not leave the reply of the one before it
    // with the caller.
    if (a.buf) a.buf->clear();
    if (a.out_len) *a.out_len = 0;
    // Asked for anew in each round: the last attempt reset the options, and a handler may have
    // closed the slot meanwhile.
    CURL* h = static_cast<CURL*>(curl_cached_init(a.slot, a.account));
    if (!h) {
      LOG_ERROR("cURL init failed!");
      return HTTP_RESULT_NO_HANDLE;
    }
    // Consumed once: the target becomes the URL of this and later attempts, and the field is free
    // for what the next transfer reports.
    if (!r.redirect_url.empty()) {
      r.url = std::move(r.redirect_url);
      r.redirect_url.clear();
    }
    clear_outcome(r);
    // The callbacks fill these during the transfer. A range_start or body_bytes left from the
    // attempt before would make body_room too small.
    r.content_disposition = 0;
    r.range_start = -1;
    r.body_bytes = 0;
    r.too_large = 0;
    if (r.download_fp) {
      r.progress_path = a.progress_path ? a.progress_path : "";
      r.total_size = a.total_size;
      r.start_ms = now_ms();
    }
    r.not_storage = contains(r.url, "/desktop_app/storage.php") ? 0 : 1;
    ++r.attempts;
    log_request_url(r.url);
    perform_attempt(r, h, a);

    bool completed = r.curl_result == CURLE_OK;
    // A connection that breaks at the end may still have delivered a JSON answer. The status test
    // below still applies, and the reply handler judges the text.
    if (r.curl_result == CURLE_RECV_ERROR && contains(r.content_type, "application/json")) {
      LOG_TRACE("Possible non-fatal error, attempt to continue...");
      completed = true;
    }

    if (completed && (r.http_status == 200 || r.http_status == 206 || r.http_status == 304)) {
      copy_reply(r, a.buf, a.buf_size, a.out_len);
      // Nothing changed, so the reply handler is not asked.
      if (r.http_status == 304) return HTTP_RESULT_NOT_MODIFIED;
      if (!a.reply_handler) return 0;
      int32_t answer = a.reply_handler(&r, a.buf, a.buf_size, a.user_data);
      if (answer == HTTP_REPLY_DONE) return 0;
      if (answer == HTTP_REPLY_WRONG_PASSWORD) {
        LOG_TRACE("Will not retry (%i), wrong password", answer);
        return 0;
      }
      LOG_TRACE("Will retry (%i)", answer);
      if (is_shutting_down() || r.attempts >= HTTP_MAX_ATTEMPTS) {
        LOG_ERROR("Reply not accepted, giving up (%i attempts)", r.attempts);
        return HTTP_RESULT_GAVE_UP;
      }
      // A renewed session is worth sending at once, so it skips retry_delay and has its own bound.
      // Without that bound, a server that renews again and again would be asked without pause up
      // to HTTP_MAX_ATTEMPTS.
      if (answer == HTTP_REPLY_RENEWED) {
        if (++r.renewed_resends > HTTP_MAX_RENEWED_RESENDS) {
          LOG_ERROR("Session renewed %i times for one request, giving up", r.renewed_resends - 1);
          return HTTP_RESULT_GAVE_UP;
        }
      } else if (!retry_delay(&r.retry_count)) {
        LOG_ERROR("Reply not accepted after %i retries, giving up", r.retry_count - 1);
        return HTTP_RESULT_GAVE_UP;
      }
      clear_outcome(r);
      r.redirect_url.clear();  // a 200 reply is no redirect
      continue;
    }

    // A caller with a deadline gives up instead of waiting past it.
    if (!http_wait_after_server_error(r.http_status) && zv::thread_deadline() != 0) return final_result(r);
    // Without an error handler the first failure is final. A redirect is therefore followed only
    // when the handler asks for another attempt.
    if (!a.error_handler || !a.error_handler(&r, a.buf, a.buf_size, a.user_data)) return final_result(r);
    // This bound holds across all causes of a resend, whatever the separate counters of the
    // handlers say.
    if (is_shutting_down() || r.attempts >= HTTP_MAX_ATTEMPTS) {
      LOG_ERROR("Will not send again (%i attempts, shutdown=%i)", r.attempts, is_shutting_down());
      return final_result(r);
    }
    if (!r.redirect_url.empty()) {
      // A refused target is dropped and the loop sends the old URL again; the request does not
      // leave the account's server.
      if (!url_same_origin(r.redirect_url, r.url, r.account->server)) {
        LOG_ERROR("Will not follow redirect: %s -> %s", r.account->server.c_str(), r.redirect_url.c_str());
        r.redirect_url.clear();
      } else if (++r.redirect_count > HTTP_MAX_REDIRECTS) {
        LOG_ERROR("Too many redirects (%i)", r.redirect_count - 1);
        return final_result(r);
      }
    }
    clear_outcome(r);
  }
}

}  // namespace

std::string get_user_agent() { return HTTP_USER_AGENT; }

// Runs the transfer and copies its results into the request, since the strings from
// curl_easy_getinfo belong to the handle. Returns the seconds taken. The status stays 0 when no
// response arrived.
double http_perform(void* curl, http_request* request) {
  CURL* h = static_cast<CURL*>(curl);
  http_request& r = *request;
  CURLcode rc = curl_easy_perform(h);
  r.curl_result = static_cast<int32_t>(rc);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  r.http_status = static_cast<int32_t>(status);
  char* ctype = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype);
  r.content_type = ctype ? ctype : "unknown";
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  // Set but not cleared here, so the caller must have emptied redirect_url before.
  if (redirect) r.redirect_url = redirect;
  curl_off_t got = 0, length = -1;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  r.bytes_received = static_cast<uint64_t>(got);
  r.content_length = length;
  double seconds = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &seconds);
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  t_last_peer.ip = ip && *ip ? ip : "unknown";
  t_last_peer.os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &t_last_peer.os_errno);
  return seconds;
}

void http_flush_cookies(void* curl, const http_request* request) {
  if (request == nullptr || !request->cookies_changed) return;
  const Account* account = request->account;
  if (!account || account->cookie_file.empty()) return;
  // Not libcurl's own jar writer: it empties the file before it writes the
  // new one, and a handle of another thread or process that loads the file
  // meanwhile starts without the session. The jar is written whole beside
  // the file and renamed into place, and only when it changed.
  curl_slist* cookies = nullptr;
  if (CURLcode rc = curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_COOKIELIST, &cookies); rc != CURLE_OK) {
    LOG_ERROR("Cookies not read: %s", curl_easy_strerror(rc));
    return;
  }
  std::string jar = "# Netscape HTTP Cookie File\n";
  // Each entry is already a Netscape line, the form load_cookie_file reads back.
  for (const curl_slist* c = cookies; c; c = c->next) jar.append(c->data).append("\n");
  curl_slist_free_all(cookies);
  if (read_file(account->cookie_file.c_str()) == jar) return;
  if (const int err = zv::write_file_atomic(account->cookie_file, jar); err != 0)
    LOG_ERROR("Can't write %s, err=%i", account->cookie_file.c_str(), err);
}

// Applied both when a handle is fetched and when transfer options are set, because curl_easy_reset
// wipes these along with the rest.
void http_common_options(void* curl) {
  CURL* h = static_cast<CURL*>(curl);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca = std::getenv("FENDO_CA_FILE");
  if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  // Without this libcurl may use signals for resolver timeouts, which does not work in a program
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (std::getenv("FENDO_DEBUG")) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_func);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
}

// The request is passed to the callbacks as a raw pointer and must live until the handle is reset
// or gets another one. No limit is set on the total time: a transfer may run as long as it keeps
// moving.
void http_transfer_options(void* curl, http_request* request, long connect_timeout_s, bool progress) {
  CURL* h = static_cast<CURL*>(curl);
  curl_easy_setopt(h, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  // The transfer fails when it stays under 10 bytes per second for the time set below.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 10L);
  // A stalled transfer ends sooner for a caller that must answer in time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, zv::thread_deadline() != 0 ? 30L : 420L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_write_func);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, request);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_header_func);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, request);
  // libcurl must not follow redirects itself; http_get1 first checks the target against the
  // account's server.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, http_progress_func);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  http_common_options(h);
}

// Returns the thread's handle for the slot, or null for a bad slot or a failed init. The cookie
// file is read only when the handle is created; a reused handle goes on with the cookies it holds.
void* curl_cached_init(uint32_t slot, Account* account) {
  if (slot >= HTTP_SLOTS) {
    LOG_ERROR("Bad connection slot %u", slot);
    return nullptr;
  }
  std::call_once(g_curl_once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    log_plain("%s\n", curl_version());
    log_plain("SSL=%s\n", info && info->ssl_version ? info->ssl_version : "none");
  });
  CURL*& h = t_slots.h[slot];
  if (!h) {
    LOG_TRACE("CURL init (%i)", slot);
    h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    std::string cookies = account ? account->cookie_file : std::string();
    load_cookie_file(h, cookies);
    LOG_TRACE("cookie_file (INIT %i) = %s", slot, cookies.c_str());
  } else {
    // Some of these survive if the handle was used without a reset, and the HTTP version is lost
    // after one, so both are put into a known state.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  }
  http_common_options(h);
  return h;
}

void curl_cached_cleanup(uint32_t slot) {
  if (slot >= HTTP_SLOTS) return;
  // The reference lets the slot itself be nulled, so the next curl_cached_init makes a new handle
  // and reads the cookie file again.
  CURL*& h = t_slots.h[slot];
  if (h) {
    curl_easy_cleanup(h);
    h = nullptr;
  }
}

void curl_cached_cleanup_all() {
  for (uint32_t s = 0; s < HTTP_SLOTS; ++s) curl_cached_cleanup(s);
}

int http_get_ex(uint32_t slot, const char* url, Account* account, const char* post_body, uint64_t post_len,
                const char* extra_header, const http_reply_handler& reply_handler,
                const http_error_handler& error_handler, const char* progress_path, FILE* download_fp,
                double total_size, uint64_t offset, std::string* reply_buf, size_t reply_size, size_t* out_len,
                void* user_data, int64_t body_limit) {
  if (!url || !account) return HTTP_RESULT_BAD_REQUEST;
  // Matches the host name anywhere in the URL, query included.
  if (std::strstr(url, HTTP_CENTRAL_ACCOUNT_HOST)) return HTTP_RESULT_CENTRAL_HOST;
  std::string u = url;
  if (account->mode == 1) {
    // A URL ending in "/" starts its query here; any other is taken to have one already, as in
    // "storage.php?action=X", which becomes "storage.php?action=X&disk_mode=elastic".
    u += (!u.empty() && u.back() == '/') ? "?" : "&";
    u += "disk_mode=elastic";
  }
  http_request r;
  // Without a body the request goes out as a GET.
  if (post_body && post_len) r.post_body.assign(post_body, post_len);
  if (extra_header) r.extra_header = extra_header;
  r.download_fp = download_fp;
  r.body_limit = body_limit;
  // The offset counts for progress figures alone; a Range header has to come in through
  // extra_header.
  r.done_size = static_cast<double>(offset);
  call_args a{slot, account, reply_handler, error_handler, progress_path, total_size,
              reply_buf, reply_size, out_len, user_data};
  int result;
  try {
    result = http_get1(r, u, a);
  } catch (int e) {
    print_plain_line("CURL throw", e, true);
    zv::wait_ms(2000);
    // The handle may still point into r and its callbacks' data, and r is destroyed when this
    // function is left, so the reset comes before the rethrow. Exceptions of other types end as a
    // result code instead.
    reset_slot(slot);
    throw;
  } catch (...) {
    print_plain_line("CURL unknown exception", 0, false);
    zv::wait_ms(2000);
    result = HTTP_RESULT_BAD_REQUEST;
  }
  reset_slot(slot);
  return result;
}

int http_get(uint32_t slot, const char* url, Account* account, const char* post_body, uint64_t post_len,
             const char* extra_header, const http_reply_handler& reply_handler, const http_error_handler& error_handler,
             const char* progress_path, FILE* download_fp, double total_size, uint64_t offset, std::string* reply_buf,
             size_t reply_size, void* user_data) {
  return http_get_ex(slot, url, account, post_body, post_len, extra_header, reply_handler, error_handler,
                     progress_path, download_fp, total_size, offset, reply_buf, reply_size, nullptr, user_data);
}

// Builds a request that owns its account from argv[1] to argv[3]; argv[0] is skipped. The plain
// account pointer is valid as long as the request lives.
std::unique_ptr<http_request> http_request_new(int argc, const char* const* argv) {
  if (argc < 4 || !argv || !argv[1] || !argv[2] || !argv[3]) return nullptr;
  auto r = std::make_unique<http_request>();
  r->owned_account = account_new(argv[1], argv[2], argv[3]);
  r->account = r->owned_account.get();
  return r;
}

namespace {
// Per thread, so a transfer thread can use short retries while other threads keep the long ones.
thread_local bool t_item_backoff = false;
}  // namespace

void http_set_item_backoff(bool on) { t_item_backoff = on; }
bool http_item_backoff() { return t_item_backoff; }

// Waits 60000 to 79999 ms after a status of 500 or more; the random part keeps clients from
// returning together. False means the wait was cut short.
bool http_wait_after_server_error(int http_status) {
  if (http_status < 500 || t_item_backoff) return true;
  return zv::wait_ms(60000 + next_random() % 20000);
}

// Counts the retry before testing it, so a refusal leaves the counter one past the retries made;
// the log lines of callers subtract one. Outside item backoff the first retry waits 2 to 12000 ms
// (1 to 6000, times 2), the third up to 24000.
bool retry_delay(int32_t* counter) {
  ++*counter;
  if (*counter > (t_item_backoff ? HTTP_ITEM_RETRIES : HTTP_RETRY_LIMIT) || is_shutting_down()) return false;
  int delay = t_item_backoff ? static_cast<int>(next_random() % HTTP_ITEM_RETRY_MAX_MS + 1)
                             : static_cast<int>((next_random() % 6000 + 1) * static_cast<uint32_t>(*counter + 1));
  LOG_TRACE("Will retry after %i msec...", delay);
  if (!zv::wait_ms(static_cast<uint64_t>(delay))) return false;
  LOG_TRACE("Retry request (%i)...", *counter);
  return true;
}

// Sorts curl errors alone. A broken send or receive is retried for updates and uploads, a timeout
// for anything but a file download.
http_retry_class http_transport_retry_class(int curl_result, bool download_file, bool update_or_upload) {
  switch (curl_result) {
    case CURLE_SSL_CONNECT_ERROR: return HTTP_NO_RETRY_TLS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WRITE_ERROR:
    case CURLE_GOT_NOTHING: return HTTP_RETRY_TRANSPORT;
    case CURLE_OPERATION_TIMEDOUT: return download_file ? HTTP_NO_RETRY : HTTP_RETRY_TRANSPORT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return update_or_upload ? HTTP_RETRY_TRANSPORT : HTTP_NO_RETRY;
    default: return HTTP_NO_RETRY;
  }
}

http_retry_class http_status_retry_class(int curl_result, int http_status, bool download_file, bool shutting_down) {
  if (http_status == 502 || http_status == 503) return HTTP_RETRY_STATUS;
  if (http_status == 504) return HTTP_RETRY_GATEWAY;
  if (curl_result == CURLE_OPERATION_TIMEDOUT && download_file && !shutting_down) return HTTP_NO_RETRY_DOWNLOAD;
  return HTTP_NO_RETRY;
}

// Returns true to have the request sent again, having already waited in retry_delay. Transport
// errors are judged first; if they bring no retry, the HTTP status gets a second look, since a
// failed transfer may still have received one.
bool http_default_error_handler(http_request* r, std::string*, size_t, void*) {
  const peer_info& peer = t_last_peer;
  if (r->too_large) {
    // The same reply would come again: never sent again at once.
    LOG_ERROR("Reply refused after %llu bytes: longer than it may be (status=%i, url=%s)",
              static_cast<unsigned long long>(r->body_bytes), r->http_status, r->url.c_str());
    return false;
  }
  if (r->curl_result != 0) {
    LOG_ERROR("http failed: %s (IP=%s, ERR=%li, %i, dl_fs=%p, status=%i, url=%s)",
              curl_easy_strerror(static_cast<CURLcode>(r->curl_result)), peer.ip.c_str(), peer.os_errno,
              r->curl_result, static_cast<void*>(r->download_fp), r->http_status, r->url.c_str());
    bool update = contains(r->url, "action=Update") || r->upload_fp;
    switch (http_transport_retry_class(r->curl_result, r->download_fp != nullptr, update)) {
      case HTTP_NO_RETRY_TLS:
        LOG_ERROR("Incompatible SSL");
        return false;
      case HTTP_RETRY_TRANSPORT:
        if (retry_delay(&r->retry_count)) return true;
        break;
      default: break;
    }
  } else {
    LOG_ERROR("HTTP_STATUS=%i (IP=%s)", r->http_status, peer.ip.c_str());
  }

  bool shutting = is_shutting_down();
  switch (http_status_retry_class(r->curl_result, r->http_status, r->download_fp != nullptr, shutting)) {
    case HTTP_RETRY_STATUS:
      LOG_ERROR(r->http_status == 502 ? "Bad gateway, will retry later" : "Service unavailable, will retry later");
      if (retry_delay(&r->retry_count)) return true;
      break;
    case HTTP_RETRY_GATEWAY: {
      LOG_ERROR("Server gateway timeout, will retry later");
      // After a gateway timeout an upload is repeated only while the file on disk still has the
      // time and size it was announced with; otherwise the resend would carry different content
      // under the old values.
      if (!r->watch_path.empty() && r->upload_mtime) {
        uint64_t mtime = 0;
        int64_t size = 0;
        int err = get_mtime_size(r->watch_path.c_str(), &mtime, &size);
        if (err) {
          LOG_ERROR("Check filesize error: %i (%s)", err, r->watch_path.c_str());
          return false;
        }
        if (mtime != r->upload_mtime) {
          LOG_ERROR("Modtime changed: %llu->%llu (%s)", static_cast<unsigned long long>(r->upload_mtime),
                    static_cast<unsigned long long>(mtime), r->watch_path.c_str());
          return false;
        }
        if (static_cast<double>(size) != r->total_size) {
          LOG_ERROR("File size changed: %llu->%llu (%s)", static_cast<unsigned long long>(r->total_size),
                    static_cast<unsigned long long>(size), r->watch_path.c_str());
          return false;
        }
      }
      return retry_delay(&r->retry_count);
    }
    default: break;
  }
  if (r->curl_result == CURLE_OPERATION_TIMEDOUT && r->download_fp && !shutting) {
    LOG_TRACE("Will retry download request later...");
    return false;
  }
  LOG_TRACE("Will not retry request (%i)...", r->retry_count);
  return false;
}

// A JSON file sent as a download has a Content-Disposition header; the portal's own answers are
// told apart by its absence.
bool is_json_reply(const http_request& r) {
  return r.content_type.find("application/json") != std::string::npos && !r.content_disposition;
}

// Returning fewer bytes than were offered makes libcurl fail with CURLE_WRITE_ERROR. A full disk
// shows up that way through the short count of fwrite, and body_bytes counts what was really
// written.
size_t http_write_func(char* data, size_t size, size_t nmemb, void* request) {
  auto* r = static_cast<http_request*>(request);
  size_t n = size * nmemb;
  // A reply past its bound is refused whole before a byte of it is kept:
  // a portal that lies about a size can fill neither the disk nor memory.
  if (n > body_room(*r)) {
    r->too_large = 1;
    return 0;
  }
  if (r->download_fp) {
    const size_t written = fwrite(data, 1, n, r->download_fp);
    r->body_bytes += written;
    return written;
  }
  try {
    r->reply.append(data, n);
  } catch (...) {
    return 0;  // out of memory: the transfer fails with a write error
  }
  r->body_bytes += n;
  return n;
}

// libcurl calls this per header line, with the line end included and no terminating zero. Any
// return value other than n would end the transfer.
size_t http_header_func(char* data, size_t size, size_t nitems, void* request) {
  auto* r = static_cast<http_request*>(request);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (starts_with_ci(line, "Set-Cookie:")) r->cookies_changed = 1;
  // Shorter lines cannot hold the API header, whose name and blank take 19 characters, with a
  // value. Set-Cookie is tested before this so that short cookies count too.
  if (n < 20) return n;
  // An exception must not travel through libcurl's C frames, so a failure here costs the header's
  // effect, not the transfer.
  try {
    if (starts_with_ci(line, "X-Zelvan-Disk-API: ")) {
      std::string_view value = line.substr(19);
      size_t end = value.find_first_of("\r\n");
      if (end != std::string_view::npos) value = value.substr(0, end);
      // At most nine characters of the value count.
      if (value.size() > HTTP_API_TEXT_MAX) value = value.substr(0, HTTP_API_TEXT_MAX);
      if (!value.empty() && r->account) {
        std::string text(value);
        r->account->api_level.store(static_cast<int32_t>(std::atol(text.c_str())));
        // Written when the text changes: every storage reply carries it.
        if (r->account->exchange_api_text(text))
          set_account_setting(r->account->server, r->account->login, "API", text);
      }
    } else if (starts_with_ci(line, "Content-Type:")) {
      // Known before the body, whose bound depends on it; the transfer's
      // end sets it again from libcurl.
      std::string_view value = line.substr(13);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      const size_t end = value.find_first_of("\r\n");
      r->content_type = std::string(end == std::string_view::npos ? value : value.substr(0, end));
    } else if (starts_with_ci(line, "Content-Disposition:")) {
      r->content_disposition = 1;
    } else if (starts_with_ci(line, "Content-Range:")) {
      r->range_start = content_range_start(line.substr(14));
    }
  } catch (...) {
  }
  return n;
}

// Returns 0 to go on; anything else ends the transfer. Besides reporting progress this is where
// shutdown, an abort request and a sync pause reach a running transfer.
int http_progress_func(void* request, int64_t dl_total, int64_t dl_now, int64_t ul_total, int64_t ul_now) {
  auto* r = static_cast<http_request*>(request);
  if (r->abort) {
    LOG_TRACE("Aborted by rfunc");
    return 1;
  }
  if (is_shutting_down()) {
    LOG_TRACE("Shutdown ON.");
    return 1;
  }
  // A transfer that runs on counts as a wait of its thread: what the thread
  // holds for others (a batch of database writes) is let go.
  if (!r->long_transfer && r->start_ms != 0 && now_ms() > r->start_ms + 1000) {
    r->long_transfer = 1;
    zv::run_thread_wait_hook();
  }
  int paused = 0;
  uint64_t now_s = now_sec();
  // Whoever finds three seconds gone claims the next reading; other calls in between use the
  // remembered state. Requests not aimed at storage.php ignore the pause.
  uint64_t last = g_last_pause_check_s.load();
  if (now_s >= last + 3) {
    g_last_pause_check_s.store(now_s);
    if (!r->not_storage) paused = read_sync_pause();
  } else if (!r->not_storage) {
    paused = is_sync_paused();
  }
  if (paused) {
    LOG_TRACE("Sync pause ON (fsm).");
    if (contains(r->url, "action=GetPublicLink")) {
      LOG_TRACE("GetPublicLink");
    } else if (r->account && r->account->mode == 1) {
      while (read_sync_pause()) {
        if (!zv::wait_ms(1000)) return 1;  // shutdown ends the wait
      }
      LOG_TRACE("Continue after pause");
    } else {
      return 1;
    }
  }
  try {
    if (dl_now < 0 || ul_now < 0 || (dl_now == 0 && ul_now == 0)) return 0;
    double done = static_cast<double>(dl_now + ul_now) + r->done_size;
    if (done < 0) return 0;
    uint64_t now = now_ms();
    uint64_t elapsed = now > r->start_ms ? now - r->start_ms : 0;
    if (elapsed == 0) elapsed = 1;
    // A resumed download must not count the old part as speed: with done_size 1000 and 500 new
    // bytes in 250 ms, done is 1500 but the speed is 2000 bytes per second. Other transfers use
    // done as it is.
    double moved = r->download_fp ? done - r->done_size : done;
    double speed = moved * 1000.0 / static_cast<double>(elapsed);
    if (speed < 0) return 0;
    // At most one notice per half second. The time is stored only when a notice was sent, so an
    // unknown total does not hold back the first real one.
    if (now >= r->last_notice_ms + 500 && !r->progress_path.empty()) {
      if (dl_total + ul_total > 0) {
        NotifyProgress(r->account ? r->account->server : std::string(), r->progress_path, done, speed,
                       static_cast<double>(dl_total + ul_total), r->total_size);
        r->last_notice_ms = now;
      } else {
        LOG_ERROR("(Skip progress notification to avoid GUI flaws - unknown total size, chunked html instead of file?)");
      }
    }
  } catch (...) {
    LOG_ERROR("progress_func ERR");
  }
  return 0;
}

std::string mask_curl_trace(const std::string& text) {
  std::string s = mask_secrets(text);
  // libcurl's cookie engine reports 'Added cookie NAME="VALUE" for domain ...'.
  size_t pos = 0;
  while ((pos = s.find("cookie ", pos)) != std::string::npos) {
    size_t eq = s.find('=', pos + 7);
    size_t blank = s.find(' ', pos + 7);
    // The word after "cookie " is a name only if "=" comes before the next blank; ordinary phrases
    // containing the word are passed over. 7 is the length of "cookie ".
    if (eq == std::string::npos || (blank != std::string::npos && blank < eq)) {
      pos += 7;
      continue;
    }
    size_t v = eq + 1;
    size_t end;
    if (v < s.size() && s[v] == '"') {
      ++v;
      end = s.find('"', v);
    } else {
      end = s.find_first_of(" ;", v);
    }
    // A value with no closing quote or separator is masked to the end of the text.
    if (end == std::string::npos) end = s.size();
    if (end > v) s.replace(v, end - v, "***");
    // Goes on behind the three stars, so the search moves forward and the loop ends.
    pos = v + 3;
  }
  return s;
}

bool url_on_host(const std::string& url, const std::string& server) {
  parsed_url target, srv;
  if (!parse_url(url, target, true)) return false;
  if (target.scheme != "http" && target.scheme != "https") return false;
  if (!parse_url("http://" + server + "/", srv, false)) return false;
  long want = srv.port ? srv.port : (target.scheme == "https" ? 443 : 80);
  return target.host == srv.host && target.port == want;
}

// Host and port are compared with the account's server, not with the current URL, which lends only
// its scheme. A step from https down to http is refused.
bool url_same_origin(const std::string& target, const std::string& current, const std::string& server) {
  parsed_url t, c;
  if (!parse_url(target, t, true) || !parse_url(current, c, true)) return false;
  return t.scheme == c.scheme && url_on_host(target, server);
}

// Replaces the value of each parameter called name: with "id" and "7", "?a=1&id=5#x" becomes
// "?a=1&id=7#x". The new value goes in as given, so the caller must encode it.
std::string replace_param_value(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  size_t i = 0;
  while (i <= text.size()) {
    size_t pos = text.find(name, i);
    while (pos != std::string_view::npos) {
      // A match at position 0 covers form bodies, which have no "?". Requiring a separator before
      // and "=" after keeps "id" from matching inside "xid=5" or "idx=5".
      bool at_start = pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&';
      if (at_start && pos + name.size() < text.size() && text[pos + name.size()] == '=') break;
      pos = text.find(name, pos + 1);
    }
    if (pos == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    size_t v = pos + name.size() + 1;
    size_t end = text.find_first_of("&#", v);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(i, v - i));
    out.append(value);
    i = end;
    if (i == text.size()) break;
  }
  return out;
}

// The handles are thread-local, so they are closed here on the thread that used them. The caller
// must join or detach the returned thread.
std::thread http_transfer_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    http_set_item_backoff(true);
    body();
    curl_cached_cleanup_all();
  });
}

int http_connections_setting(const char* name, int default_value, int max_value) {
  const std::string text = RG_GetString(name);
  if (text.empty()) return default_value;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "8x", "0" or one above max_value falls back to the default
  // with a log line, while an unset value does so silently. Overflow is caught too, as strtol then
  // returns its largest or smallest value.
  if (end == text.c_str() || *end != '\0' || n < 1 || n > max_value) {
    LOG_ERROR("%s (%s) is not 1..%i, using %i", name, text.c_str(), max_value, default_value);
    return default_value;
  }
  return static_cast<int>(n);
}
