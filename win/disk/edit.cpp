/*
 * Serves commands to edit or view a portal document in a desktop application and to send it back
 * after a save. edit_loop_at waits on a UDP command endpoint, and its handlers build an Account
 * from a context copied at the start. A task is a folder: .dl and .ul hold the download and upload
 * URLs, .name the document's name, and .wm marks by its file time the last state in step with the
 * portal. edit_file downloads through download_ok, which places the document, writes .wm and opens
 * it; updated compares the document with .wm and uploads through edit_upload, after which
 * upload_ok renews .wm. The opener and confirm callbacks are shared under one mutex.
 */
#include "edit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "encoding.h"
#include "file_win.h"
#include "http_upload.h"
#include "ipc.h"
#include "log_line.h"
#include "messages.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/spawn.h"

namespace {

using ull = unsigned long long;

// Capacity reserved ahead for the session string, not a limit on its length.
constexpr size_t kSessionBuffer = 100;
// This and the next two are results of edit_upload for cases where the called functions reported
// no error of their own.
constexpr int kUploadRefused = 13;
constexpr int kUploadNoStatus = 5;
constexpr int kNotReady = 11;

// Guards both callbacks. They are copied out under the lock and called after it is released, so a
// callback that blocks on a dialog holds up no setter and may itself call one without a deadlock.
std::mutex g_iface_mutex;
edit_opener_fn g_opener;
edit_confirm_fn g_confirm;

int open_document(const std::string& path) {
  edit_opener_fn opener;
  {
    std::lock_guard<std::mutex> lk(g_iface_mutex);
    opener = g_opener;
  }
  int err = opener ? opener(path) : edit_open_default(path);
  if (err) LOG_ERROR("Can't open (%s), err=%i", path.c_str(), err);
  return err;
}

bool ask(const std::string& caption, const std::string& text) {
  edit_confirm_fn confirm;
  {
    std::lock_guard<std::mutex> lk(g_iface_mutex);
    confirm = g_confirm;
  }
  // With no confirm callback set the answer is No, so a document of unknown type stays unopened.
  if (!confirm) {
    LOG_TRACE("No one to ask (%s), answer: No", caption.c_str());
    return false;
  }
  return confirm(caption, text);
}

// A path of a command: used as it is when it names an existing folder (or
// file), else taken relative to the root. False without a root.
bool absolute_path(const Account& a, const std::string& path, bool folder, std::string& out) {
  bool exists = folder ? utf8_IsDirectory(path.c_str()) : (utf8_FileExists(path.c_str()) &&
                                                            !utf8_IsDirectory(path.c_str()));
  if (exists) {
    out = path;
    return true;
  }
  const std::string& root = a.root();
  if (root.empty()) {
    LOG_ERROR("Sync dir is unknown in current context");
    return false;
  }
  // Leading separators go, so that "/docs/a" under the root "/home/u" becomes "/home/u/docs/a". A
  // path of separators alone gives the root with a slash. The result is not checked for existence.
  size_t skip = path.find_first_not_of("/\\");
  out = root + "/" + (skip == std::string::npos ? std::string() : path.substr(skip));
  return true;
}

std::string portal_base(const Account& a) {
  return "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server + "/";
}

// Edit URLs come from a file anybody may have written: the session cookie
// and token go only to the portal's own origin.
bool on_portal(const Account& a, const std::string& url) {
  if (url_same_origin(url, portal_base(a), a.server)) return true;
  LOG_ERROR("URL is not on the portal (%s): %s", a.server.c_str(), url.c_str());
  return false;
}

bool has_control_chars(const std::string& text) {
  // The bytes must be taken as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 name
  // would be negative, fall below 0x20 and get the name refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Returns 0 or an error number, with EIO standing in when errno was left at 0, so that a failure
// can't look like success. A size of 0 leaves an empty file.
int write_whole(const std::string& path, const void* data, size_t size) {
  FILE* f = utf8_fopen_1(path.c_str(), "wb");
  if (!f) return errno ? errno : EIO;
  int err = 0;
  if (size && fwrite(data, 1, size, f) != size) err = errno ? errno : EIO;
  // Buffered data may reach the disk only here, so a full disk can first show at the close. An
  // earlier write error is kept.
  if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
  return err;
}

// The text is the document's path, but updated() uses only the file's time and its non-zero size.
int write_wm(const std::string& folder, const std::string& doc) {
  int err = write_whole(folder + "/.wm", doc.data(), doc.size());
  if (err) LOG_ERROR("Can't write %s/.wm, err=%i", folder.c_str(), err);
  return err;
}

// Puts the path in by plain replacement of the first "%s", not by formatting, so percent signs in
// the path stay as they are.
std::string fill_path(std::string text, const std::string& path) {
  size_t pos = text.find("%s");
  if (pos != std::string::npos) text.replace(pos, 2, path);
  return text;
}

int32_t on_timeout(const char*, const zv::UdpAddr&, const char*, size_t, void*) { return URPC_TIMEOUT; }

// Each command works on a fresh Account of its own; user_data must be the edit_context that
// edit_loop_at hands to wait_for_event.
std::unique_ptr<Account> command_account(void* user_data) {
  auto a = edit_account(*static_cast<edit_context*>(user_data));
  LOG_TRACE("COOKIES = %s", a->cookie_file.c_str());
  return a;
}

}  // namespace

// --- narrow interfaces ---------------------------------------------------------

edit_opener_fn set_edit_opener(edit_opener_fn opener) {
  std::lock_guard<std::mutex> lk(g_iface_mutex);
  // After the swap the parameter holds the previous opener, which the caller can put back later.
  // An empty opener brings back edit_open_default.
  std::swap(g_opener, opener);
  return opener;
}

int edit_open_default(const std::string& path) { return zv::shell_open(path); }

edit_confirm_fn set_edit_confirm(edit_confirm_fn confirm) {
  std::lock_guard<std::mutex> lk(g_iface_mutex);
  std::swap(g_confirm, confirm);
  return confirm;
}

// --- account copies ------------------------------------------------------------

edit_context edit_context_of(const Account& a) {
  edit_context c;
  c.server = a.server;
  c.login = a.login;
  c.password = a.password();
  c.sync_dir = a.sync_dir;
  c.cache_dir = a.cache_dir;
  c.mount_point = a.mount_point;
  c.cookie_file = a.cookie_file;
  c.mode = a.mode;
  return c;
}

// Counterpart of edit_context_of: a field added to one has to be added to the other, or commands
// run without it.
std::unique_ptr<Account> edit_account(const edit_context& c) {
  auto a = account_new(c.server, c.login, c.password);
  a->sync_dir = c.sync_dir;
  a->cache_dir = c.cache_dir;
  a->mount_point = c.mount_point;
  a->cookie_file = c.cookie_file;
  a->mode = c.mode;
  return a;
}

// --- loop and handlers -----------------------------------------------------------

int edit_loop(Account& account) {
  // The port comes from the endpoint table by name; without a matching row the function returns 0
  // and serves nothing.
  for (const auto& row : URPC_ENDPOINTS)
    if (std::string(row.name) == FENDO_EDIT_IPC) return edit_loop_at(account, row.base_port);
  return 0;
}

int edit_loop_at(Account& account, int base_port) {
  // Copied once for the whole loop: a later change to account, such as a new password, does not
  // reach the commands until the loop is started again.
  edit_context ctx = edit_context_of(account);
  UrpcEndpoint ep;
  bool set_up = false;
  bool first = true;
  for (;;) {
    if (!set_up) {
      // Handlers are looked up by command name; the null pair ends the table.
      urpc_endpoint_fill(ep, FENDO_EDIT_IPC, account,
                         {{"edit_file", edit_cmd::edit_file},
                          {"view_file", edit_cmd::view_file},
                          {"updated", edit_cmd::updated},
                          {"stop", edit_cmd::stop},
                          {"TIMEOUT", on_timeout},
                          {nullptr, nullptr}});
      // Set after the fill, so that the port passed in is the one that stands.
      ep.base_port = base_port;
      set_up = true;
    }
    // The first round only sets up the endpoint and goes round without waiting. From then on
    // URPC_LEAVE, which the stop handler returns, is the one result that ends the loop.
    if (!first && wait_for_event(ep, &ctx) == URPC_LEAVE) break;
    first = false;
    LOG_TRACE("DONE");
  }
  LOG_TRACE("Edit loop exit");
  if (ep.socket != 0) {
    LOG_TRACE("Closing edit API endpoint");
    urpc_close(ep);
  }
  // The requests here share this slot's cached handle, so it is released only after the loop has
  // ended.
  curl_cached_cleanup(HTTP_SLOT_EDIT);
  return 0;
}

namespace edit_cmd {

// The answer tells which command ran, not how it went: the result of the task is dropped. args may
// be null, which gives an empty path.
int32_t edit_file(const char* command, const zv::UdpAddr&, const char* args, size_t len, void* user_data) {
  std::string arg(args ? args : "", args ? len : 0);
  LOG_TRACE("EDIT_FILE: [%s] [%s]", command, arg.c_str());
  // The command names the task's .name file and its folder is the task. The call below needs its
  // "::", since the plain name would find this handler instead.
  if (path_basename(arg.c_str()) == ".name") {
    auto a = command_account(user_data);
    ::edit_file(*a, path_dirname(arg.c_str()));
  }
  return EDIT_RESULT_EDIT;
}

// Runs the same task as edit_file and differs only in the answer. Whether the document becomes
// read-only depends on an empty .ul, not on this command.
int32_t view_file(const char* command, const zv::UdpAddr& sender, const char* args, size_t len, void* user_data) {
  LOG_TRACE("VIEW_FILE: [%s] [%.*s] ->", command, static_cast<int>(args ? len : 0), args ? args : "");
  edit_cmd::edit_file(command, sender, args, len, user_data);
  return EDIT_RESULT_VIEW;
}

int32_t updated(const char* command, const zv::UdpAddr&, const char* args, size_t len, void* user_data) {
  std::string arg(args ? args : "", args ? len : 0);
  LOG_TRACE("UPDATED: [%s] [%s]", command, arg.c_str());
  auto a = command_account(user_data);
  ::updated(*a, arg);
  return EDIT_RESULT_UPDATED;
}

int32_t stop(const char* command, const zv::UdpAddr&, const char* args, size_t len, void*) {
  LOG_TRACE("STOP: [%s] [%.*s]", command, static_cast<int>(args ? len : 0), args ? args : "");
  return URPC_LEAVE;
}

}  // namespace edit_cmd

// --- download -------------------------------------------------------------------

std::string read_wide_file(const std::string& path) {
  std::string bytes = read_file(path.c_str());
  // Two bytes hold at most a byte order mark or one character, and both are treated as an empty
  // file.
  if (bytes.size() <= 2) return std::string();
  std::u16string wide;
  wide.reserve(bytes.size() / 2);
  // Low byte first: 41 00 42 00 gives "AB". An odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  if (!wide.empty() && wide.front() == u'\xFEFF') wide.erase(0, 1);
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  // Text that can't be converted comes back empty, which callers take as a value that is not set.
  auto text = wide_to_utf8(wide);
  if (!text) {
    LOG_ERROR("Not UTF-16 text: %s", path.c_str());
    return std::string();
  }
  return *text;
}

// Returns 2 without a root, the number of faults for a task that is refused, and 0 once a download
// was tried, even if it failed.
int edit_file(Account& a, const std::string& given) {
  std::string folder;
  if (!absolute_path(a, given, true, folder)) return 2;
  LOG_TRACE("Task folder: %s", folder.c_str());
  std::string dl = read_wide_file(folder + "/.dl");
  std::string ul = read_wide_file(folder + "/.ul");
  std::string name = read_wide_file(folder + "/.name");

  // Faults add up for the log and the result: the name "a/b:c" with a URL off the portal gives 3.
  int faults = 0;
  if (!name.empty()) {
    if (name.find('/') != std::string::npos) ++faults;
    if (name.find('\\') != std::string::npos) ++faults;
    if (dl.empty()) ++faults;
    // On Windows a colon would name a drive or an alternate stream instead of a plain file.
    if (name.find(':') != std::string::npos) ++faults;
    // Names that would not stay inside the task folder, or not be one file name.
    if (name == "." || name == ".." || has_control_chars(name)) ++faults;
  } else {
    faults = 1 + (dl.empty() ? 1 : 0);
  }
  // An empty URL was already counted above, so only a given one is checked against the portal.
  if (!dl.empty() && !on_portal(a, dl)) ++faults;
  if (faults) {
    LOG_ERROR("Incomplete task %s (%i)", given.c_str(), faults);
    return faults;
  }
  std::string target = folder + "/" + name;
  LOG_TRACE("Downloading (%s) to (%s)...", dl.c_str(), target.c_str());
  bool placed = false;
  download_url_to_file(a, dl, target, &placed);
  // Removed only once the document is in place: a failed download is asked again.
  if (placed && utf8_unlink((folder + "/.dl").c_str()) != 0) LOG_ERROR("Can't delete %s/.dl", folder.c_str());
  return 0;
}

// Downloads to a temporary file and leaves the placing to download_ok, which runs as the request's
// reply handler with d as its state.
int download_url_to_file(Account& a, const std::string& url, const std::string& target, bool* placed) {
  if (placed) *placed = false;
  std::string session, token;
  session.reserve(kSessionBuffer);
  // The session has to be there before the token is asked for with it.
  login(HTTP_SLOT_EDIT, a, session);
  get_token_sid(HTTP_SLOT_EDIT, a, session, token);

  edit_download d;
  d.account = &a;
  d.target = target;
  // "/t/a.docx" is fetched as "/t/.a.docx.part". Staying in the same folder lets the final step be
  // a rename.
  d.temp_path = path_dirname(target.c_str()) + "/." + path_basename(target.c_str()) + ".part";
  int err = 0;
  std::string holder;
  d.temp_file = CreateFilePath(d.temp_path.c_str(), &err, &holder);
  if (!d.temp_file) {
    LOG_ERROR("Can't create temporary download file (%s), err=%i, la=%s", d.temp_path.c_str(), err,
              holder.empty() ? "-" : holder.c_str());
    return err ? err : EIO;
  }
  NotifyFileStart(a.server, NOTIFY_KIND_DOWNLOAD, target, 0, "{}");
  int res = http_get(HTTP_SLOT_EDIT, url.c_str(), &a, nullptr, 0, nullptr, download_ok, zv_protocol_error_handler,
                     nullptr, d.temp_file, 0, 0, nullptr, 0, &d);
  // download_ok closes the file and clears the pointer when it gets that far; this closes it in
  // the other cases and never twice.
  if (d.temp_file) {
    fclose(d.temp_file);
    d.temp_file = nullptr;
  }
  NotifyFileStop(a.server, NOTIFY_KIND_DOWNLOAD, target, 0, "{}");
  if (res != 0) LOG_ERROR("Download failed, res=%i (%s)", res, target.c_str());
  // A result of 0 is not enough, because download_ok also returns 0 when the rename failed or the
  // reply was dropped. Only d.placed proves that the document is there.
  if (placed) *placed = res == 0 && d.placed;
  return res;
}

// Returns 0 on its failures too, and signals success through d->placed alone. HTTP_REPLY_RENEWED
// is returned after a renewed login, with the temporary file emptied for another try.
int32_t download_ok(http_request* r, std::string* buf, size_t, void* user_data) {
  auto* d = static_cast<edit_download*>(user_data);
  if (!r || !d) {
    LOG_ERROR("Wrong parameters");
    return 0;
  }
  if (r->content_type.find("application/json") != std::string::npos) {
    LOG_TRACE("Unexpected content-type, res (dl) =%i, content-type=%s", r->http_status, r->content_type.c_str());
    bool read_back = false;
    // The body went to the temporary file, so it is read back into r->reply, where auth_required
    // can look at it.
    if (r->reply.empty() && d->temp_file) {
      fflush(d->temp_file);
      rewind(d->temp_file);
      r->reply = read_file_all(d->temp_file);
      read_back = !r->reply.empty();
      if (read_back)
        LOG_TRACE("Got unexpected JSON response body from %s [%.*s]", d->temp_path.c_str(),
                  static_cast<int>(std::min<size_t>(r->reply.size(), 1000)), r->reply.c_str());
    }
    if (read_back) {
      if (auth_required(r) == AUTH_RENEWED) {
        LOG_TRACE("SESSION EXPIRED, retry after re-login");
        // The error text must go and the position return to 0, or the repeated body would be mixed
        // with it.
        fflush(d->temp_file);
        if (utf8_chsize(fileno(d->temp_file), 0) != 0) LOG_ERROR("Can't empty %s", d->temp_path.c_str());
        rewind(d->temp_file);
        return HTTP_REPLY_RENEWED;
      }
      // JSON that did not lead to a new login is not the document, so it is deleted instead of
      // being placed under the target's name.
      fclose(d->temp_file);
      d->temp_file = nullptr;
      LOG_TRACE("Deleting temporary download file (%s)", d->temp_path.c_str());
      utf8_unlink(d->temp_path.c_str());
      if (d->result_text) d->result_text->clear();
      if (buf) buf->clear();
      return 0;
    }
  }
  if (!d->temp_file) {
    LOG_ERROR("Download OK, but there no temporary file.");
    return 0;
  }
  // Closing flushes the buffered end of the body and lets go of the handle before the rename;
  // clearing the pointer keeps the caller from closing it again.
  fclose(d->temp_file);
  d->temp_file = nullptr;
  if (d->temp_path.empty()) {
    LOG_ERROR("Name of download temporary file is unknown.");
    return 0;
  }
  if (!utf8_FileExists(d->temp_path.c_str())) {
    LOG_ERROR("Download temporary file (%s) not exists.", d->temp_path.c_str());
    return 0;
  }
  const std::string& target = d->target;
  if (utf8_FileExists(target.c_str())) LOG_ERROR("WARNING: target (%s) already exists.", target.c_str());
  Account& a = *d->account;
  int rc = a.mode == 1 ? utf8_rename_file_nc(d->temp_path.c_str(), target.c_str())
                       : utf8_rename(d->temp_path.c_str(), target.c_str());
  int err = rc == 0 ? 0 : get_rename_errno();
  if (rc != 0 && err == 0) err = EIO;
  LOG_TRACE("Renaming temporary file (%s) to (%s), res=%i (elastic=%i)", d->temp_path.c_str(), target.c_str(), err,
            static_cast<int>(a.mode));
  if (err) {
    // The lookup of the locking application only adds to the log; the rename has failed either
    // way.
    if (err == 5 || err == 13 || err == 32) {
      std::string holder = get_locking_app(target.c_str());
      if (!holder.empty()) LOG_ERROR("Target file (%s) is locked by (%s)", target.c_str(), holder.c_str());
    }
    LOG_ERROR("Rename failed, err=%i", err);
    return 0;
  }
  // Set before the steps that follow, so a failure to open the document does not cause another
  // download.
  d->placed = true;

  std::string folder = path_dirname(target.c_str());
  bool view_only = read_wide_file(folder + "/.ul").empty();
  // Written after the document is in place, so that its time is the reference for later saves.
  write_wm(folder, target);
  if (ends_with_ci(target.c_str(), ".xlsx")) {
    int64_t size = utf8_FileSize(target.c_str());
    LOG_TRACE("Downloaded xlsx size=%llu", static_cast<ull>(size < 0 ? 0 : size));
    // Only a size of exactly 0 takes the template; a negative size, from a failed query, leaves
    // the file alone.
    if (size == 0) {
      LOG_TRACE("Using xlsx template instead of empty file");
      // Written before the read-only flag is set, so a view-only workbook gets it too.
      if (int werr = write_whole(target, EDIT_EMPTY_XLSX, EDIT_EMPTY_XLSX_SIZE))
        LOG_ERROR("Failed to create (%s), err=%i", target.c_str(), werr);
      else
        write_wm(folder, target);
    }
  }
  // Done before the document is opened, so that the application finds it read-only from the start.
  if (view_only) {
    LOG_TRACE("Set readonly flag");
    utf8_set_ro(target.c_str());
  }
  std::string name = path_basename(target.c_str());
  std::string type = get_mime_type(name.c_str());
  // A type that is not recognised is opened only after the user agrees.
  if (type != "application/octet-stream") {
    LOG_TRACE("File type: %s, Starting extern file handler...", type.c_str());
    NotifyLaunchApp(a.server, NOTIFY_KIND_DOWNLOAD, name);
    open_document(target);
  } else {
    LOG_ERROR("Unknown file type!");
    if (ask("Zelvora", fill_path(translate("Вы уверены, что хотите открыть файл\n%s?"), target)))
      open_document(target);
  }
  return 0;
}

// --- upload ---------------------------------------------------------------------

int updated(Account& a, const std::string& given) {
  std::string doc;
  if (!absolute_path(a, given, false, doc)) return 2;
  std::string folder = path_dirname(doc.c_str());
  // The results of the two reads are not checked; zero stands for unknown and the test below
  // refuses it.
  uint64_t wm_time = 0, doc_time = 0;
  int64_t wm_size = 0, doc_size = 0;
  get_mtime_size((folder + "/.wm").c_str(), &wm_time, &wm_size);
  get_mtime_size(doc.c_str(), &doc_time, &doc_size);
  // The document must be more than 1000 ms newer than .wm: with .wm at 10000, a time of 11000 is
  // not sent and 11001 is. An empty document is not sent either.
  if (wm_time != 0 && wm_size != 0 && doc_size != 0 && doc_time > wm_time + 1000) {
    update_file(a, doc);
  } else {
    LOG_TRACE("Not changed: %s (%llu, %lld / %llu, %lld)", doc.c_str(), static_cast<ull>(doc_time),
              static_cast<long long>(doc_size), static_cast<ull>(wm_time), static_cast<long long>(wm_size));
  }
  return EDIT_RESULT_UPDATED;
}

int update_file(Account& a, const std::string& doc) {
  std::string folder;
  if (!absolute_path(a, path_dirname(doc.c_str()), true, folder)) return 2;
  std::string ul = read_wide_file(folder + "/.ul");
  std::string name = read_wide_file(folder + "/.name");
  // An empty .ul is also what made download_ok set the document read-only.
  if (ul.empty()) {
    LOG_TRACE("Upload URL not set");
    return 0;
  }
  // Only the task's document goes to the task's upload URL.
  if (name.empty() || path_basename(doc.c_str()) != name) {
    LOG_ERROR("Not the task's document: %s (name=%s)", doc.c_str(), name.c_str());
    return 0;
  }
  LOG_TRACE("%s | %s -> %s", doc.c_str(), name.c_str(), ul.c_str());
  if (!on_portal(a, ul)) return 0;
  edit_upload(a, ul, folder + "/" + name);
  return 0;
}

// Returns 0 only when the portal confirmed the upload. After a failure .wm keeps its old time, so
// the document still counts as changed at the next updated command.
int edit_upload(Account& a, const std::string& url, const std::string& doc) {
  std::string session, token;
  re_login(HTTP_SLOT_EDIT, a, session);
  get_token_sid(HTTP_SLOT_EDIT, a, session, token);

  uint64_t mtime = 0;
  int64_t size = 0;
  int err = get_mtime_size(doc.c_str(), &mtime, &size);
  // A time of 0 means the file could not be read, even if no error came with it.
  if (mtime == 0) {
    LOG_ERROR("Can't read %s, err=%i", doc.c_str(), err);
    return err ? err : kNotReady;
  }
  FILE* f = utf8_fopen(doc.c_str(), "rb");
  if (!f) {
    err = errno ? errno : EIO;
    LOG_ERROR("Can't open %s, err=%i", doc.c_str(), err);
    return err;
  }
  uint64_t usize = static_cast<uint64_t>(size);
  NotifyFileStart(a.server, NOTIFY_KIND_UPLOAD, doc, usize, "{}");
  edit_upload_state state;
  state.doc = doc;
  std::string reply;
  int res = http_post_file(HTTP_SLOT_EDIT, url.c_str(), &a, doc.c_str(), f, usize, usize * 10, nullptr,
                           add_form_fields, upload_ok, zv_protocol_error_handler, &reply, EDIT_UPLOAD_REPLY_BUFFER,
                           doc.c_str(), &state);
  fclose(f);
  NotifyFileStop(a.server, NOTIFY_KIND_UPLOAD, doc, usize, "{}");
  int result = res;
  // upload_ok returns 0 for a refusal as well, so the state decides: a status other than "success"
  // leaves its text and gives 13, a reply without a status gives 5.
  if (!result && !state.accepted) result = state.error_text.empty() ? kUploadNoStatus : kUploadRefused;
  if (result) {
    std::string text = state.error_text.empty() ? "Upload failed (" + std::to_string(result) + ")" : state.error_text;
    LOG_ERROR("Edit upload failed, err=%i (%s), will be sent again after the next change", result, doc.c_str());
    NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, doc, usize, text, doc);
  }
  return result;
}

// A missing token is only logged: true is returned all the same, and the form goes without the
// field.
bool add_form_fields(http_request* r, void* form, std::string*, size_t, void*) {
  std::string token = r->account ? r->account->session_token() : std::string();
  if (token.empty()) {
    LOG_ERROR("token_sid unknown");
    return true;
  }
  http_form_add(form, "token_sid", token);
  return true;
}

int32_t upload_ok(http_request* r, std::string* buf, size_t size, void* user_data) {
  auto* state = static_cast<edit_upload_state*>(user_data);
  nlohmann::json obj;
  // A non-zero answer from the JSON step goes straight back to the HTTP layer, before the state is
  // touched.
  int32_t answer = xjson_obj(r, buf, size, user_data, obj);
  if (answer != 0) return answer;
  if (!obj.is_object()) return 0;
  auto status = obj.find("status");
  if (status == obj.end()) return 0;
  // A status that is not a string is compared in its JSON form, so a number or true counts as a
  // refusal.
  std::string text = status->is_string() ? status->get<std::string>() : status->dump();
  LOG_TRACE("STATUS=%s", text.c_str());
  if (text != "success") {
    r->error_text = r->reply;
    if (state) state->error_text = r->reply;
    LOG_ERROR("Upload error! (%s)", r->reply.c_str());
    // One byte of the given size is kept free: a size of 100 takes at most 99 characters. Size 0
    // is handled apart, since size - 1 would wrap to a huge value.
    if (buf) buf->assign(r->reply, 0, size ? std::min(r->reply.size(), size - 1) : 0);
    return 0;
  }
  LOG_TRACE("Upload OK! (%s)", r->reply.c_str());
  if (buf) buf->clear();
  if (state) {
    state->accepted = true;
    state->error_text.clear();
    // The version just sent becomes the reference: only a later save is sent
    // again, also when the document's time lies ahead of this clock.
    std::string folder = path_dirname(state->doc.c_str());
    if (write_wm(folder, state->doc) == 0) {
      uint64_t wm_time = 0;
      int64_t wm_size = 0;
      std::string wm = folder + "/.wm";
      if (get_mtime_size(wm.c_str(), &wm_time, &wm_size) == 0 && wm_time < r->upload_mtime) {
        utime_times t;
        // Whole seconds are enough: an upload_mtime of 90500 sets .wm to 90000, and the at most
        // 999 ms lost stay within the 1000 ms margin in updated(), so the same version is not sent
        // twice.
        t.actime = t.modtime = static_cast<int64_t>(r->upload_mtime / 1000);
        utf8_utime(wm.c_str(), &t);
      }
    }
  }
  return 0;
}
