/*
 * Sends one open file to the portal as a series of multipart form POSTs, one per part.
 * http_post_file checks its arguments, prepares the URL and the one http_request shared by the
 * parts, then hands over to post_file_parts, which cuts the file with upload_parts and sends part
 * after part through send_part. While libcurl transfers, rfunc feeds it from the file and stops
 * the transfer when the file no longer matches the time and size noted at the start. The token the
 * reply handler leaves in the reply buffer goes into the form of the next part, so parts are sent
 * strictly in order. After a failure or a refused reply the file is rewound to the part's offset
 * and the same part goes again, within the bounds of the request.
 */
#include "http_upload.h"

#include <curl/curl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "account.h"
#include "config.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/clock.h"

namespace {

// Mirrors whether g_hook is set, so the read callback can skip the mutex on every block while no
// hook is installed.
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
upload_read_hook g_hook;

using ull = unsigned long long;

// Copies the hook under the lock and calls the copy after releasing it, so a hook may take its
// time or call set_upload_read_hook itself without a deadlock. The position passed on is that in
// the file, not in the part.
void run_hook(http_request* r, uint64_t read_so_far) {
  if (!g_hook_set.load()) return;
  upload_read_hook hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_mutex);
    hook = g_hook;
  }
  // Tested again because the hook may have been removed between the flag test and the copy.
  if (hook) hook(r, read_so_far);
}

// Ends the transfer from inside the read callback: libcurl stops on this return value and reports
// an aborted callback. The abort flag tells the error handler that the file, not the network, was
// the cause; post_file_parts clears it before each attempt.
size_t abort_part(http_request* r) {
  zv::wait_ms(2000);
  r->abort = 1;
  return CURL_READFUNC_ABORT;
}

// The file is tested after every read: by its path first, and by the open
// descriptor when the path's time moved (the writer may have replaced it).
bool file_unchanged(http_request* r) {
  uint64_t mtime = 0;
  int64_t size = 0;
  if (!r->watch_path.empty()) {
    // A path that can no longer be queried, for instance because the file was removed or renamed,
    // counts as a change even though the open descriptor could still be read.
    if (int err = get_mtime_size(r->watch_path.c_str(), &mtime, &size)) {
      LOG_ERROR("Check filesize error: %i (%s)", err, r->watch_path.c_str());
      return false;
    }
  } else {
    // Without a watched path these values only stand in until the descriptor is queried below, a
    // query this case always reaches.
    mtime = r->upload_mtime;
    size = static_cast<int64_t>(r->total_size);
  }
  // A moved path time alone is not fatal: if the descriptor still has the original time the upload
  // goes on, provided the size found by the path also matches.
  if (mtime != r->upload_mtime || r->watch_path.empty()) {
    uint64_t fd_mtime = 0;
    int64_t fd_size = 0;
    if (int err = get_mtime_size_fd(fileno(r->upload_fp), &fd_mtime, &fd_size)) {
      LOG_ERROR("Can't get file properties, err=%i (%s)", err, r->watch_path.c_str());
      return false;
    }
    if (fd_mtime == 0) {
      LOG_ERROR("File is not ready (%s)", r->watch_path.c_str());
      return false;
    }
    if (fd_mtime != r->upload_mtime) {
      LOG_ERROR("Modtime changed: %llu->%llu (%s)", static_cast<ull>(r->upload_mtime), static_cast<ull>(fd_mtime),
                r->watch_path.c_str());
      return false;
    }
    if (r->watch_path.empty()) size = fd_size;
  }
  // total_size is a double, which holds byte counts exactly up to 2^53, so the comparison is exact
  // for such files.
  if (static_cast<double>(size) != r->total_size) {
    LOG_ERROR("File size changed: %llu->%llu (%s)", static_cast<ull>(r->total_size), static_cast<ull>(size),
              r->watch_path.c_str());
    return false;
  }
  return true;
}

// Reads the part's data for libcurl.
size_t rfunc(char* buffer, size_t size, size_t nitems, void* request) {
  auto* r = static_cast<http_request*>(request);
  // Returning 0 tells libcurl that the part's data is complete; an empty file ends here on the
  // first call.
  if (r->part_remaining == 0) return 0;
  // Never reads beyond the part: with a 16384-byte buffer and 5000 bytes left it asks for 5000.
  // The file position then stands at the start of the next part.
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * nitems, r->part_remaining));
  size_t got = r->upload_fp ? fread(buffer, 1, want, r->upload_fp) : 0;
  // Bytes of the part are still owed at this point, so reading nothing means the file became
  // shorter or the read failed. A short but non-zero read is fine, as the next call goes on from
  // there.
  if (got == 0) {
    LOG_ERROR("Zero size, file changed: (%s)", r->watch_path.c_str());
    return abort_part(r);
  }
  r->part_remaining -= got;
  // Runs between the read and the check, so a change the hook makes to the file is noticed in the
  // same call.
  run_hook(r, static_cast<uint64_t>(ftello(r->upload_fp)));
  if (!file_unchanged(r)) return abort_part(r);
  return got;
}

// Arguments of http_post_file bundled for the part loop. The three callbacks are references to the
// caller's objects, so the record must not outlive that call; buf is never NULL because
// http_post_file supplies its own when needed.
struct post_args {
  uint32_t slot;
  Account* account;
  const char* progress_path;
  FILE* file;
  uint64_t file_size;
  uint64_t part_size;
  const char* extra_header;
  const http_add_fields& add_fields;
  const http_reply_handler& reply_handler;
  const http_error_handler& error_handler;
  std::string* buf;
  size_t buf_size;
  void* user_data;
};

// Drops what the last attempt brought before the next one starts. Retry counters, the URL and a
// pending redirect target stay, since they belong to the whole request; final_result has to be
// read before this call.
void clear_outcome(http_request& r) {
  r.reply.clear();
  r.content_type.clear();
  r.http_status = 0;
  r.curl_result = 0;
}

// The libcurl error wins over the status: a transfer that broke off after a 200 header must not be
// reported as 200.
int final_result(const http_request& r) { return r.curl_result ? r.curl_result : r.http_status; }

bool rewind_to(FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

// One transfer of one part: options, form, perform, outcome fields. The
// handle is reset afterwards, so handlers may use the slot themselves.
void send_part(http_request& r, CURL* h, const post_args& a, const upload_part& part, const std::string& token,
               const std::string& name) {
  // All options are set anew for each part, because the reset at the end of this function removes
  // them.
  http_transfer_options(h, &r, 20L, a.progress_path != nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(UPLOAD_BUFFER_SIZE));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);

  curl_slist* headers = curl_slist_append(nullptr, HTTP_USER_AGENT);
  if (!r.extra_header.empty()) headers = curl_slist_append(headers, r.extra_header.c_str());
  // A header name without a value makes libcurl leave the header out, so it does not hold the body
  // back waiting for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  // rfunc counts this down, so it has to be set to the full length before every attempt, resends
  // included.
  r.part_remaining = part.length;
  if (!part.content_range.empty()) {
    headers = curl_slist_append(headers, part.content_range.c_str());
    LOG_TRACE("%s (token=%s)", part.content_range.c_str(), token.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_mime* form = curl_mime_init(h);
  if (!token.empty()) http_form_add(form, "token", token);
  http_form_add(form, "name", name);
  // Form parts are sent in the order they are added: token, name and the caller's fields all
  // precede the file data.
  if (a.add_fields) a.add_fields(&r, form, a.buf, a.buf_size, a.user_data);
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filename(file, a.progress_path ? a.progress_path : name.c_str());
  // The data is pulled through rfunc during the transfer, not loaded beforehand. No seek callback
  // is given, so libcurl cannot replay the data; a resend takes a rewound file and a new form. No
  // free callback either: the FILE stays the caller's.
  curl_mime_data_cb(file, static_cast<curl_off_t>(part.length), rfunc, nullptr, nullptr, &r);
  curl_mime_type(file, get_mime_type(name.c_str()));
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form);

  // The handle's cookie engine holds the session (loaded from the cookie
  // file when the handle was made); the jar is written after the part.
  LOG_TRACE("cookie_file (POST %i) = %s", static_cast<int>(r.slot), r.account->cookie_file.c_str());

  double seconds = http_perform(h, &r);
  long status = r.http_status;
  LOG_TRACE("(%li) => %.0f bytes in %.0fs (cres=%i, retry=%i,%i)\n", status, static_cast<double>(r.bytes_received),
            seconds, r.curl_result, r.retry_count, r.auth_retry_count);
  if (r.bytes_received != r.reply.size())
    LOG_ERROR("WARNING2 %.0f %llu", static_cast<double>(r.bytes_received), static_cast<ull>(r.reply.size()));

  http_flush_cookies(h, &r);
  // libcurl keeps only a pointer to the header list, so the option is detached before the list is
  // freed. The form likewise is freed only after the transfer and the reset.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_reset(h);
  curl_mime_free(form);
}

enum class resend { no, yes, give_up };

// A resend the reply handler asked for, within the bounds of the request.
resend may_resend_after_answer(http_request& r, int32_t answer) {
  // Tested first, so a shutdown neither uses up a retry nor starts a wait.
  if (is_shutting_down()) return resend::give_up;
  if (answer == HTTP_REPLY_RENEWED) {
    // Counts first, then compares: the 128th renewal still resends, the 129th gives up and is
    // logged as 128.
    if (++r.renewed_resends > HTTP_MAX_RENEWED_RESENDS) {
      LOG_ERROR("Session renewed %i times for one part, giving up", r.renewed_resends - 1);
      return resend::give_up;
    }
    return resend::yes;
  }
  // Any other non-zero answer shares the retry counter with the error handler's retries and waits
  // in retry_delay before the part goes again.
  if (!retry_delay(&r.retry_count)) {
    LOG_ERROR("Part not accepted after %i retries, giving up", r.retry_count - 1);
    return resend::give_up;
  }
  return resend::yes;
}

// A redirect target the error handler left for the next attempt: used when
// it is on the portal's own origin, within the bound.
bool take_redirect(http_request& r) {
  if (r.redirect_url.empty()) return true;
  // A target on another origin is dropped, not treated as a failure: the part goes again to the
  // current URL, and the token never leaves the portal.
  if (!url_same_origin(r.redirect_url, r.url, r.account->server)) {
    LOG_ERROR("Will not follow redirect: %s -> %s", r.account->server.c_str(), r.redirect_url.c_str());
    r.redirect_url.clear();
    return true;
  }
  // Ten redirects are followed, the eleventh is refused. The count is not reset between parts, so
  // it bounds the whole file.
  if (++r.redirect_count > HTTP_MAX_REDIRECTS) {
    LOG_ERROR("Too many redirects (%i)", r.redirect_count - 1);
    return false;
  }
  // The new URL stays in force for the remaining parts too, since r.url is set only once before
  // the loop.
  r.url = std::move(r.redirect_url);
  r.redirect_url.clear();
  return true;
}

// The part loop.
int post_file_parts(http_request& r, const std::string& url, const post_args& a) {
  std::string& buf = *a.buf;
  // The buffer carries the token between parts, so text left from an earlier use must not reach
  // the first part's fields.
  buf.clear();
  uint64_t mtime = 0;
  int64_t size = 0;
  if (int err = get_mtime_size_fd(fileno(a.file), &mtime, &size)) {
    LOG_ERROR("Can't get file properties");
    return err;
  }
  // The parts are cut from the caller's size; if the open file has another one, the ranges would
  // not fit its content.
  if (static_cast<uint64_t>(size) != a.file_size) {
    LOG_ERROR("Upload file size mismatch (%llu!=%llu)", static_cast<ull>(a.file_size), static_cast<ull>(size));
    return UPLOAD_RESULT_NOT_READY;
  }
  if (mtime == 0) {
    LOG_ERROR("File is not ready");
    return UPLOAD_RESULT_NOT_READY;
  }
  if (a.part_size == 0) {
    LOG_ERROR("Upload part size is 0");
    return UPLOAD_RESULT_BAD_PART_SIZE;
  }

  r.url = r.redirect_url.empty() ? url : r.redirect_url;
  r.redirect_url.clear();
  if (!r.account) r.account = a.account;
  r.extra_header = a.extra_header ? a.extra_header : "";
  r.progress_path = a.progress_path ? a.progress_path : "";
  r.start_ms = now_ms();
  r.done_size = 0;
  r.total_size = static_cast<double>(size);
  r.upload_fp = a.file;
  r.slot = a.slot;
  // The time every later read is compared with, across all parts, so a change between two parts
  // stops the upload as well.
  r.upload_mtime = mtime;
  clear_outcome(r);
  r.not_storage = r.url.find("/desktop_app/storage.php") == std::string::npos ? 1 : 0;
  std::string name = path_basename(a.progress_path ? a.progress_path : "");
  LOG_TRACE("[%s] %s", now_str().c_str(), r.url.c_str());

  std::vector<upload_part> parts = upload_parts(a.file_size, a.part_size);
  std::string token;
  bool last_not_modified = false;
  int32_t last_answer = 0;
  size_t i = 0;
  // Attempts for the current part only; r.attempts goes on counting over the whole file.
  int part_attempts = 0;
  // The index moves on only at the bottom of the loop, so each "continue" sends the same part
  // again.
  while (i < parts.size()) {
    const upload_part& part = parts[i];
    // Fetched anew on each pass because the handlers may use the same slot between two parts.
    CURL* h = static_cast<CURL*>(curl_cached_init(a.slot, a.account));
    if (!h) {
      LOG_ERROR("cURL init failed!");
      return HTTP_RESULT_NO_HANDLE;
    }
    if (part.offset > 0 && (token.empty() || token[0] == '{'))
      LOG_ERROR("Unknown body token while offset>0 (%llu), should rewind to start of file (%s)?",
                static_cast<ull>(part.offset), r.progress_path.c_str());
    // A part always starts at its offset: data from elsewhere would corrupt the file on the portal.
    off_t pos = ftello(a.file);
    // Normally nothing to do, as reading one part leaves the file at the start of the next. It
    // matters when the caller hands over a file that is not at its start.
    if (pos < 0 || static_cast<uint64_t>(pos) != part.offset) {
      LOG_ERROR("WARNING: upload position mismatch: fp=%lld, off=%llu", static_cast<long long>(pos),
                static_cast<ull>(part.offset));
      if (!rewind_to(a.file, part.offset)) return errno ? errno : EIO;
    }
    ++part_attempts;
    ++r.attempts;
    r.abort = 0;
    send_part(r, h, a, part, token, name);

    bool completed = r.curl_result == CURLE_OK;
    // A connection that broke while receiving may still have delivered the reply, so the status
    // and the body decide below instead of the transport error.
    if (r.curl_result == CURLE_RECV_ERROR) {
      if (r.content_type.find("application/json") != std::string::npos)
        LOG_TRACE("Possible non-fatal error, attempt to continue...");
      completed = true;
    }
    // The body is required because it is where the token comes from; an empty one goes to the
    // error handler even with status 200.
    bool accepted = completed && (r.http_status == 200 || r.http_status == 304) && !r.reply.empty();
    bool copy_reply = true;

    if (!accepted) {
      http_wait_after_server_error(r.http_status);
      bool again = a.error_handler && a.error_handler(&r, a.buf, a.buf_size, a.user_data);
      if (!again) return final_result(r);
      if (!rewind_to(a.file, part.offset)) {
        LOG_TRACE("***http_post_file() err, will not retry - fseeko() failed with %i", errno);
        return final_result(r);
      }
      LOG_TRACE("***http_post_file() err, will retry");
      // The error handler may have written its own text into the buffer; the token of the parts
      // already accepted is put back for the next attempt.
      if (!token.empty()) buf = token;
      if (r.http_status != 200) {
        if (is_shutting_down() || part_attempts >= HTTP_MAX_ATTEMPTS || !take_redirect(r)) {
          LOG_ERROR("Will not send the part again (%i attempts, shutdown=%i)", part_attempts, is_shutting_down());
          return final_result(r);
        }
        clear_outcome(r);
        continue;
      }
      copy_reply = false;  // a 200 the handler accepts counts as accepted
    }

    if (copy_reply) {
      // Keeps at most buf_size - 1 characters, for example 99999 of a longer reply with a size of
      // 100000. The zero test keeps the subtraction from wrapping around.
      size_t n = a.buf_size ? std::min(r.reply.size(), a.buf_size - 1) : 0;
      buf.assign(r.reply, 0, n);
    }
    int32_t answer = 0;
    // For a 304 the reply handler is not called, the token stays as it was and the progress base
    // does not move.
    if (r.http_status == 304) {
      last_not_modified = true;
    } else {
      last_not_modified = false;
      r.done_size += static_cast<double>(a.part_size);
      if (a.reply_handler) {
        answer = a.reply_handler(&r, a.buf, a.buf_size, a.user_data);
        // The handler's text in the buffer decides what follows. Empty with answer 0 ends the
        // upload as a success, with no further parts sent; text starting with "{" is a JSON reply
        // rather than a token, so the previous token is restored; anything else becomes the token
        // for the next part.
        if (buf.empty()) {
          if (answer == 0) {
            LOG_TRACE("Empty result, aborting loop.");
            return 0;
          }
        } else if (buf[0] == '{') {
          LOG_ERROR("WARNING: OOB result (%s), restoring token (%s)", buf.c_str(), token.c_str());
          buf = token;
        } else {
          token = buf;
        }
      }
    }
    last_answer = answer;
    if (answer != 0) {
      if (!rewind_to(a.file, part.offset)) {
        LOG_TRACE("***http_post_file() err, will not retry - fseeko() failed with %i", errno);
        return HTTP_RESULT_GAVE_UP;
      }
      LOG_TRACE("***http_post_file() ok, but retry requested (reason=%i)", answer);
      // The attempt bound is tested first, so no retry delay is slept through when the part will
      // not go again anyway.
      resend next = part_attempts >= HTTP_MAX_ATTEMPTS ? resend::give_up : may_resend_after_answer(r, answer);
      if (next != resend::yes) return HTTP_RESULT_GAVE_UP;
      clear_outcome(r);
      continue;
    }
    // Each accepted part gives the next one a full allowance of retries and renewals; only the
    // redirect count carries over as a bound.
    r.retry_count = 0;
    r.renewed_resends = 0;
    part_attempts = 0;
    clear_outcome(r);
    ++i;
  }
  // The last part decides: 304 when it was answered so, otherwise 0, because the loop gets past a
  // part only with answer 0.
  return last_not_modified ? HTTP_RESULT_NOT_MODIFIED : last_answer;
}

}  // namespace

// libcurl copies the name and the bytes, so the value may be a temporary. The explicit length lets
// it contain zero bytes.
void http_form_add(void* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(form));
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// Cuts the file into consecutive ranges, the last one shorter if need be: 25 bytes in parts of 10
// give 0-9/25, 10-19/25 and 20-24/25, with lengths 10, 10 and 5. A part size of 0 gives an empty
// list.
std::vector<upload_part> upload_parts(uint64_t file_size, uint64_t part_size) {
  std::vector<upload_part> parts;
  if (part_size == 0) return parts;
  uint64_t offset = 0;
  // The body runs at least once, so an empty file still yields one part of length 0 and is created
  // by a normal POST.
  do {
    upload_part p;
    p.offset = offset;
    p.length = std::min(part_size, file_size - offset);
    // A file smaller than one part goes without a range header; one exactly as large as a part
    // still gets it, such as 0-9/10.
    if (file_size > 0 && file_size >= part_size) {
      char header[128];
      snprintf(header, sizeof header, "Content-Range: bytes %llu-%llu/%llu", static_cast<ull>(offset),
               static_cast<ull>(std::min(offset + part_size, file_size) - 1), static_cast<ull>(file_size));
      p.content_range = header;
    }
    parts.push_back(std::move(p));
    offset += part_size;
  } while (offset < file_size);
  return parts;
}

int http_post_file(uint32_t slot, const char* url, Account* account, const char* progress_path, FILE* file,
                   uint64_t file_size, uint64_t part_size, const char* extra_header, const http_add_fields& add_fields,
                   const http_reply_handler& reply_handler, const http_error_handler& error_handler,
                   std::string* reply_buf, size_t reply_size, const char* watch_path, void* user_data) {
  if (!url || !account || !file) return HTTP_RESULT_BAD_REQUEST;
  // Matches the host name anywhere in the URL text, query included, and returns before anything is
  // sent.
  if (std::strstr(url, HTTP_CENTRAL_ACCOUNT_HOST)) return HTTP_RESULT_CENTRAL_HOST;
  std::string u = url;
  if (account->mode == 1) {
    // A URL ending in a slash has no query yet, so "/a/" becomes "/a/?disk_mode=elastic", while
    // "/a?b=c" becomes "/a?b=c&disk_mode=elastic".
    u += (!u.empty() && u.back() == '/') ? "?" : "&";
    u += "disk_mode=elastic";
  }
  // The token hand-over needs a buffer even when the caller keeps none.
  std::string own_buf;
  if (!reply_buf) {
    reply_buf = &own_buf;
    reply_size = 100000;
  }
  // One record serves all parts, which is how the redirected URL, the session repairs and the
  // progress carry over from part to part.
  http_request r;
  LOG_TRACE("UPLOAD: %s", watch_path ? watch_path : "");
  r.watch_path = watch_path ? watch_path : "";
  fflush(stdout);
  post_args a{slot,         account,       progress_path, file,      file_size,  part_size, extra_header,
              add_fields,   reply_handler, error_handler, reply_buf, reply_size, user_data};
  int result;
  // Callbacks may throw: an int is logged and passed on to the caller after a pause, anything else
  // ends as HTTP_RESULT_BAD_REQUEST.
  try {
    result = post_file_parts(r, u, a);
  } catch (int e) {
    printf("[%s] CURL throw=%i\n", now_time_str().c_str(), e);
    fflush(stdout);
    zv::wait_ms(2000);
    throw;
  } catch (...) {
    printf("[%s] CURL unknown exception\n", now_time_str().c_str());
    fflush(stdout);
    zv::wait_ms(2000);
    result = HTTP_RESULT_BAD_REQUEST;
  }
  // Each transfer resets the slot's handle when it ends, so nothing is left set here.
  return result;
}

// A ready-made add_fields callback: it takes the storage fields from the account's settings and
// leaves out those that are empty. It needs request->account, which post_file_parts sets before
// the first part.
bool add_storage_fields(http_request* request, void* form, std::string* reply_buf, size_t, void*) {
  const Account& a = *request->account;
  std::string st = get_account_setting(a.server, a.login, "st");
  std::string bi = get_account_setting(a.server, a.login, "bi");
  std::string si = get_account_setting(a.server, a.login, "si");
  if (!st.empty()) http_form_add(form, "storageId", st);
  if (!bi.empty()) http_form_add(form, "storageExtra[iblockId]", bi);
  if (!si.empty()) http_form_add(form, "storageExtra[sectionId]", si);
  if (reply_buf && !reply_buf->empty()) http_form_add(form, "token", *reply_buf);
  return true;
}

// Returns a static string the caller must not free. Each suffix includes its dot, so ".docx" is
// not taken for ".doc" and the order of the rows does not matter; a NULL name or an unlisted
// ending gives the generic binary type.
const char* get_mime_type(const char* name) {
  static const char* const kTable[][2] = {
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
      {".potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
      {".ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".sldx", "application/vnd.openxmlformats-officedocument.presentationml.slide"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
      {".xlam", "application/vnd.ms-excel.addin.macroEnabled.12"},
      {".xlsb", "application/vnd.ms-excel.sheet.binary.macroEnabled.12"},
      {".tiff", "image/tiff"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".rar", "application/x-rar-compressed"},
      {".txt", "text/plain"},
      {".log", "text/plain"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".bmp", "image/bmp"},
      {".psd", "image/psd"},
      {".tif", "image/tiff"},
      {".sql", "text/plain"},
      {".mp4", "video/mp4"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".accdb", "application/msaccess"},
      {".accde", "application/msaccess"},
      {".accdt", "application/msaccess"},
      {".sketch", "application/sketch"},
  };
  if (name)
    for (const auto& row : kTable)
      if (ends_with_ci(name, row[0])) return row[1];
  return "application/octet-stream";
}

// Stores the hook before raising the flag, both under the mutex. An empty function switches the
// hook off, though a read already under way on another thread may still run its copy of the old
// one.
void set_upload_read_hook(upload_read_hook hook) {
  std::lock_guard<std::mutex> lk(g_hook_mutex);
  g_hook = std::move(hook);
  g_hook_set.store(static_cast<bool>(g_hook));
}
