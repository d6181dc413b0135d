/*
 * Packs the log files under a folder into a zip and, when asked to, posts it with libcurl to the
 * support host, returning a JSON text that tells the outcome. sendlogs_main turns the command line
 * into a send_logs call on the config folder; send_logs has zip_folder build the archive, where
 * zip_add_file puts each path through sendlogs_skipped, and then fills a form from small text
 * files in the same folder. The ticket number picks the host. Every return of send_logs passes
 * through finish, so listeners hear of the outcome as well as the caller.
 */
#include "sendlogs.h"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "auth.h"
#include "credentials.h"
#include "encoding.h"
#include "http.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/paths.h"
#include "process.h"

namespace {

using ull = unsigned long long;

constexpr const char* kNoticeSource = "test";
// Fragments are looked for anywhere in the full path, folders included, and with exact letter
// case. They matter even though only .log names pass later: "a.json.log" or a log below
// "cef_cache" is dropped here.
constexpr const char* kSkipList[] = {
    "cef_cache", "chromium", ".rar",      ".zip",      ".tgz",       ".exe",  "sqlite3", ".old",    ".eml",
    ".menu",     ".json",    ".url",      "127.0.0.1", "/.lock",     ".webm", ".mp4",    ".mov",    ".jpg",
    ".png",      "/.sa",     "tracker_log", ".monitor.", ".jpeg",   "avatar", "openh264", ".cookies", "-shm"};

// Outcome texts given both to the notice and, except for the server error, to the caller. The one
// for a send that was not requested reports success, since the archive itself was made.
const char* const kZipFailed = "{\"status\":\"error\",\"message\":\"Failed to create ZIP-file\"}";
const char* const kNotRequested = "{\"status\":\"success\",\"message\":\"archive created, send not requested\"}";
const char* const kNoCurl = "{\"status\":\"error\",\"message\":\"Failed to init cURL\"}";
const char* const kNoTempPath = "{\"status\":\"error\",\"message\":\"GetTempPath failed\"}";
const char* const kNoTempFile = "{\"status\":\"error\",\"message\":\"GetTempFileName failed\"}";
const char* const kUploadFailed = "{\"status\":\"error\",\"message\":\"Upload failed\"}";
const char* const kParseError = "{\"status\":\"error\",\"message\":\"JSON parse error\"}";
const char* const kServerError = "{\"status\":\"error\",\"message\":\"Server error\"}";

// Shared by all transfers of the process and not reset between them; 0 means nothing was reported
// yet.
std::atomic<uint64_t> g_last_progress_ms{0};

// State of one packing run. count numbers the files that passed the filter, even those then
// refused; total sums the uncompressed sizes of the files really added.
struct zip_state {
  zip_t* archive = nullptr;
  size_t prefix_len = 0;
  int count = 0;
  uint64_t total = 0;
};

// Handed to libcurl as a raw pointer, so it must outlive the transfer.
struct progress_record {
  uint64_t start_ms = 0;
  std::string name;
  double base = 0;
  double size = 0;
};

// An empty value counts as not set and gives the default.
std::string setting(const char* name, const char* dflt) {
  std::string v = RG_GetString(name);
  return v.empty() ? dflt : v;
}

bool is_intranet_mode() { return RG_GetString("mode").find("intranet") != std::string::npos; }

void zip_add_file(const std::string& path, zip_state& z) {
  if (sendlogs_skipped(path, z.prefix_len)) return;
  struct stat st {};
  // Links are not followed: their target may be anything.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Counted before the file is opened or measured, so the numbers in the output also cover files
  // that end up left out.
  ++z.count;
  printf("(%i) Adding file %s [%llu]\n", z.count, path.c_str(), static_cast<ull>(z.total));
  // Opened just to see whether it can be read. libzip reads the contents in zip_close, where one
  // unreadable file would fail the whole archive instead of being skipped.
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    int err = errno;
    printf("Can't open, skip. %i\n", err);
    fprintf(stderr, "Can't open %s, skip. %i\n", path.c_str(), err);
    return;
  }
  fclose(f);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (z.total > SENDLOGS_MAX_TOTAL) {
    fprintf(stderr, "(%i) %s, Total file size is too large (1)\n", z.count, path.c_str());
    return;
  }
  // Keeps total at or below the limit. A refused file does not end the packing: with a limit of
  // 100 and a total of 90, a file of 20 is refused and a later one of 10 still goes in.
  if (z.total + size > SENDLOGS_MAX_TOTAL) {
    fprintf(stderr, "(%i) %s, Total file size is too large (2)\n", z.count, path.c_str());
    return;
  }
  // The length seen now: a log that grows meanwhile goes in as it was.
  zip_source_t* src = zip_source_file(z.archive, path.c_str(), 0, static_cast<zip_int64_t>(size));
  if (!src) {
    printf("Failed to open source file, %s\n", zip_strerror(z.archive));
    return;
  }
  // The prefix covers the folder and its slash: for "/a/b" it is 5, so "/a/b/x/y.log" is stored as
  // "x/y.log".
  std::string rel = path.substr(z.prefix_len);
  // On success the archive owns the source; it is freed here just when the call fails, as freeing
  // it after a success would release it twice.
  if (zip_file_add(z.archive, rel.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    printf("Failed to add file to archive, %s\n", zip_strerror(z.archive));
    return;
  }
  z.total += size;
}

// fwrite counts items and libcurl expects bytes, hence the multiplication. A short write gives a
// smaller number, which makes libcurl end the transfer with a write error.
size_t sendlog_write(char* data, size_t size, size_t nmemb, void* file) {
  return fwrite(data, size, nmemb, static_cast<FILE*>(file)) * size;
}

// Answers 0 on every path, as another value would abort the transfer. Exceptions are caught
// because they must not travel through libcurl's C frames.
int sendlog_progress(void* record, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
  try {
    auto* p = static_cast<progress_record*>(record);
    if (dl_now < 0 || ul_now < 0 || dl_now + ul_now == 0) return 0;
    double done = static_cast<double>(dl_now + ul_now) + p->base;
    uint64_t now = now_ms();
    uint64_t elapsed = now > p->start_ms ? now - p->start_ms : 0;
    // Average since the start in bytes per second: 500000 bytes after 2000 ms give 250000. With no
    // time elapsed it is 1, which avoids a division by zero.
    double speed = elapsed ? done * 1000.0 / static_cast<double>(elapsed) : 1;
    uint64_t last = g_last_progress_ms.load();
    // At most one report per second; the first passes at once because last is 0. If the clock
    // steps back, the unsigned difference wraps to a huge value and the report goes out.
    if (last != 0 && now - last <= 999) return 0;
    g_last_progress_ms.store(now);
    char text[512];
    snprintf(text, sizeof text, "%.0f %0.f %0.f %s", done, speed, static_cast<double>(dl_total + ul_total),
             p->name.c_str());
    printf("SL_PROGRESS: %s\n", text);
    Notify(kNoticeSource, "sendlog_progress", text);
  } catch (...) {
    printf("progress_func1 ERR\n");
  }
  return 0;
}

// Notice and result are separate because they may differ: on a server error listeners get the
// error text and the caller an empty string.
std::string finish(const std::string& notice, const std::string& result) {
  Notify(kNoticeSource, "sendlog_result", notice);
  return result;
}

// libcurl copies the name and the data, so temporaries may be passed. The explicit size keeps the
// value whole even if it holds a zero byte.
void add_field(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// The whole reply file; the temporary file is removed.
std::string take_reply(const std::string& path) {
  std::string text = read_file(path.c_str());
  unlink(path.c_str());
  return text;
}

}  // namespace

// True means the file stays out. This also keeps the archive, which lies in the folder being
// packed, and the sl_*.txt files out of the zip.
bool sendlogs_skipped(const std::string& path, size_t prefix_len) {
  for (const char* fragment : kSkipList)
    if (path.find(fragment) != std::string::npos) return true;
  std::string rel = prefix_len <= path.size() ? path.substr(prefix_len) : path;
  std::string name = path_basename(path.c_str());
  if (rel.size() <= 2 || name.size() <= 2) return true;
  // Log files only: what else lives in the folder (databases, account
  // files, keys) is not the support service's to see.
  return !ends_with_ci(name.c_str(), ".log");
}

// strtoll stops at the first character that is no digit, so a trailing newline in the ticket file
// does no harm. Text without a number gives 0, which is even and therefore not international.
bool sendlogs_international(const std::string& ticket_text) {
  long long ticket = std::strtoll(ticket_text.c_str(), nullptr, 10);
  return ticket >= SENDLOGS_FIRST_INTL_TICKET && (ticket % 2) != 0;
}

// Both hosts can be replaced by a setting. An empty ticket goes to the regional one.
std::string sendlogs_host(const std::string& ticket_text) {
  return sendlogs_international(ticket_text) ? setting("support_host", SUPPORT_HOST_DEFAULT)
                                             : setting("support_host_regional", SUPPORT_HOST_REGIONAL_DEFAULT);
}

// Matches exact lower-case two-letter codes: "de" gives "de_DE", while "DE", "de_DE" and null all
// fall back to "en_US".
std::string sendlogs_locale(const char* lang) {
  static const char* const kLocales[][2] = {{"ru", "ru_RU"}, {"es", "es_ES"}, {"de", "de_DE"}, {"pt", "pt_PT"},
                                            {"fr", "fr_FR"}, {"pl", "pl_PL"}, {"uk", "uk_UA"}};
  if (lang && std::strlen(lang) == 2)
    for (const auto& row : kLocales)
      if (std::strcmp(lang, row[0]) == 0) return row[1];
  return "en_US";
}

// The id comes first and the salt follows with nothing between them; another order gives another
// hash.
std::string sendlogs_hash(const std::string& unique_id) {
  return md5_hex(unique_id + setting("support_salt", SUPPORT_SALT_DEFAULT));
}

// Returns 0 or a libzip error code, with a substitute when libzip reports 0, so a failure is never
// taken for success.
int zip_folder(const std::string& folder, const std::string& archive_path) {
  zip_state z;
  z.prefix_len = folder.size() + 1;
  // Removes the archive of an earlier run, so that a failure below cannot leave an old one to be
  // mistaken for the new.
  unlink(archive_path.c_str());
  int err = 0;
  z.archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z.archive) {
    printf("Failed to create zip archive, %i\n", err);
    return err ? err : ZIP_ER_OPEN;
  }
  enum_directory_depth(
      folder, [&](const std::string& path) { zip_add_file(path, z); }, nullptr, 1000);
  if (zip_close(z.archive) != 0) {
    // Nothing was written: sending would name a file that is not there.
    printf("Failed to close archive, %s\n", zip_strerror(z.archive));
    // The code has to be read before zip_discard, which frees the archive that holds it. After a
    // failed zip_close the archive is still allocated and must be discarded.
    int code = zip_error_code_zip(zip_get_error(z.archive));
    zip_discard(z.archive);
    return code ? code : ZIP_ER_WRITE;
  }
  chmod(archive_path.c_str(), 0600);  // the logs of the account: private
  return 0;
}

// A null send_request stops after packing; a non-null one asks for the upload, and its text is not
// used. The archive stays in the folder afterwards.
std::string send_logs(const char* send_request, const std::string& folder) {
  std::string archive = folder + "/zv_logs.zip";
  std::string email_path = folder + "/sl_email.txt";
  std::string ticket_path = folder + "/sl_ticket.txt";
  std::string message_path = folder + "/sl_message.txt";
  printf("Compressing %s...\n", folder.c_str());
  if (zip_folder(folder, archive) != 0) {
    printf("Failed to create ZIP-file\n");
    return finish(kZipFailed, kZipFailed);
  }
  int64_t archive_size = utf8_FileSize(archive.c_str());
  if (!send_request) return finish(kNotRequested, kNotRequested);

  CURL* h = curl_easy_init();
  if (!h) {
    printf("Failed to init cURL\n");
    return finish(kNoCurl, kNoCurl);
  }
  progress_record progress;
  progress.start_ms = now_ms();
  progress.name = path_basename(archive.c_str());
  progress.size = static_cast<double>(archive_size < 0 ? 0 : archive_size);

  std::string temp_dir = zv::temp_dir();
  if (temp_dir.empty() || temp_dir.size() > 1024) {
    printf("GetTempPath failed\n");
    curl_easy_cleanup(h);
    return finish(kNoTempPath, kNoTempPath);
  }
  std::string temp_path = temp_dir + "/zvd.XXXXXX";
  // mkstemp creates the file and writes the final name over the six X's in the string itself, so
  // temp_path names the real file from here on.
  int fd = mkstemp(temp_path.data());
  FILE* reply_file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!reply_file) {
    printf("GetTempFileName failed [3] err=%u, TempPath=%s\n", static_cast<unsigned>(errno), temp_dir.c_str());
    // Here the file was created but fdopen failed, so both the descriptor and the file have to be
    // cleaned up.
    if (fd >= 0) {
      close(fd);
      unlink(temp_path.c_str());
    }
    curl_easy_cleanup(h);
    return finish(kNoTempFile, kNoTempFile);
  }
  printf("tmpfile=%s\n", temp_path.c_str());

  http_common_options(h);
  // Set after the common options so that these values win. A stalled transfer ends after 60 s
  // below 10 bytes per second, which lets a slow but moving upload of a large archive go on.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 10L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sendlog_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply_file);
  // Without this libcurl never calls the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, sendlog_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_slist* headers = curl_slist_append(nullptr, get_user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::string email = read_file(email_path.c_str());
  std::string ticket = read_file(ticket_path.c_str());
  std::string message = read_file(message_path.c_str());

  if (sodium_init() < 0) LOG_ERROR("libsodium init failed");
  // 20 bytes become 40 hex digits, plus the terminating zero: 41 characters.
  unsigned char random[20];
  randombytes_buf(random, sizeof random);
  char hex[41];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  std::string unique_id = hex;
  std::string hash = sendlogs_hash(unique_id);

  bool intranet = is_intranet_mode();
  // The message file, unless empty or "test", supplies the portal address; the form's own message
  // field is sent empty. Otherwise the address comes from the settings, under a key that depends
  // on the mode.
  std::string portal = !message.empty() && message != "test"
                           ? message
                           : RG_GetString(intranet ? "address" : "address2");
  // The condition groups as (fragment found or not intranet), so "N" is left for intranet mode
  // with a portal that lacks the fragment.
  std::string zvr_user = portal.find(".zelvora.") != std::string::npos || !intranet ? "Y" : "N";
  std::string locale = sendlogs_locale(std::getenv("PREFFERED_LANG"));

  curl_mime* form = curl_mime_init(h);
  add_field(form, "action", "DesktopSendLogs");
  add_field(form, "unique_id", unique_id);
  add_field(form, "hash", hash);
  add_field(form, "portal", portal);
  add_field(form, "zvr_user", zvr_user);
  add_field(form, "locale", locale);
  add_field(form, "email", email);
  add_field(form, "ticket", ticket);
  add_field(form, "message", "");
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  // Stores the path; the contents are read during curl_easy_perform, so the archive must stay in
  // place until then.
  curl_mime_filedata(file, archive.c_str());
  curl_mime_type(file, "application/zip");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form);

  // The id and hash repeat the form fields. The id is plain hex and needs no URL escaping.
  std::string url = "https://" + sendlogs_host(ticket) + "/rest/support.php?unique_id=" + unique_id + "&hash=" + hash;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_off_t sent = 0, speed = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(h, CURLINFO_SPEED_UPLOAD_T, &speed);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* ctype = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype);
  // Copied because the pointer belongs to the handle and dies with curl_easy_cleanup.
  std::string content_type = ctype ? ctype : "unknown";
  bool failed = false;
  if (rc != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform(sl) failed: %s\n", curl_easy_strerror(rc));
    printf("\nUpload (sl) failed: %s (%.0f bytes, %.0f b/s)\n", curl_easy_strerror(rc), static_cast<double>(sent),
           static_cast<double>(speed));
    // A receive error after status 200 may still have left a full reply, so it is not counted as
    // failed; parsing the reply below decides.
    if (rc == CURLE_RECV_ERROR && status == 200) printf("Possible non-fatal error, attempt to continue...\n");
    else failed = true;
  }
  if (!failed) {
    printf("\nFile transferred (%.0f bytes, %.0f b/s)\n", static_cast<double>(sent), static_cast<double>(speed));
    printf("UPLOAD (sl) res=%li, content-type=%s\n\n", status, content_type.c_str());
  }
  curl_slist_free_all(headers);
  // Closing flushes the buffered reply to disk, so it must come before take_reply reads the file.
  // The form and headers are freed after the transfer because libcurl uses them until it ends.
  fclose(reply_file);
  curl_mime_free(form);
  curl_easy_cleanup(h);
  fflush(stdout);
  std::string reply = take_reply(temp_path);
  if (failed) return finish(kUploadFailed, kUploadFailed);
  // The reply body is dropped here; the caller sees an empty string.
  if (status != 200) return finish(kServerError, "");
  nlohmann::json j;
  int code = 0;
  std::string name;
  // A reply that is not a JSON object is announced as a parse error, yet the caller still gets its
  // raw text.
  if (!parse_json_reply(reply, j, code, name) || !j.is_object()) return finish(kParseError, reply);
  return finish(reply, reply);
}

// Returns 22 for too few arguments and 0 otherwise, even when the send failed: the outcome is in
// the RESULT line.
int sendlogs_main(int argc, const char* const* argv) {
  if (argc < 5 || !argv || !argv[4]) {
    fprintf(stderr, "Usage: %s server login password command...\n", argc > 0 && argv && argv[0] ? argv[0] : "Fendo");
    return 22;
  }
  std::string verb = argv[4];
  const char* request = nullptr;
  // A verb containing "smtp" leaves the request null, so the logs are packed but not sent. Any
  // other verb sends, with "*" standing in when no sixth argument is given.
  if (verb.find("smtp") == std::string::npos) request = argc > 5 && argv[5] ? argv[5] : "*";
  std::string result = send_logs(request, get_config_dir());
  printf("RESULT=%s\n", result.c_str());
  fflush(stdout);
  return 0;
}
