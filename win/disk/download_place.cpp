// Placing a downloaded file: the reply handler of the Download request.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account.h"
#include "config.h"
#include "download.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "history.h"
#include "local_change.h"
#include "local_guard.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "placing.h"
#include "platform/fs_ops.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

constexpr size_t BACKUP_NAME_MAX = 100000;
constexpr int BACKUP_NAME_TRIES = 1000;

std::string uid_text(const Account& a) { return std::to_string(a.user_id.load()); }

// The temporary file leaves the request and the record.
void forget_temp(http_request* r, dl_status* st) {
  if (st->temp_file) fclose(st->temp_file);
  st->temp_file = nullptr;
  if (r) r->download_fp = nullptr;
}

// A text that goes into a file name as one piece: no separator, no control
// character (the user name comes from the portal).
std::string name_piece(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  return text;
}

bool entry_exists(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0;
}

struct file_facts {
  uint64_t mt = 0;
  uint64_t size = 0;
};

file_facts facts_of(const std::string& path, bool* exists = nullptr) {
  file_facts f;
  int64_t size = 0;
  const int e = get_mtime_size(path.c_str(), &f.mt, &size);
  f.size = static_cast<uint64_t>(size);
  // As utf8_FileExists tells it: only "no such entry" is absence.
  if (exists) *exists = !(e == 2 || e == 20 || e == 38);
  return f;
}

// The item texts of the notices of a file at a path.
ojson file_text(const dl_status& st, bool with_id, uint64_t version, uint64_t size, uint64_t ots,
                const std::string& created_by, const std::string& modified_by, const std::string& path,
                const std::string& name) {
  ojson j;
  if (with_id) {
    j["id"] = st.id;
    j["version"] = std::to_string(version);
  }
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(ots);
  j["createdBy"] = created_by;
  j["modifiedBy"] = modified_by;
  j["path"] = path;
  j["name"] = name;
  return j;
}

std::string rename_error_text(int code) { return notify_item_error_text("error", code, "failed to rename"); }

std::string access_denied_text(const std::string& app, uint64_t version) {
  ojson j;
  j["status"] = "local_access_denied";
  j["application"] = app;
  j["isDownloaded"] = true;
  j["version"] = std::to_string(version);
  return notify_json_text(j);
}

// The backup's path relative to the synchronised folder: beside the item.
std::string backup_rel_path(const dl_status& st, const std::string& backup) {
  return path_dirname(st.rel_path.c_str()) + "/" + path_basename(backup.c_str());
}

// Renames the target to a free backup name (never over another file),
// recording the rename as the engine's own action first so that the watch
// takes it for an echo. 0 with *chosen, or the rename's error.
int make_backup(const dl_status& st, const std::string& backup, const file_facts& target, uint64_t stream_version,
                std::string* chosen) {
  int e = 17;
  for (int tries = 0; tries < 3 && e == 17; ++tries) {
    *chosen = free_backup_name(backup);
    if (chosen->empty()) return 17;
    const std::string rel = backup_rel_path(st, *chosen);
    uint64_t ev_id = 0;
    register_action(now_ms(), rel.c_str(), 0x10800, "ItemIsFile ItemRenamed", false, true, target.mt, target.size,
                    nullptr, st.etag.c_str(), &ev_id, nullptr, st.rel_path.c_str(), 1, 0, st.id.c_str(), nullptr,
                    nullptr, stream_version, "C", "download_ok");
    e = zv::rename_noreplace(st.local_path.c_str(), chosen->c_str());
    if (e == EEXIST) e = 17;
  }
  return e;
}

// Rename of the temporary file failed: who holds what, and the notices.
void report_rename_failure(dl_status* st, int e) {
  Account& a = *st->account;
  const file_facts temp = facts_of(st->temp_path);
  LOG_ERROR("Rename failed, err=%i", e);
  std::string app = get_locking_app(st->temp_path.c_str());
  if (!app.empty()) {
    st->locking_app = app;
    LOG_ERROR("Temporary downloaded file (%s) is locked by (%s)", st->temp_path.c_str(), app.c_str());
    NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, rename_error_text(e), st->local_path);
    const ojson text = file_text(*st, !st->id.empty(), st->version, temp.size, temp.mt, uid_text(a), uid_text(a),
                                 st->temp_path, path_basename(st->temp_path.c_str()));
    NotifyFileStart(a.server, NOTIFY_KIND_DOWNLOAD, st->temp_path, temp.size, notify_json_text(text));
    NotifyProgress(a.server, st->temp_path, 10, 10000, static_cast<double>(temp.size),
                   static_cast<double>(temp.size));
    NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->temp_path, 0, access_denied_text(app, st->version),
                    st->local_path);
    return;
  }
  app = get_locking_app(st->local_path.c_str());
  if (!app.empty()) {
    st->locking_app = app;
    LOG_ERROR("Target file (%s) is locked by (%s)", st->local_path.c_str(), app.c_str());
    NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, access_denied_text(app, st->version),
                    st->local_path);
    return;
  }
  // Not placed: the item stays pending and is tried again.
  NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, rename_error_text(e), st->local_path);
}

// The reply is a JSON text instead of the file (step of download_ok).
// Returns -1 to go on as for a file, else the handler's answer.
int32_t unexpected_reply(http_request* r, std::string* reply_buf, dl_status* st) {
  LOG_TRACE("Unexpected content-type, res (dl) =%i, content-type=%s", r->http_status, r->content_type.c_str());
  std::string body = r->reply;
  if (body.empty() && st->temp_file) {
    fflush(st->temp_file);
    body = read_file_tail(st->temp_file, static_cast<int64_t>(st->offset));
  }
  if (body.empty()) return -1;
  LOG_TRACE("Read unexpected JSON response body from %s: [%.*s]",
            st->temp_path.empty() ? "memory buffer" : st->temp_path.c_str(), static_cast<int>(std::min<size_t>(body.size(), 1000)),
            body.c_str());
  if (r->reply.empty()) r->reply = body;  // the authorization check reads the request's body
  if (auth_required(r) == AUTH_RENEWED) {
    LOG_TRACE("SESSION EXPIRED, retry after re-login");
    if (st->temp_file) {
      fflush(st->temp_file);
      utf8_chsize(fileno(st->temp_file), static_cast<int64_t>(st->offset));
    }
    return HTTP_REPLY_RENEWED;
  }
  st->status = 22;
  forget_temp(r, st);
  if (!st->temp_path.empty()) {
    LOG_TRACE("Deleting temporary download file (%s)", st->temp_path.c_str());
    utf8_unlink(st->temp_path.c_str());
  }
  const std::string& server = st->account->server;
  auto has = [&body](const char* part) { return body.find(part) != std::string::npos; };
  st->settled = !has("{\"status\":\"denied\",\"message\":\"Need to authorize\"}");
  if (has("{\"status\":")) {
    if (has("{\"status\":\"denied\",\"message\":\"Need to authorize\"}")) LOG_TRACE("NEED TO AUTHORIZE!");
    else NotifyFileError(server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, body, st->local_path);
    if (has("{\"status\":\"not_found\"")) {
      LOG_TRACE("NOT FOUND!");
      if (!has("\"file\":")) mark_db_item_as_synced(st->files_db, st->rel_path, MARK_AFTER_DOWNLOAD, "NF");
    }
    if (has("{\"status\":\"access_denied\"")) {
      LOG_TRACE("ACCESS DEINED!");
      mark_db_item_as_synced(st->files_db, st->rel_path, MARK_AFTER_DOWNLOAD, "AD");
    }
    if (has("{\"status\":\"error\"")) {
      LOG_TRACE("ERROR! (BUG#116814)");
      mark_db_item_as_synced(st->files_db, st->rel_path, MARK_AFTER_DOWNLOAD, "NF");
    }
  } else {
    ojson j;
    j["status"] = "error";
    j["code"] = 22;
    j["message"] = "unrecognized server reply";
    NotifyFileError(server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, notify_json_text(j), st->local_path);
    mark_db_item_as_synced(st->files_db, st->rel_path, MARK_AFTER_DOWNLOAD, "ERR");
  }
  if (reply_buf) reply_buf->clear();
  return HTTP_REPLY_DONE;
}

}  // namespace

size_t extension_pos(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  return dot;
}

std::string copy_name_piece(const Account& account) {
  const std::string info = read_account_file(account.server, account.login, "/.userInfo");
  std::optional<std::string> name;
  if (!info.empty()) {
    LOG_TRACE("USER_INFO:%s", info.c_str());
    name = get_user_info(info, "name");
  }
  if (name && !name->empty()) return " (" + name_piece(*name) + ")";
  std::string piece = "_" + name_piece(account.login);
  if (account.login.find('@') == std::string::npos)
    piece += "@" + name_piece(account.server.substr(0, account.server.find(':')));
  return piece;
}

int backup_file_name(const Account& account, const std::string& target, std::string* out) {
  out->clear();
  const size_t dot = extension_pos(target);
  const std::string ext = dot == std::string::npos ? ".bak" : target.substr(dot);
  const std::string base = dot == std::string::npos ? target : target.substr(0, dot);
  std::string result = base + copy_name_piece(account) + ext;
  if (result.size() > BACKUP_NAME_MAX) return 22;
  *out = std::move(result);
  return 0;
}

std::string free_backup_name(const std::string& backup) {
  if (!entry_exists(backup)) return backup;
  const size_t dot = extension_pos(backup);
  const std::string ext = dot == std::string::npos ? std::string() : backup.substr(dot);
  const std::string base = dot == std::string::npos ? backup : backup.substr(0, dot);
  for (int i = 2; i <= BACKUP_NAME_TRIES; ++i) {
    std::string name = base + " (" + std::to_string(i) + ")" + ext;
    if (!entry_exists(name)) return name;
  }
  return std::string();
}

namespace {

// The item's record now: the one download_file read while nothing can have
// changed it since, else read again (nullptr when there is none).
const item_parts* record_now(dl_status* st, item_parts* fresh, const char* src) {
  if (st->record_mark.valid() && db_read_mark_now(st->files_db) == st->record_mark) return &st->record;
  if (!FI_Find2(st->files_db, st->rel_path, fresh, src)) return nullptr;
  return fresh;
}

}  // namespace

bool check_delete(http_request* r, dl_status* st) {
  item_parts fresh;
  const item_parts* found = record_now(st, &fresh, "check_delete");
  if (!found || !found->remote_info || !found->remote_info->is_deleted) return false;
  const item_parts& parts = *found;
  const file_info& R = *parts.remote_info;
  // Without a local side the remote one describes the item.
  const file_info& L = parts.local_info ? *parts.local_info : R;
  LOG_TRACE("DELETE LOCAL temp file (%s) - was deleted at server during download", st->temp_path.c_str());
  const bool had_file = st->temp_file || st->skip_download || st->prefetched;
  forget_temp(r, st);
  if (had_file && !st->temp_path.empty()) utf8_unlink(st->temp_path.c_str());
  const std::string text =
      notify_json_text(delete_notice(st->id, L.is_dir != 0, L.size, L.second_ts, static_cast<int32_t>(R.deleted_by),
                                     static_cast<int32_t>(R.modified_by), st->rel_path));
  NotifyFileDelete(st->account->server, NOTIFY_KIND_REMOVED, st->rel_path, text, 0);
  sync_log(*st->account, st->id.c_str(), L.version, text.c_str());
  return true;
}

int32_t download_ok(http_request* r, std::string* reply_buf, size_t, dl_status* st) {
  if (!r || !st || !st->account) {
    LOG_ERROR("Wrong parameters");
    return HTTP_REPLY_DONE;
  }
  Account& a = *st->account;

  if (is_json_reply(*r)) {
    const int32_t answer = unexpected_reply(r, reply_buf, st);
    if (answer >= 0) return answer;
  }
  if (check_delete(r, st)) return HTTP_REPLY_DONE;

  if (!st->temp_file && !st->skip_download && !st->prefetched) {
    LOG_ERROR("Download OK, but there no temporary file.");
    return HTTP_REPLY_DONE;
  }
  forget_temp(r, st);
  if (st->temp_path.empty()) {
    LOG_ERROR("Name of download temporary file is unknown.");
    return HTTP_REPLY_DONE;
  }
  bool temp_exists = false;
  const file_facts temp = facts_of(st->temp_path, &temp_exists);
  if (!temp_exists) {
    LOG_ERROR("Download temporary file (%s) not exists.", st->temp_path.c_str());
    return HTTP_REPLY_DONE;
  }
  // Only the whole file is placed: a short or long one is not the version
  // the record names.
  if (temp.size != st->size) {
    LOG_ERROR("Downloaded size %llu differs from expected %llu, deleting (%s)", ull(temp.size), ull(st->size),
              st->temp_path.c_str());
    utf8_unlink(st->temp_path.c_str());
    st->status = 22;
    st->size_failed = true;
    return HTTP_REPLY_DONE;
  }

  const bool folder_mode = a.mode == 0;
  bool backup_made = false;
  std::string backup_path;
  file_facts old_target;
  // The bytes at the target leave only proven on the portal or kept in the
  // backup, and never under a program that has the file open: the guard
  // holds the target until the new file is in place.
  local_guard guard;
  bool target_there = false;
  bool target_exists = false;
  if (folder_mode) old_target = facts_of(st->local_path, &target_exists);
  if (target_exists) {
    LOG_ERROR("WARNING: target (%s) already exists.", st->local_path.c_str());
    guard_target target;
    target.full_path = st->local_path;
    target.rel_path = st->rel_path;
    target.id = st->id;
    std::string temp_md5;
    if (old_target.size == temp.size) {
      LOG_TRACE("Size match (%llu) (%s) (%s)", ull(temp.size), st->temp_path.c_str(), st->local_path.c_str());
      md5_file(st->temp_path, temp_md5);
      if (!temp_md5.empty()) target.portal_md5.push_back(temp_md5);
      if (!temp_md5.empty()) st->known_md5 = temp_md5;
    } else {
      LOG_TRACE("Size mismatch (%llu, %llu)", ull(old_target.size), ull(temp.size));
    }
    switch (guard_local_file(a, target, "download_ok", &guard)) {
      case GUARD_WAIT:
        // The complete temporary file stays: a later pass places it once
        // the program has closed the file.
        st->status = GUARD_SHARING_VIOLATION;
        st->locking_app = guard.holder;
        guard_report_wait(a, NOTIFY_KIND_DOWNLOAD, st->rel_path, st->local_path, guard, st->version);
        return HTTP_REPLY_DONE;
      case GUARD_FAIL:
        st->status = guard.error == EISDIR ? 183 : 5;
        NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, rename_error_text(st->status),
                        st->local_path);
        return HTTP_REPLY_DONE;
      case GUARD_GONE:
        break;
      case GUARD_GO:
      case GUARD_KEEP:
        target_there = true;
        break;
    }
    if (target_there && !temp_md5.empty() && guard.md5 == temp_md5) {
      guard.release();  // the refresh reads the file by its path
      LOG_TRACE("... and hashes match (%s), deleting downloaded copy.", temp_md5.c_str());
      utf8_unlink(st->temp_path.c_str());
      remove_stale_temps(st->local_path, st->version);
      dl_mark_and_refresh(*st);
      return HTTP_REPLY_DONE;
    }
    if (!temp_md5.empty()) LOG_TRACE("But hashes differs (%s, %s), conflict.", guard.md5.c_str(), temp_md5.c_str());
    if (guard.answer == GUARD_KEEP) {
      // Only a target that must be kept needs the backup's name (it reads
      // the account's user file).
      std::string backup;
      backup_file_name(a, st->local_path, &backup);
      uint64_t stream_version = 0, stream_mt = 0;
      std::string stream_md5;
      const std::string acct = fs_account_text(a.login.c_str(), a.host.c_str());
      const bool has_stream = FS_get_version_mt_hash(st->local_path.c_str(), acct.c_str(), &stream_version,
                                                     &stream_mt, &stream_md5) == 0;
      if (has_stream)
        LOG_TRACE("Local version was not synced (%llu, %llu, %s, %s)! Creating backup in %s", ull(stream_mt),
                  ull(old_target.mt), guard.md5.c_str(), stream_md5.c_str(), backup.c_str());
      else
        LOG_TRACE("Creating backup in %s", backup.c_str());
      const int e = backup.empty() ? 22 : make_backup(*st, backup, old_target, stream_version, &backup_path);
      if (e != 0) {
        // Unsynced content is never replaced without its backup; the
        // complete temporary file stays for the next try.
        LOG_ERROR("Backup of (%s) failed, err=%i; the local file is kept and not replaced", st->local_path.c_str(),
                  e);
        st->status = e;
        NotifyFileError(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, 0, rename_error_text(e), st->local_path);
        return HTTP_REPLY_DONE;
      }
      backup_made = true;
    }
  }

  st->placed_ms = now_ms();
  // The hash the record keeps is taken now, from the body itself: small
  // files always, and any file whose portal time falls in this second (the
  // change test compares those by content).
  const uint64_t placed_time = st->ots > 1000 ? st->ots : st->version;
  if (st->known_md5.empty() &&
      (temp.size < LOCAL_HASH_ALWAYS_BELOW || racily_clean(placed_time / 1000 * 1000000000ULL, st->placed_ms)) &&
      md5_file(st->temp_path, st->known_md5) != 0)
    st->known_md5.clear();
  // The body takes the portal's times before its name: a write in the
  // moment after the rename keeps its own time.
  if (st->is_dir == 0) {
    LOG_TRACE("UPDATE LOCAL FILE TIMESTAMP (DL) %s, %lli", st->temp_path.c_str(), static_cast<long long>(st->ots));
    st->times_placed = dl_set_times(st->temp_path, st->ots, st->version) == 0;
  }
  const auto rename_result = [](int rc) { return rc == 0 ? 0 : (get_rename_errno() ? get_rename_errno() : 5); };
  // The watcher drops the notice of this rename, and only it.
  placing_begin(st->temp_path, st->local_path);
  int e = 0;
  if (!folder_mode) {
    e = rename_result(utf8_rename_file_nc(st->temp_path.c_str(), st->local_path.c_str()));
  } else if (target_there && !backup_made && !guard.still_at(st->local_path)) {
    // Something was saved over the target since it was looked at: it is
    // looked at again on a later pass.
    LOG_ERROR("Target (%s) changed while it was checked, not replaced now", st->local_path.c_str());
    e = GUARD_SHARING_VIOLATION;
  } else if (target_there && !backup_made) {
    e = rename_result(utf8_rename(st->temp_path.c_str(), st->local_path.c_str()));
  } else {
    // Nothing is at the target: nothing that appears there meanwhile is
    // replaced. The temporary file sits beside the target, so its folder
    // is there but when it went meanwhile.
    e = zv::rename_noreplace(st->temp_path.c_str(), st->local_path.c_str());
    if (e == ENOENT && utf8_FileExists(st->temp_path.c_str())) {
      create_parent_dirs(st->local_path.c_str());
      e = zv::rename_noreplace(st->temp_path.c_str(), st->local_path.c_str());
    }
    if (e == EEXIST) e = 183;
  }
  guard.release();
  LOG_TRACE("Renaming temporary file (%s) to (%s), res=%i (elastic=%i)", st->temp_path.c_str(),
            st->local_path.c_str(), e, a.mode);
  if (e != 0) {
    placing_abandon(st->temp_path, st->local_path);
    st->status = e;
    report_rename_failure(st, e);
    // The user's content goes back under its own name.
    if (backup_made && zv::rename_noreplace(backup_path.c_str(), st->local_path.c_str()) != 0)
      LOG_ERROR("Can't move backup (%s) back to (%s)", backup_path.c_str(), st->local_path.c_str());
    return HTTP_REPLY_DONE;
  }
  remove_stale_temps(st->local_path, st->version);

  item_parts fresh;
  const item_parts* found = record_now(st, &fresh, "download_ok");
  const item_parts& parts = found ? *found : fresh;
  if (found && parts.remote_info) {
    const file_info& R = *parts.remote_info;
    if (R.version == st->version && R.revision == st->revision) {
      dl_mark_and_refresh(*st);
    } else {
      LOG_TRACE("WARNING: remote version changed during download: %llu:%llu->%llu:%llu (%s)", ull(st->version),
                ull(st->revision), ull(R.version), ull(R.revision), st->rel_path.c_str());
      dl_to_xattr(a, *st);
    }
  } else {
    // The file is in place; its stream still tells what it is.
    LOG_TRACE("WARNING: record of %s is gone after the download", st->rel_path.c_str());
    dl_to_xattr(a, *st);
  }
  // The placed file as placed: the times set on its body and the size
  // written (a write since, even in this moment, has another time).
  zv::file_stamp placed;
  const uint64_t placed_mtime_ns = placed_time / 1000 * 1000000000ULL;
  const bool as_placed = st->is_dir == 0 && st->times_placed && zv::read_stamp(st->local_path.c_str(), &placed) == 0 &&
                         placed.mtime_ns == placed_mtime_ns && placed.size == temp.size;
  placing_done(st->temp_path, st->local_path, as_placed ? &placed : nullptr);

  if (st->skip_download) {
    NotifyGone(a.server, st->rel_path);
    const uint64_t size = parts.remote_info ? parts.remote_info->size : st->size;
    const uint64_t ots = parts.remote_info ? parts.remote_info->original_ts : st->ots;
    const std::string text = notify_json_text(file_text(*st, !st->id.empty(), st->version, size, ots, uid_text(a),
                                                        uid_text(a), st->temp_path,
                                                        path_basename(st->rel_path.c_str())));
    NotifyFileStart(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, size, text);
    NotifyProgress(a.server, st->rel_path, 10, 10000, static_cast<double>(size), static_cast<double>(size));
    NotifyFileStop(a.server, NOTIFY_KIND_DOWNLOAD, st->rel_path, size, text);
  }

  if (backup_made) {
    const std::string backup_rel = backup_rel_path(*st, backup_path);
    const ojson old_text = file_text(*st, true, 0, old_target.size, old_target.mt, uid_text(a), uid_text(a),
                                     backup_rel, path_basename(backup_path.c_str()));
    const uint32_t created_by = parts.remote_info ? parts.remote_info->created_by : st->created_by;
    const uint32_t modified_by = parts.remote_info ? parts.remote_info->modified_by : st->modified_by;
    const ojson new_text = file_text(*st, true, st->version, temp.size, temp.mt,
                                     std::to_string(static_cast<int32_t>(created_by)),
                                     std::to_string(static_cast<int32_t>(modified_by)), st->rel_path,
                                     path_basename(st->local_path.c_str()));
    // The writer's text has every byte valid, so it parses.
    NotifyConflict(a.server, backup_rel, nlohmann::json::parse(notify_json_text(old_text)),
                   notify_json_text(new_text));
  }
  return HTTP_REPLY_DONE;
}
