#include "delete.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "download.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_info_snapshot.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "history.h"
#include "http.h"
#include "local_guard.h"
#include "log_line.h"
#include "sync_up.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "pull.h"
#include "snapshot.h"
#include "sync.h"
#include "upload.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

constexpr int kFolderMode = 0;
constexpr int kDriveMode = 1;
constexpr int kUnsafePath = 22;
constexpr int kCannotList = 5;
constexpr int kStillThere = 32;
constexpr uint64_t kAfterDeleteWaitMs = 1000;
constexpr int32_t kApiCheckSymlinks = 700;

const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// A text value of the reply: strings as they are, numbers in decimal; ""
// for anything else.
std::string reply_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned() || it->is_number_integer()) return it->dump();
  return {};
}

// A number of the reply (decimal text or number); 0 when missing or not a
// whole non-negative number.
uint64_t reply_u64(const nlohmann::json& obj, const char* key) {
  const std::string text = reply_text(obj, key);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Marks the local side of the record and of the records below it deleted
// (the portal no longer has them).
void mark_deleted_on_portal(const del_status& st, uint64_t version) {
  int err = 0;
  mark_local_db_item_and_children_as_deleted(st.files_db, st.rel_path, version, st.account->user_id.load(), &err,
                                             nullptr);
  if (err != 0) LOG_ERROR("Can't mark (%s) as deleted, err=%i", st.rel_path.c_str(), err);
}

// Marks the item and the records below it deleted on the local side (the
// portal's delete was carried out, or found carried out, on disk).
void mark_deleted_here(db_env* db, const std::string& path, uint64_t dv, int32_t by) {
  int err = 0;
  const int is_dir = mark_snapshot_db_item_as_deleted(db, path, dv, by, &err, 0, nullptr);
  if (err != 0) {
    LOG_ERROR("Can't mark (%s) as deleted, err=%i", path.c_str(), err);
    return;
  }
  if (is_dir) {
    const uint64_t n = mark_snapshot_db_children_as_deleted(db, path, dv, by, 0, &err);
    LOG_TRACE("%llu childs of (%s) marked.", ull(n), path.c_str());
  }
}

uint64_t remote_version_of(db_env* db, const std::string& path) {
  item_parts parts;
  if (!FI_Read(db, path, &parts, nullptr) || !parts.remote_info) return 0;
  return parts.remote_info->version;
}

// The portal holds a version of the file that the local side never took,
// with other content (a rename alone keeps the etag).
bool portal_moved_on(const item_parts& parts) {
  if (!parts.remote_info || !parts.remote_blob) return false;
  const file_info& R = *parts.remote_info;
  // A file the portal holds that never came here at all.
  if (!parts.local_info || !parts.local_blob) return !R.is_deleted && !R.is_dir && R.is_renamed != 1;
  const file_info& L = *parts.local_info;
  if (R.is_deleted || R.is_dir || R.version <= L.version) return false;
  const std::string r_etag = FI_GetString(*parts.remote_blob, "etag");
  return r_etag.empty() || r_etag != FI_GetString(*parts.local_blob, "etag");
}

// The old_version reply carries the item as the portal has it now.
void take_current_version(http_request* r, const nlohmann::json& obj, del_status* st, uint64_t version) {
  LOG_TRACE("Will retry DELETE REMOTE with VERSION=%llu, %s", ull(version), st->rel_path.c_str());
  st->files_db->item_origin = ITEM_ORIGIN_DELETE;
  const int api = r->account ? r->account->api_level.load() : 0;
  const snapshot_item_fn cb = del_update_db;
  get_fs_item_info2(obj, cb, ITEM_ORIGIN_DELETE, st, "xjson_delete", api);
  // Only a record that now holds another version makes a retry useful.
  if (remote_version_of(st->files_db, st->rel_path) == st->version) {
    LOG_ERROR("old_version reply without a usable item for (%s), nothing recorded", st->rel_path.c_str());
    st->answered = false;
    return;
  }
  // Another content than this side had: the delete yields, it comes down.
  item_parts parts;
  if (r->account && r->account->mode == kFolderMode && FI_Read(st->files_db, st->rel_path, &parts, nullptr) &&
      portal_moved_on(parts)) {
    LOG_TRACE("(%s) changed on the portal meanwhile, not deleted; it comes down", st->rel_path.c_str());
    wait_for_portal_version(st->files_db, st->rel_path);
    st->result = DELETE_ECHO;
    st->yielded = true;
    return;
  }
  st->result = DELETE_RETRY;
}

bool unseen_below(db_env* db, const std::string& folder) {
  for (const std::string& path : child_paths(db, folder)) {
    item_parts parts;
    if (FI_Read(db, path, &parts, nullptr) && portal_moved_on(parts)) return true;
  }
  return false;
}

}  // namespace

void delete_only_seen(Account& account, db_env* db, const std::string& folder) {
  // The folder stays, and so do the folders on the way to what comes down.
  const std::string local = account.sync_dir + folder;
  if (is_safe_record_path(folder) && !utf8_IsDirectory(local.c_str())) create_local_directory(db, folder, local);
  for (const std::string& path : child_paths(db, folder)) {
    if (path.find('/', folder.size() + 1) != std::string::npos) continue;  // not a direct child
    item_parts parts;
    if (!FI_Read(db, path, &parts, nullptr) || !parts.remote_info || !parts.local_info ||
        parts.remote_info->is_deleted)
      continue;
    if (utf8_FileExists((account.sync_dir + path).c_str())) continue;  // here after all
    if (parts.remote_info->is_dir ? unseen_below(db, path) : portal_moved_on(parts)) {
      if (parts.remote_info->is_dir) {
        delete_only_seen(account, db, path);
      } else {
        LOG_TRACE("(%s) holds a version this side never had, not deleted; it comes down", path.c_str());
        wait_for_portal_version(db, path);
      }
      continue;
    }
    std::string reply;
    int rc = delete_remote(account, db, path.c_str(), &reply, 0);
    if (rc == DELETE_RETRY) rc = delete_remote(account, db, path.c_str(), &reply, 0);
    LOG_TRACE("Delete of (%s) below (%s): %i", path.c_str(), folder.c_str(), rc);
  }
}

namespace {

void on_success(http_request* r, del_status* st, uint64_t version) {
  Account& a = *st->account;
  st->result = 0;
  LOG_TRACE("DELETE OK, VERSION=%llu, %s", ull(version), st->rel_path.c_str());
  // The drive deletes trees file by file: one pass for the burst.
  const bool asked = a.mode == kDriveMode ? request_pull_in_burst(a) : request_pull(a) == 0;
  mark_deleted_on_portal(*st, version);
  if (a.mode == kDriveMode && asked && path_dirname(st->rel_path.c_str()).size() > 1 && a.pull_busy.load() == 0) {
    LOG_TRACE("*** waiting for snapshot to learn the new parent version ***");
    wait_for_pull_cycle();
    LOG_TRACE("*** wait done ***");
  }
  uint64_t ev_id = 0;
  const std::string reply(skip_bom(r->reply));
  const int reg = register_action(now_ms(), st->rel_path.c_str(), st->is_dir ? 0x20200 : 0x10200,
                                  st->is_dir ? "ItemIsDir" : "ItemIsFile", st->is_dir != 0, false, st->ots, st->size,
                                  "", "", &ev_id, "", "", 1, 0, st->id.c_str(), "success", reply.c_str(), st->version,
                                  "D", "xjson_delete");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

// The record of the path with both parts; one without them is dropped
// instead of being deleted anywhere.
bool live_folder_on_portal(db_env* db, const std::string& rel) {
  item_parts parts;
  return FI_Read(db, rel, &parts, nullptr) && parts.remote_info && parts.remote_info->is_dir &&
         !parts.remote_info->is_deleted && parts.remote_info->is_renamed != 1;
}

bool complete_record(db_env* db, const std::string& rel, const char* tag, item_parts* parts) {
  FI_Find2(db, rel, parts, tag);
  if (parts->remote_info && parts->local_info) return true;
  LOG_ERROR("Unknown parameters for deleting");
  db_del(db, DB_FILES, rel, std::nullopt);
  return false;
}

}  // namespace

bool IsUnderSymlink(const char*) {
  LOG_ERROR("***fixme");
  return false;
}

int del_update_db(const snapshot_item& item) {
  auto* st = static_cast<del_status*>(item.context);
  if (st == nullptr || st->files_db == nullptr) return 22;
  snapshot_item it = item;
  if (it.tag.find(SNAPSHOT_BAD_NAME_TAG) != std::string::npos) {
    LOG_ERROR("BUG#94730 workaround (guessing target name is %s)", st->rel_path.c_str());
    it.path = st->rel_path;
    it.tag = SNAPSHOT_ITEM_TAG;  // the name is repaired: the writer may take it
  }
  it.context = st->files_db;
  it.origin = ITEM_ORIGIN_DELETE;
  it.delete_version = it.version;
  return update_snapshot_db_item(it);
}

int32_t xjson_delete(http_request* r, std::string* buf, size_t size, del_status* st) {
  st->request = r;
  nlohmann::json obj;
  if (const int32_t rc = xjson_obj(r, buf, size, nullptr, obj); rc != 0 || !obj.is_object()) return rc;

  const std::string id = reply_text(obj, "id");
  if (obj.contains("status")) {
    const std::string status = reply_text(obj, "status");
    LOG_TRACE("DELETE STATUS=%s (%s)\n%s", status.c_str(), st->rel_path.c_str(), r->reply.c_str());
    st->status_text = status;
    const uint64_t version = reply_u64(obj, "version");
    st->answered = true;
    if (status == "success") {
      on_success(r, st, version);
    } else if (status == "not_found" || status == "denied" || status == "access_denied") {
      st->result = DELETE_REFUSED;
      mark_deleted_on_portal(*st, version);
    } else if (status == "error") {
      LOG_ERROR("Error status: %s", r->reply.c_str());
      st->result = DELETE_ERROR;
      mark_deleted_on_portal(*st, version);
    } else if (status == "old_version") {
      const std::string path = reply_text(obj, "path");
      if (!path.empty() && path != st->rel_path) {
        LOG_TRACE("Was renamed (%s) -> (%s)", st->rel_path.c_str(), path.c_str());
        st->result = 0;
        mark_deleted_on_portal(*st, version);
      } else {
        take_current_version(r, obj, st, version);
      }
    } else {
      LOG_ERROR("Unknown DELETE status (%s), nothing recorded", status.c_str());
      st->answered = false;
    }
  } else {
    LOG_ERROR("DELETE reply without a status (%s), nothing recorded", st->rel_path.c_str());
  }
  if (buf) *buf = id;
  return HTTP_REPLY_DONE;
}

int delete_remote(Account& account, db_env* db, const char* rel_path, std::string* reply_buf, size_t reply_size) {
  const std::string rel = rel_path ? rel_path : "";
  LOG_TRACE("Will DELETE (R): %s", rel.c_str());
  // A folder goes on the portal with everything below it, and the portal
  // checks only the folder's own version: what is below must be known as
  // the portal holds it now, from a pull begun after this decision.
  if (account.mode == kFolderMode && live_folder_on_portal(db, rel) && pull_task_running()) {
    LOG_TRACE("Folder delete (%s): the portal's changes below it first", rel.c_str());
    const int busy = upload_busy_let_go(account);
    const bool fresh = wait_for_fresh_pull(account);
    upload_busy_take_back(account, busy);
    if (!fresh) {
      LOG_ERROR("Folder delete (%s): no pull pass ended, not deleted now", rel.c_str());
      return DELETE_NO_REPLY;
    }
  }
  item_parts parts;
  if (!complete_record(db, rel, "delete_remote", &parts)) return 0;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  const char* kind = R.is_dir ? "DIR" : "FILE";
  LOG_TRACE("Deleting (R): %s [%s] (O:%llu->%llu, V:%llu->?)...", rel.c_str(), or_dash(rs.id), ull(R.original_ts),
            ull(L.original_ts), ull(R.version));
  if (rs.id.empty()) {
    LOG_TRACE("Unknown ID - nothing to delete");
    int err = 0;
    mark_local_db_item_as_deleted(db, rel, 0, account.user_id.load(), &err, nullptr);
    return 0;
  }
  if (R.is_deleted) {
    LOG_TRACE("%s already deleted on the server, ID=%s, version=%llu", rel.c_str(), rs.id.c_str(), ull(R.version));
    return 0;
  }
  // A delete takes only what this side had: a version the local side
  // never took (an edit that crossed the local delete) comes down instead.
  if (account.mode == kFolderMode) {
    if (!R.is_dir && portal_moved_on(parts)) {
      LOG_TRACE("(%s) [%s] holds a version this side never had (%llu, here %llu), not deleted; it comes down",
                rel.c_str(), rs.id.c_str(), ull(R.version), ull(L.version));
      wait_for_portal_version(db, rel);
      return DELETE_ECHO;
    }
    if (R.is_dir && unseen_below(db, rel)) {
      LOG_TRACE("Folder (%s) [%s] holds versions this side never had, only the rest is deleted", rel.c_str(),
                rs.id.c_str());
      delete_only_seen(account, db, rel);
      return DELETE_ECHO;
    }
  }
  const int32_t api = account.api_level.load();
  LOG_TRACE("DISK_API=%i\n", api);
  if (api <= kApiCheckSymlinks) {
    LOG_TRACE("CHECK %s status: %s", kind, rel.c_str());
    IsUnderSymlink((account.root() + rel).c_str());
  }
  uint64_t hr_time = 0;
  if (was_deleted_l(rs.id.c_str(), rel.c_str(), R.version, R.original_ts, &hr_time) != 0 &&
      account.mode == kFolderMode) {
    const uint64_t now = now_ms();
    if ((now > hr_time ? now - hr_time : 0) <= DELETE_ECHO_MS) {
      LOG_TRACE("SKIP delete [%s]:%llu (%s) - echo of our delete (L)", rs.id.c_str(), ull(R.version), rel.c_str());
      return DELETE_ECHO;
    }
  }
  LOG_TRACE("DELETE REMOTE %s: %s [%s]", kind, rel.c_str(), rs.id.c_str());
  if (rs.cmd_params.empty()) {
    LOG_ERROR("cmd_params unknown (%s)", rel.c_str());
    db_del(db, DB_FILES, rel, std::nullopt);
    return 0;
  }
  const std::string body = rs.cmd_params.find("isDirectory=") != std::string::npos
                               ? rs.cmd_params
                               : std::string("isDirectory=") + (R.is_dir ? "true" : "false") + "&" + rs.cmd_params;

  std::string session, token;
  login(HTTP_SLOT_SYNC, account, session);
  get_token_sid(HTTP_SLOT_SYNC, account, session, token);
  const std::string url = "http" + get_https_suffix(account.server, account.login, "s") + "://" + account.server +
                          "/desktop_app/storage.php?action=Delete&token_sid=" + url_encode(token);
  LOG_TRACE("%s", body.c_str());

  del_status st;
  st.rel_path = rel;
  st.files_db = db;
  st.id = rs.id;
  st.ots = R.original_ts;
  st.version = R.version;
  st.size = R.size;
  st.is_dir = R.is_dir;
  st.account = &account;
  const http_reply_handler on_reply = [&st](http_request* r, std::string* b, size_t s, void*) {
    return xjson_delete(r, b, s, &st);
  };
  const int rc = http_get(HTTP_SLOT_SYNC, url.c_str(), &account, body.c_str(), body.size(), nullptr, on_reply,
                          zv_protocol_error_handler, nullptr, nullptr, 0, 0, reply_buf, reply_size, nullptr);
  if (!st.answered) {
    // Nothing the portal said can be taken as done: the record stays as it
    // was and the caller's change stays pending.
    LOG_ERROR("DELETE (%s) got no usable reply (request result %i), not recorded", rel.c_str(), rc);
    st.result = DELETE_NO_REPLY;
  }

  const int32_t by = L.deleted_by != 0 ? static_cast<int32_t>(L.deleted_by) : account.user_id.load();
  ojson notice = delete_notice(rs.id, R.is_dir != 0, R.size, R.second_ts, by, by, rel);
  notice["status"] = st.status_text.value_or("unknown");
  const std::string text = notify_json_text(notice);
  if (st.result != DELETE_RETRY && !st.yielded) {
    NotifyFileDelete(account.server, st.result == 0 ? NOTIFY_KIND_DELETED : NOTIFY_KIND_ERROR, rel, text, 1);
    if (st.answered) sync_log(account, rs.id.c_str(), R.version, text.c_str());
  }
  return st.result;
}

int delete_local(Account& account, db_env* db, const char* rel_path) {
  const std::string rel = rel_path ? rel_path : "";
  LOG_TRACE("Will DELETE (L): %s", rel.c_str());
  item_parts parts;
  if (!complete_record(db, rel, "delete_local", &parts)) return 0;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  item_strings ls;
  FI_GetStrings(*parts.local_blob, &ls);
  const std::string& id = ls.id;
  const char* kind = L.is_dir ? "DIR" : "FILE";
  const int32_t remote_deleter = static_cast<int32_t>(R.deleted_by);

  if (account.mode == kFolderMode && was_deleted_r(id.c_str(), rel.c_str(), R.version, R.original_ts) != 0) {
    LOG_TRACE("SKIP delete [%s]:%llu (%s) - echo of our delete (R)", id.c_str(), ull(R.version), rel.c_str());
    mark_deleted_here(db, rel, L.version, remote_deleter);
    return 0;
  }
  if (!is_safe_record_path(rel)) {
    LOG_ERROR("Unsafe path (%s), will not delete", rel.c_str());
    return kUnsafePath;
  }

  // Where the item is on disk: a folder above it may have been renamed
  // there already (a delete and a folder rename in one pull).
  std::string place = local_place_of(db, account, rel, id);
  if (place.empty()) place = rel;
  if (place != rel) LOG_TRACE("(%s) is at (%s) after a folder rename", rel.c_str(), place.c_str());
  const std::string full = account.sync_dir + place;
  bool exists = true, is_dir = false;
  uint64_t mt = 0;
  file_stat64 sb;
  if (utf8_stat(full.c_str(), &sb) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      exists = false;
    } else if (e == EINVAL) {
      LOG_TRACE("Invalid parameter to stat (2), fileprop_print, %s\n", full.c_str());
    } else {
      log_plain("Unexpected error %i in utf8_stat(2), %i.", -1, e);
    }
  } else {
    is_dir = (sb.mode & 0x4000) != 0;
    if (is_dir != (L.is_dir != 0)) LOG_ERROR("'IS_DIR' flag mismatch for %s!", rel.c_str());
    mt = static_cast<uint64_t>(sb.mtime) * 1000;
  }
  LOG_TRACE("Deleting (L): %s [%s] (O:%llu,%llu(%llu), V:%llu,%llu, VD:%llu), ex=%i...", rel.c_str(), or_dash(id),
            ull(R.original_ts), ull(L.original_ts), ull(mt), ull(R.version), ull(L.version), ull(R.deleted_ts),
            exists ? 1 : 0);

  if (!exists) {
    LOG_TRACE("%s already deleted locally, ID=%s, version=%llu, DF=%i:%i, D=%llu,%llu", rel.c_str(), id.c_str(),
              ull(L.version), L.is_deleted, R.is_deleted, ull(L.deleted_ts), ull(R.deleted_ts));
    if (!L.is_deleted) mark_deleted_here(db, rel, L.version, remote_deleter);
    if (!L.is_dir) remove_stale_temps(full, 0);
    return 0;
  }

  LOG_TRACE("DELETE LOCAL %s: %s [%s]:%llu mt=%llu,%llu by=%i", kind, rel.c_str(), id.c_str(), ull(R.version),
            ull(R.original_ts), ull(mt), remote_deleter);
  // The rule for bytes that leave: only content the portal had, and never
  // under a program that has the file open. The file stays held until it
  // is in the trash.
  local_guard guard;
  if (!is_dir) {
    if (L.original_ts > R.original_ts || mt > R.original_ts) {
      LOG_TRACE("WARNING: local file modified after remote delete (%llu->%llu(%llu)) (%s), SKIP DELETE.",
                ull(R.original_ts), ull(L.original_ts), ull(mt), rel.c_str());
      keep_local_edit(account, db, rel, place, false);
      return 0;
    }
    guard_target target;
    target.full_path = full;
    target.rel_path = place;
    target.id = id;
    switch (guard_local_file(account, target, "delete_local", &guard)) {
      case GUARD_GO:
        break;
      case GUARD_WAIT:
        guard_report_wait(account, NOTIFY_KIND_DOWNLOAD, rel, full, guard, R.version);
        return GUARD_SHARING_VIOLATION;
      case GUARD_GONE:
        return 0;  // the next pass finds it gone
      case GUARD_FAIL:
        return guard.error;
      case GUARD_KEEP:
        // An edit the portal never had stays, and goes back up.
        guard.release();
        keep_local_edit(account, db, rel, place, false);
        return 0;
    }
    uint64_t mt2 = 0;
    int64_t size = 0;
    get_mtime_size(full.c_str(), &mt2, &size);
    // The guard proved the bytes by their hash (and holds the file: reading
    // it again here would wait for our own lease); a newer time is an edit
    // that left the bytes as they were: kept all the same.
    if (mt2 > R.original_ts) {
      LOG_TRACE("WARNING: local file modified after remote delete (%llu->%llu(%llu), size=%llu->%llu) (%s), SKIP "
                "DELETE (2).",
                ull(R.original_ts), ull(L.original_ts), ull(mt2), ull(R.size), ull(size), rel.c_str());
      keep_local_edit(account, db, rel, place, false);
      return 0;
    }
  } else {
    // The folder goes whole into the trash: only when everything in it is
    // content the engine synced and nothing in it is open.
    std::string first;
    switch (guard_local_tree(account, place, full, "delete_local", &first)) {
      case GUARD_GO:
        break;
      case GUARD_KEEP:
        LOG_TRACE("WARNING: folder (%s) holds unsynced content, first (%s), SKIP DELETE.", rel.c_str(),
                  first.c_str());
        keep_local_edit(account, db, rel, place, true);
        return 0;
      case GUARD_WAIT: {
        local_guard busy;
        busy.holder = get_locking_app(first.c_str());
        guard_report_wait(account, NOTIFY_KIND_DOWNLOAD, rel, first, busy, R.version);
        return GUARD_SHARING_VIOLATION;
      }
      default:
        LOG_ERROR("Can't list (%s), SKIP DELETE", full.c_str());
        return kCannotList;
    }
  }
  if (!is_dir && !guard.still_at(full)) {
    LOG_TRACE("(%s) was replaced meanwhile, SKIP DELETE now", full.c_str());
    return 0;
  }

  const int e = utf8_MoveToTrash(full.c_str());
  guard.release();
  if (e != 0 && e != 2) {
    LOG_TRACE("DELETE LOCAL %s FAILED (%s), err=%i", kind, rel.c_str(), e);
    return e;
  }
  if (utf8_FileExists(full.c_str())) {
    LOG_TRACE("DELETE LOCAL %s REPORTED OK, but still exists, will retry (%s)", kind, rel.c_str());
    const ojson notice = delete_notice(id, is_dir, 0, R.original_ts, remote_deleter, remote_deleter, rel);
    const std::string error = notify_item_error_text("local_access_denied", kStillThere, "failed to rename");
    const nlohmann::json item(notice);
    if (is_dir)
      NotifyDirDeleteError(account.server, rel, item, 0, error);
    else
      NotifyFileDeleteError(account.server, rel, item, 0, error);
    return 0;
  }

  LOG_TRACE("DELETE LOCAL %s OK (%s)", kind, rel.c_str());
  if (!is_dir) remove_stale_temps(full, 0);
  // Our own delete, for the up-sync to recognise when the watcher reports it.
  uint64_t ev_id = 0;
  const int reg = register_action(now_ms(), place.c_str(), is_dir ? 0x20200 : 0x10200, is_dir ? "ItemIsDir" : "ItemIsFile",
                                  is_dir, false, R.original_ts, R.size, "", "", &ev_id, "", "", 1, 0, id.c_str(), "", "",
                                  R.version, "X", "delete_local");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
  mark_deleted_here(db, rel, L.version, remote_deleter);
  zv::wait_ms(kAfterDeleteWaitMs);
  const ojson notice = delete_notice(id, L.is_dir != 0, L.size, L.second_ts, remote_deleter,
                                     static_cast<int32_t>(R.modified_by), rel);
  const std::string text = notify_json_text(notice);
  NotifyFileDelete(account.server, NOTIFY_KIND_REMOVED, rel, text, 0);
  sync_log(account, id.c_str(), L.version, text.c_str());
  return 0;
}
