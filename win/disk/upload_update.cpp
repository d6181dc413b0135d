// The commit of a write (Update or Directory) and what follows the
// portal's answer: the records after an accepted write, the markers of a
// refused one, retries, conflict copies and the saved-files folder.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "download.h"
#include "encoding.h"
#include "file_info_snapshot.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "history.h"
#include "local_guard.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"
#include "platform/clock.h"
#include "plink.h"
#include "postponed.h"
#include "pull.h"
#include "snapshot.h"
#include "upload.h"

namespace {

using ull = unsigned long long;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kNewItemParamsMin = 15;
constexpr size_t kFailureReplyChars = 500;
constexpr int kFatalUploadIor = 14;
constexpr const char kExtraIdKey[] = "extra%5Bid%5D=";
constexpr const char kNoIdInDrive[] = "st0|0|f0";

const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

std::string reply_value(const json& obj, const char* key) { return reply_member_text(obj, key); }
uint64_t reply_u64(const json& obj, const char* key) { return reply_member_u64(obj, key); }

// The reply as the JSON part of a notice: a JSON text always, whatever the
// portal sent.
std::string notice_json(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) j = std::string(body);
  return notify_json_text(j);
}

uint64_t notice_size(const remote_write& w, const file_info* L) {
  if (L) return L->size;
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(w.full_path.c_str(), &mt, &size);
  return static_cast<uint64_t>(size);
}

// A file of the account's own tree: the only kind this program may rename,
// move aside or mark read-only (pub sends files from anywhere).
bool own_item(const remote_write& w) {
  const Account& a = *w.account;
  const std::string& root = write_root(a);
  return !root.empty() && w.full_path.size() > root.size() + 1 && w.full_path.compare(0, root.size(), root) == 0 &&
         w.full_path[root.size()] == '/';
}

// A rename or move: a write of the item's name and folder, not of its
// content. The portal's refusal of one leaves the local item where the
// user put it; only the rename's caller decides what comes next.
bool is_move(const remote_write& w) { return !w.old_path.empty() && w.upload_token.empty(); }

void mark_refused(const remote_write& w, const char* marker) {
  if (is_move(w)) return;  // the new path's record is not this item's
  if (int err = mark_db_item_as_synced(w.files_db, w.path, MARK_AFTER_UPLOAD, marker))
    LOG_TRACE("Marker %s not written (%s), err=%i", marker, w.path.c_str(), err);
}

void error_update(const remote_write& w, uint64_t size, const std::string& text) {
  NotifyErrorUpdate(w.account->server, NOTIFY_KIND_UPLOAD, w.path, size, text, w.full_path, w.is_dir != 0,
                    w.old_path);
}

// The reply's item becomes the item's server state. A file sent from
// elsewhere (pub), or moved while the portal held newer content, is not
// what the disk holds under the path: its reply is only the portal's
// state, and the down-sync brings that version.
void apply_reply_item(const json& obj, remote_write* w, const char* tag) {
  if (!own_item(*w) || w->content_behind) {
    record_server_state(obj, w, tag);
    return;
  }
  const int api = w->account->api_level.load();
  const snapshot_item_fn cb = update_db_and_xattr;
  // The item's rows (and those of its other names) in one commit; the
  // origin is set under the same lock, so a pull page cannot change it
  // in between.
  const bool txn = db_begin_transaction(w->files_db) == 0;
  w->files_db->item_origin = ITEM_ORIGIN_UPLOAD;
  get_fs_item_info2(obj, cb, ITEM_ORIGIN_UPLOAD, w, tag, api);
  if (txn) db_commit_transaction(w->files_db);
}

// Accepting the reply's item in the conflict rows that end in 0 or 11.
void accept_reply_item(const json& obj, http_request* r, remote_write* w, uint64_t size) {
  apply_reply_item(obj, w, "xjson_update");
  const std::string body = reply_text(r);
  NotifyFileStop(w->account->server, NOTIFY_KIND_UPLOAD, w->path, size, notice_json(body));
  sync_log(*w->account, w->reply_id.c_str(), w->reply_version, body.c_str());
}

void register_write(const remote_write& w, const char* descr, int type, bool is_dir, int ior, const std::string& id,
                    const char* status, const std::string& reply, uint64_t version) {
  uint64_t ev_id = 0;
  const int reg = register_action(now_ms(), w.path.c_str(), type, descr, is_dir, true, w.original_ts, 0, "",
                                  w.upload_token.c_str(), &ev_id, "", "", 1, ior, id.c_str(), status, reply.c_str(),
                                  version, "A", "xjson_update");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

void on_success(const json& obj, http_request* r, remote_write* w, uint64_t size) {
  Account& a = *w->account;
  const std::string body = reply_text(r);
  r->error_text = body;
  LOG_TRACE("FILE UPDATE OK, VERSION=%llu, [%s] %s, (%s)", ull(w->reply_version), or_dash(w->reply_id),
            w->path.c_str(), body.c_str());
  w->result = 0;
  w->accepted = true;
  apply_reply_item(obj, w, "xjson_update");
  if (!w->upload_token.empty()) {
    // A partial download of the version this write replaced can never be
    // resumed now.
    const std::string part = dl_temp_path(w->full_path, w->base_version);
    if (utf8_FileExists(part.c_str())) {
      LOG_TRACE("Delete temporary file (%s)", part.c_str());
      utf8_unlink(part.c_str());
    }
    postponed_op_remove(w->path);
    NotifyFileStop(a.server, NOTIFY_KIND_UPLOAD, w->path, size, notice_json(body));
  }
  std::string logged = body;
  if (!w->old_path.empty()) {
    ojson j = ojson::parse(body, nullptr, false);
    if (j.is_object()) {
      j["old_name"] = path_basename(w->old_path.c_str());
      logged = notify_json_text(j);
    }
  }
  sync_log(a, w->reply_id.c_str(), w->reply_version, logged.c_str());
  check_plink(a, w->files_db, w->reply_id.c_str(), w->path.c_str());
  // The echo row says the disk holds this version: not so for a file sent
  // from elsewhere.
  if (own_item(*w) && !w->content_behind)
    register_write(*w, w->is_dir ? "ItemIsDir" : "ItemIsFile", w->is_dir ? EV_ItemIsDir : EV_ItemIsFile,
                   w->is_dir != 0, 0, w->reply_id, "success", body, w->reply_version);
}

// "old_version" or "non_unique_name": the portal holds another item or
// version at the path.
// A move answered with a conflict did not happen. "old_version": the item
// moved on meanwhile; its state is recorded and the move is tried again.
// "non_unique_name": another item holds the name; the move is refused.
void on_move_conflict(const json& obj, const std::string& status, remote_write* w, uint64_t size,
                      const std::string& body) {
  if (status == "old_version") {
    LOG_TRACE("Rename (%s)->(%s) on an old version, SERVER's VERSION=%llu, will RETRY", w->old_path.c_str(),
              w->path.c_str(), ull(w->reply_version));
    w->result = WRITE_RETRY;
    record_server_state(obj, w, "rename_conflict");
    return;
  }
  LOG_ERROR("Rename target (%s) is taken on the server by [%s]", w->path.c_str(), or_dash(w->reply_id));
  w->result = WRITE_CONFLICT;
  error_update(*w, size, body);
}

void on_update_conflict(const json& obj, http_request* r, std::string* buf, size_t buf_size, remote_write* w,
                        uint64_t size, const std::string& status) {
  const std::string body = reply_text(r);
  r->error_text = body;
  if (is_move(*w)) return on_move_conflict(obj, status, w, size, body);
  // The portal moved the item since the write was decided. Its state is
  // not taken under the write's path (the next try would then move the
  // portal's item back to the old name), nor here at all: a move recorded
  // by the up-sync counts as its own, which the down-sync would not make
  // here. The pull brings it; the bytes go up from the new name once the
  // down-sync made the move.
  const std::string r_path = reply_value(obj, "path");
  if (own_item(*w) && !r_path.empty() && r_path != w->path) {
    LOG_TRACE("Server reports update conflict, the item [%s] is at (%s) now, not at (%s): will RETRY after a pull",
              or_dash(w->reply_id), r_path.c_str(), w->path.c_str());
    w->result = WRITE_RETRY;
    request_pull(*w->account);
    return;
  }
  uint64_t r_size = reply_u64(obj, "size");
  const uint64_t r_ots = reply_u64(obj, "originalTimestamp");
  const std::string r_etag = reply_value(obj, "etag");
  // Whole-second time and size do not tell two contents apart (two edits
  // of one size in one second): where the sent bytes were hashed, the
  // portal's etag must name them too.
  const bool same_bytes = w->content_md5.empty() || r_etag.empty() || r_etag == w->content_md5;
  if (r_ots == w->original_ts && r_size == w->size && same_bytes) {
    LOG_TRACE("Server reports update conflict, but ots+size match, SERVER's file VERSION=%llu, %s",
              ull(w->reply_version), w->path.c_str());
    w->result = 0;
    accept_reply_item(obj, r, w, size);
    return;
  }
  // Without a known etag only a write based on a portal version may take
  // the reply for its own item: a new file that meets another item at its
  // path is a conflict, or its upload would replace that item's content.
  const bool based = w->base_fixed         ? !w->known_etag.empty() && r_etag == w->known_etag
                     : w->known_etag.empty() ? w->base_version != 0
                                             : r_etag == w->known_etag;
  if (based) {
    LOG_TRACE("Server reports update conflict, but ETAG match (%s), %s, will RETRY upload", or_dash(r_etag),
              w->path.c_str());
    w->result = WRITE_RETRY;
    accept_reply_item(obj, r, w, size);
    return;
  }
  LOG_TRACE("FILE UPDATE CONFLICT!, SERVER's file VERSION=%llu, %s, l_etag=%s, r_etag=%s", ull(w->reply_version),
            w->path.c_str(), w->known_etag.c_str(), r_etag.empty() ? "?" : r_etag.c_str());
  w->result = WRITE_CONFLICT;
  if (w->reply_version != 0) {
    error_update(*w, size, body);
    if (own_item(*w)) conflict(r, obj, buf, buf_size, w);
  } else {
    NotifyFileStop(w->account->server, NOTIFY_KIND_UPLOAD, w->path, size, notice_json(body));
  }
}

// "denied" without "DISK_FILE_22006". False when the reply buffer keeps the
// id (the sequence stopped early).
bool on_refused(http_request* r, remote_write* w, uint64_t size) {
  const std::string body = reply_text(r);
  r->error_text = body;
  if (w->restore_attempt) {
    w->result = WRITE_RETRY;
    int err = 0;
    mark_snapshot_db_item_as_restored(w->files_db, w->path, &err);
  }
  const bool twin = has(body, "DISK_OBJ_22000");
  if (twin && is_move(*w)) {
    // The new name is taken in another letter case: the move is refused.
    w->result = WRITE_CASE_TWIN;
    error_update(*w, size, body);
    return true;
  }
  if (twin && own_item(*w)) {
    w->result = WRITE_CASE_TWIN;
    std::string parent = path_dirname(w->path.c_str()) + "/";
    const std::string lower = utf8_lowercase(w->path);
    int cb_result = 0;
    db_for_each(
        w->files_db, DB_FILES, std::string_view(parent), 0,
        [&](db_env* db, int, uint64_t, std::string_view key, std::string_view value) {
          return find_same_names(db, key, value, w, lower);
        },
        &cb_result);
  }
  if (!utf8_FileExists(w->full_path.c_str())) {
    // Gone meanwhile (or moved to its conflict copy): nothing was written.
    if (w->result == 0) w->result = WRITE_NOT_FOUND;
    return false;
  }
  if (twin && w->result == 0) return false;
  LOG_TRACE("Check for symlinks (%s)", w->full_path.c_str());
  if (is_under_symlink(w->account->root(), w->full_path)) {
    // Reached through a link: the item is on the portal under the link's
    // target; nothing of it is carried up from here.
    w->result = WRITE_DENIED;
    NotifyFileStop(w->account->server, NOTIFY_KIND_UPLOAD, w->path, size, "{}");
    mark_refused(*w, "RSYM");
  } else if (has(body, "DISK_")) {
    w->result = WRITE_ERROR;
    LOG_ERROR("***FIXME: check target folder ID");
    error_update(*w, size, body);
    mark_refused(*w, "R");
  } else if (has(body, "name should not have")) {
    w->result = WRITE_ERROR;
    LOG_ERROR("***FIXME: check name filters");
    error_update(*w, size, body);
  } else {
    LOG_ERROR("BUG#108003");
    w->result = WRITE_DENIED;
    NotifyFileStop(w->account->server, NOTIFY_KIND_UPLOAD, w->path, size, "{}");
    mark_refused(*w, "W");
  }
  return true;
}

// "Not found file by token" on a commit that was sent again: the first
// send committed and its reply was lost.
void token_workaround(http_request* r, remote_write* w, uint64_t size) {
  Account& a = *w->account;
  w->result = 0;
  std::string id;
  if (a.mode != 1) id = FS_get_id(w->full_path.c_str()).value_or("");
  if (id.empty()) id = kNoIdInDrive;
  w->reply_id = id;
  ojson j;
  j["status"] = "success";
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(w->original_ts);
  j["version"] = std::to_string(w->original_ts);
  j["createdBy"] = std::to_string(a.user_id.load());
  j["modifiedBy"] = std::to_string(a.user_id.load());
  j["path"] = w->path;
  j["name"] = path_basename(w->path.c_str());
  j["isNew"] = true;
  j["id"] = id;
  j["message"] = "Not found file by token workaround";
  j["etag"] = w->upload_token;
  NotifyFileStop(a.server, NOTIFY_KIND_UPLOAD, w->path, size, notify_json_text(j));
  mark_refused(*w, "ETAG");
  (void)r;
}

// Locked on the server: the local content goes to its conflict copy, then
// the portal's version comes down. No copy, no download.
void locked_on_server(remote_write* w, std::string* buf, size_t buf_size) {
  Account& a = *w->account;
  LOG_TRACE("File is locked on the server (%s)", w->path.c_str());
  if (!own_item(*w)) return;
  std::string copy;
  const int rc = rename_conflicting_copy(a, w->full_path, &copy);
  if (rc != 0) {
    LOG_ERROR("Rename failed, ERR=%i, the local file stays and the item stays pending (%s)", rc,
              w->full_path.c_str());
    return;
  }
  LOG_TRACE("Backup: (%s)", copy.c_str());
  LOG_TRACE("Downloading actual version (%s)->(%s)", w->path.c_str(), w->full_path.c_str());
  fetch_after_copy(w, buf, buf_size);
}

void on_error(http_request* r, const std::string& status, std::string* buf, size_t buf_size, remote_write* w,
              uint64_t size) {
  Account& a = *w->account;
  const std::string body = reply_text(r);
  LOG_ERROR("Error status: %s", body.c_str());
  w->result = WRITE_ERROR;
  const bool locked = has(body, "DISK_FILE_22007");
  // A lock goes away: it must not block later uploads of the file.
  register_write(*w, "ItemIsFile", EV_ItemIsFile, false, locked ? 0 : kFatalUploadIor, "", status.c_str(), body, 0);
  if (has(body, "Error in action move")) {
    LOG_ERROR("BUG#96305");
    request_pull(a);
    LOG_TRACE("*** waiting for snapshot to learn the new state ***");
    const int busy = upload_busy_let_go(a);
    wait_for_pull_cycle();
    upload_busy_take_back(a, busy);
    LOG_TRACE("*** wait done ***");
  } else if (w->old_path.empty()) {
    error_update(*w, size, body);
  }
  if (has(body, "DISK_OBJ_22000")) {
    // The portal knows the name in another letter case: learn its state anew.
    save_max_version(a.server, a.login, 0, 0);
    request_pull(a);
  }
  if (locked) {
    w->result = WRITE_LOCKED;
    // A locked item keeps its name until the lock goes: nothing of a
    // move's local item is touched.
    if (!is_move(*w)) locked_on_server(w, buf, buf_size);
  }
  if (has(body, "Duplicate entry")) {
    LOG_ERROR("Duplicate entry! (%s)", w->path.c_str());
    std::string copy;
    if (!own_item(*w) || is_move(*w)) return;
    if (int rc = rename_conflicting_copy(a, w->full_path, &copy)) {
      LOG_ERROR("Rename failed, ERR=%i", rc);
      return;
    }
    // The name belongs to the portal's item: its version comes down.
    wait_for_portal_version(w->files_db, w->path);
    request_pull(a);
  }
}

}  // namespace

std::string update_new_item_body(const std::string& st, const std::string& name, uint64_t ots,
                                 const std::string& token, const std::string& bi, const std::string& si,
                                 bool in_root) {
  std::string body = "storageId=" + url_encode(st) + "&name=" + url_encode(name) +
                     "&originalTimestamp=" + std::to_string(ots);
  if (!token.empty()) body += "&token=" + url_encode(token);
  body += "&storageExtra%5BiblockId%5D=" + url_encode(bi) + "&storageExtra%5BsectionId%5D=" + url_encode(si) +
          "&update=false&inRoot=" + (in_root ? "true" : "false");
  return body;
}

std::string update_existing_item_body(const std::string& name, uint64_t ots, const std::string& token, bool in_root,
                                      const std::string& cmd_params) {
  std::string body = "name=" + url_encode(name) + "&originalTimestamp=" + std::to_string(ots);
  if (!token.empty()) body += "&token=" + url_encode(token);
  body += std::string("&update=true&inRoot=") + (in_root ? "true" : "false") + "&" + cmd_params;
  return body;
}

void cut_duplicate_extra_id(std::string& body) {
  if (body.size() < 29) return;
  const size_t first = body.find(kExtraIdKey);
  if (first == std::string::npos) return;
  const size_t second = body.find(kExtraIdKey, first + 1);
  if (second != std::string::npos) body.resize(second);
}

std::string transport_failure_text(int code, const std::string& url, const std::string& reply) {
  ojson j;
  j["status"] = "error";
  j["message"] = "http_get() error " + std::to_string(code);
  j["code"] = code;
  j["url"] = replace_param_value(url, "token_sid", "");
  j["reply"] = reply.substr(0, kFailureReplyChars);
  return notify_json_text(j);
}

std::string reply_text(const http_request* request) {
  if (!request) return {};
  return std::string(skip_bom(request->reply));
}

int update_remote_item(Account& a, remote_write* w, const std::string* remote_record, const file_info* R,
                       const file_info* L, std::string* reply_buf, size_t reply_size) {
  w->account = &a;
  std::string params = w->cmd_params;
  if (params.empty() && remote_record) {
    item_strings rs;
    FI_GetStrings(*remote_record, &rs);
    params = rs.cmd_params;
  }
  LOG_TRACE("UPDATE %s: %s (%s)", w->is_dir ? "DIR" : "FILE", w->path.c_str(), params.c_str());
  const bool restore = R ? (R->is_deleted || R->is_renamed) : w->restore != 0;
  const std::string name = path_basename(w->path.c_str());
  const bool in_root = w->parent_params.empty();
  const std::string st = get_account_setting(a.server, a.login, "st");
  const std::string bi = get_account_setting(a.server, a.login, "bi");
  const std::string si = get_account_setting(a.server, a.login, "si");
  bool new_item = true;
  if (params.size() < kNewItemParamsMin) {
    if (restore) {
      LOG_TRACE("Restoring file %s (was previously deleted or renamed on the server)", w->path.c_str());
      w->restore_attempt = true;
    }
  } else if (restore && !w->upload_token.empty()) {
    LOG_TRACE("Restoring file %s (was previously deleted or renamed on the server)", w->path.c_str());
    w->restore_attempt = true;
  } else {
    new_item = false;
  }
  std::string body = new_item ? update_new_item_body(st, name, w->original_ts, w->upload_token, bi, si, in_root)
                              : update_existing_item_body(name, w->original_ts, w->upload_token, in_root, params);
  if (w->parent_params.empty()) {
    if (std::count(w->path.begin(), w->path.end(), '/') >= 2) {
      LOG_ERROR("UNABLE_TO_UPDATE:ERROR_IN_CREATE_PATH");
      w->result = WRITE_NO_FOLDER;
      return w->result;
    }
  } else {
    body += w->parent_params;
  }
  cut_duplicate_extra_id(body);
  const uint64_t size = notice_size(*w, L);
  LOG_TRACE("%s", body.c_str());

  std::string session, token;
  login(HTTP_SLOT_SYNC, a, session);
  get_token_sid(HTTP_SLOT_SYNC, a, session, token);
  const std::string url = "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
                          "/desktop_app/storage.php?action=" + (w->is_dir ? "Directory" : "Update") +
                          "&token_sid=" + url_encode(token);
  std::string own;
  if (!reply_buf) {
    reply_buf = &own;
    reply_size = 100;
  }
  const int rc = http_get(HTTP_SLOT_SYNC, url.c_str(), &a, body.c_str(), body.size(), nullptr, xjson_update,
                          zv_protocol_error_handler, nullptr, nullptr, 0, 0, reply_buf, reply_size, w);
  w->parent_params.clear();
  w->request = nullptr;  // it ended with the call
  if (rc != 0) {
    NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, w->path, size, transport_failure_text(rc, url, *reply_buf),
                    w->full_path);
    w->transport_result = rc;
  }
  if (!w->answered) {
    // No status came back: nothing can be taken as accepted.
    if (rc != 0) {
      w->result = rc;
    } else {
      LOG_ERROR("UPDATE (%s) got no usable reply, will retry later", w->path.c_str());
      w->result = WRITE_RETRY;
    }
  }
  return w->result;
}

int32_t xjson_update(http_request* r, std::string* buf, size_t buf_size, void* user_data) {
  auto* w = static_cast<remote_write*>(user_data);
  w->request = r;
  json obj;
  if (const int32_t rc = xjson_obj(r, buf, buf_size, nullptr, obj); rc != 0) return rc;
  if (!obj.is_object()) return HTTP_REPLY_DONE;
  std::string id = reply_value(obj, "id");
  bool keep_id = true;
  if (obj.contains("status")) {
    const std::string status = reply_value(obj, "status");
    const std::string body = reply_text(r);
    LOG_TRACE("UPDATE STATUS=%s (%s) <%llu> %s", status.c_str(), w->path.c_str(),
              ull(w->account ? w->account->upsync_event_id.load() : 0), body.c_str());
    w->reply_version = reply_u64(obj, "version");
    w->reply_id = id;
    w->reply_etag = reply_value(obj, "etag");
    w->answered = true;
    item_parts parts;
    const file_info* L = nullptr;
    if (FI_Read(w->files_db, w->path, &parts, nullptr) && parts.local_info) L = &*parts.local_info;
    const uint64_t size = notice_size(*w, L);

    if (status == "success") {
      on_success(obj, r, w, size);
    } else if (status == "denied" && has(body, "DISK_FILE_22006")) {
      w->result = WRITE_NO_SPACE;
      error_update(*w, size, body);
      mark_refused(*w, "R");
      keep_id = false;
    } else if (status == "denied") {
      keep_id = !on_refused(r, w, size);
      // A letter-case twin on the portal that took this name is the item now.
      if (keep_id && w->result == 0 && id.empty()) id = w->reply_id;
    } else if (status == "old_version" || status == "non_unique_name") {
      on_update_conflict(obj, r, buf, buf_size, w, size, status);
      if (is_move(*w)) keep_id = false;
    } else if (status == "error" && r->retry_count > 0 && has(body, "Not found file by token")) {
      token_workaround(r, w, size);
    } else if (status == "error") {
      on_error(r, status, buf, buf_size, w, size);
    } else if (status == "access_denied") {
      w->result = WRITE_DENIED;
      LOG_ERROR("ACCESS DENIED! (%s)", w->path.c_str());
      const std::string saved = saved_files_path();
      if (is_move(*w)) {
        error_update(*w, size, body);
      } else if (w->path.compare(0, saved.size(), saved) != 0 && own_item(*w)) {
        error_update(*w, size, body);
        zv::wait_ms(ACCESS_DENIED_WAIT_MS);
        move_to_saved_files(r, w);
      }
    } else if (status == "not_found") {
      w->result = WRITE_RETRY;
      LOG_ERROR("NOT FOUND (upload/update)! (%s) [%s]", w->path.c_str(), or_dash(id));
      // The item's own row: for a move, the one of its old name (the move
      // then finds no item there and uploads it anew).
      db_del(w->files_db, DB_FILES, is_move(*w) ? w->old_path : w->path, std::nullopt);
    } else if (status == "no_space") {
      w->result = WRITE_NO_SPACE;
      LOG_ERROR("NO SPACE on the server (upload/update)! (%s) [%s]", w->path.c_str(), or_dash(id));
      if (own_item(*w) && !is_move(*w)) {
        LOG_TRACE("Set read-only flag");
        utf8_set_ro(w->full_path.c_str());
      }
      mark_refused(*w, "R");
      error_update(*w, size, body);
    } else {
      w->result = WRITE_ERROR;
      LOG_ERROR("Unknown status");
      error_update(*w, size, body);
    }
  }
  if (buf) {
    buf->clear();
    if (keep_id) buf->assign(id, 0, buf_size ? std::min(id.size(), buf_size - 1) : 0);
  }
  return HTTP_REPLY_DONE;
}

void record_server_state(const json& reply, remote_write* w, const char* tag) {
  w->files_db->item_origin = ITEM_ORIGIN_SNAPSHOT;
  const snapshot_item_fn record = [w](const snapshot_item& item) {
    snapshot_item it = item;
    it.context = w->files_db;
    return update_snapshot_db_item(it);
  };
  get_fs_item_info2(reply, record, ITEM_ORIGIN_SNAPSHOT, w->files_db, tag, w->account->api_level.load());
}

// --- records after an accepted write ----------------------------------------------

int update_db_and_xattr(const snapshot_item& item) {
  auto* w = static_cast<remote_write*>(item.context);
  if (w == nullptr || w->files_db == nullptr || w->account == nullptr) return 22;
  Account& a = *w->account;
  snapshot_item it = item;
  it.context = w->files_db;
  it.origin = ITEM_ORIGIN_UPLOAD;
  if (it.tag.find(SNAPSHOT_BAD_NAME_TAG) != std::string::npos) {
    LOG_ERROR("BUG#94730 workaround (guessing target name is %s)", w->path.c_str());
    it.path = w->path;
    it.tag = "update_db_and_xattr_fixed";
  }
  if (int rc = update_snapshot_db_item(it)) return rc;
  const std::string item_path = it.path.value_or("");
  int result = 0;
  // A move takes the portal's item as it is now, whose content may have
  // moved on from what the local file was synced with, while the file may
  // hold an edit of its own. The stream keeps naming the synced content
  // unless the file still holds it and the portal still has it; a newer
  // portal content comes down afterwards (under the placing rule).
  bool portal_moved_on = false, keep_stream = false;
  if (is_move(*w) && !it.isDirectory && a.mode == 0) {
    const std::optional<std::string> synced_etag = FS_get_etag(w->full_path.c_str());
    portal_moved_on = !synced_etag || synced_etag->empty() || *synced_etag != it.etag;
    keep_stream = portal_moved_on || !local_copy_synced(a, w->path, w->full_path, it.id.c_str(), "", nullptr);
    if (keep_stream)
      LOG_TRACE("Moved (%s): the portal's content %s, the local file %s", w->path.c_str(),
                portal_moved_on ? "moved on, it comes down" : "is the synced one",
                portal_moved_on ? "is kept until then" : "holds an edit that goes up");
  }
  if (a.mode == 1) {
    mark_db_item_as_synced(w->files_db, item_path, MARK_AFTER_DOWNLOAD, nullptr);
  } else if (!utf8_FileExists(w->full_path.c_str())) {
    // A folder made on the portal for a file published from elsewhere: it
    // gets its stream when the down-sync makes it.
    LOG_TRACE("No metadata stream for (%s): not on disk", w->full_path.c_str());
  } else if (w->full_path.compare(0, a.sync_dir.size() + 1, a.sync_dir + "/") == 0) {
    if (!keep_stream)
      result = FS_set_attr(w->full_path.c_str(), it.isDirectory ? 1 : 0, it.size, 0, it.originalTimestamp,
                           it.originalTimestamp, it.version, it.id.c_str(), it.etag.c_str(), "update_db_and_xattr",
                           it.cmd_params.c_str(), a.login.c_str(), a.host.c_str(), 1);
  } else {
    // A file published from elsewhere keeps no stream of the drive.
    LOG_TRACE("No metadata stream for (%s): outside the synchronised folder", w->full_path.c_str());
  }
  if (w->path.empty() || item_path == w->path) {
    for_each_name_of_id(w->files_db, it.id.c_str(),
                        [&](db_env* db, int, uint64_t, std::string_view, std::string_view other) {
                          return update_snapshot_db_item_fe(db, it, other, w);
                        });
  } else {
    LOG_TRACE("Names mismatch: (%s) from up_status, (%s) from json. Symlinks or rename? Updating (%s) too.",
              w->path.c_str(), item_path.c_str(), w->path.c_str());
    snapshot_item again = it;
    again.path = w->path;
    const int rc = update_snapshot_db_item(again);
    mark_db_item_as_synced(w->files_db, w->path, MARK_AFTER_DOWNLOAD, nullptr);
    if (rc != 0) result = rc;
  }
  if (portal_moved_on) {
    wait_for_portal_version(w->files_db, w->path);
  } else if (keep_stream) {
    // The edit goes up from the new name.
    uint64_t ev_id = 0;
    register_event(now_ms(), w->path.c_str(), EV_ItemIsFile, "ItemIsFile", false, true, w->original_ts, w->size, "",
                   it.id.c_str(), it.version, &ev_id, "", "", "S", "update_db_and_xattr");
  }
  return result;
}

int update_snapshot_db_item_fe(db_env* db, const snapshot_item& item, std::string_view other_path,
                               const remote_write* w) {
  const std::string other(other_path);
  if (item.path && other == *item.path) return 0;
  LOG_TRACE("Item by id [%s] : %s - alternate name for (%s)", item.id.c_str(), other.c_str(),
            item.path.value_or("").c_str());
  item_parts parts;
  FI_Find2(db, other, &parts, "update_snapshot_db_item_fe");
  if (parts.remote_info && parts.remote_info->is_deleted) {
    LOG_TRACE("SKIP deleted (%s) [%s]", other.c_str(), item.id.c_str());
    return 0;
  }
  if (parts.remote_info && parts.remote_info->is_renamed) {
    LOG_TRACE("SKIP renamed (%s) [%s]", other.c_str(), item.id.c_str());
    return 0;
  }
  if (parts.remote_info && parts.local_info) {
    const file_info& R = *parts.remote_info;
    const file_info& L = *parts.local_info;
    LOG_TRACE("(%s) d=%i,%i r=%i,%i u=%llu,%llu", other.c_str(), R.is_deleted, L.is_deleted, R.is_renamed,
              L.is_renamed, ull(R.record_ts), ull(L.record_ts));
  }
  snapshot_item it = item;
  it.path = other;
  it.context = w ? w->files_db : db;
  it.origin = ITEM_ORIGIN_UPLOAD;
  const int rc = update_snapshot_db_item(it);
  mark_db_item_as_synced(db, other, MARK_AFTER_DOWNLOAD, nullptr);
  return rc;
}
