// One item to the portal: the decision from its record, the server folders
// above it, the file's parts through the upload transport, and the commit.
#include <cerrno>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "download.h"
#include "encoding.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "http_upload.h"
#include "local_change.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "shell.h"
#include "upload.h"

namespace {

using ull = unsigned long long;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr uint64_t kRestoreMarker = 1000;
constexpr uint64_t kKnownVersionMin = 1000;

void set_reply(std::string* buf, size_t size, const std::string& text) {
  if (!buf) return;
  buf->assign(text, 0, size ? std::min(text.size(), size - 1) : 0);
}

uint64_t chunk_size(const Account& a) {
  const std::string text = read_account_file(a.server, a.login, "/.defaultChunkSize");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 40)) break;
  }
  return v == 0 ? UPLOAD_DEFAULT_CHUNK : v;
}

std::string start_notice(const Account& a, const std::string& path, uint64_t size, uint64_t mtime,
                         uint32_t created_by, bool is_new, const std::string& id, uint64_t version) {
  ojson j;
  j["size"] = size;
  j["originalTimestamp"] = std::to_string(mtime);
  j["createdBy"] = std::to_string(created_by);
  j["modifiedBy"] = std::to_string(a.user_id.load());
  j["path"] = path;
  j["name"] = path_basename(path.c_str());
  j["isNew"] = is_new;
  if (id.size() > 1) {
    j["id"] = id;
    j["version"] = std::to_string(version);
  }
  return notify_json_text(j);
}

// A folder not made because of a failure that may pass says so through
// out_error, as a transfer's failure does: the item stays pending.
int create_folder(Account& a, db_env* db, const std::string& path, int* out_error) {
  int may_pass = 0;
  const std::optional<std::string> params = create_remote_path(a, db, path, &may_pass);
  if (params && !params->empty()) return 0;
  if (may_pass != 0 && out_error) *out_error = may_pass;
  return WRITE_NO_FOLDER;
}

}  // namespace

const std::string& write_root(const Account& a) { return a.mode == 1 ? a.cache_dir : a.sync_dir; }

int32_t xjson_upload(http_request* r, std::string* token_buf, size_t token_size, void* user_data) {
  json obj;
  if (const int32_t rc = xjson_obj(r, token_buf, token_size, user_data, obj); rc != 0) return rc;
  if (!obj.is_object()) {
    // No token can be read from it: the transfer ends and is tried later.
    LOG_ERROR("UPLOAD part reply is no JSON object");
    if (token_buf) token_buf->clear();
    return HTTP_REPLY_DONE;
  }
  const auto status = obj.find("status");
  if (status != obj.end()) {
    const std::string word = status->is_string() ? status->get<std::string>() : status->dump();
    LOG_TRACE("STATUS=%s", word.c_str());
    if (word != "success") {
      r->error_text = reply_text(r);
      LOG_ERROR("Upload error! (%s)", r->error_text.c_str());
      if (token_buf) token_buf->clear();
      return HTTP_REPLY_DONE;
    }
  }
  const auto token = obj.find("token");
  if (token != obj.end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
    LOG_TRACE("TOKEN=%s", token->get_ref<const std::string&>().c_str());
    if (token_buf) *token_buf = token->get<std::string>();
  } else {
    LOG_TRACE("UPLOAD part token unknown");
    if (token_buf) token_buf->clear();
  }
  if (r->upload_fp) {
    uint64_t mt = 0;
    int64_t size = 0;
    get_mtime_size_fd(fileno(r->upload_fp), &mt, &size);
    const uint64_t expected = static_cast<uint64_t>(r->total_size);
    if (static_cast<uint64_t>(size) != expected || mt != r->upload_mtime) {
      LOG_ERROR("File metadata changed during upload (size:%llu - %llu, ots:%llu - %llu), aborting.", ull(expected),
                ull(size), ull(r->upload_mtime), ull(mt));
      if (token_buf) token_buf->clear();
    }
  }
  return HTTP_REPLY_DONE;
}

std::string cmd_params_with_version(const std::string& cmd_params, uint64_t version) {
  size_t at = cmd_params.rfind("&version=");
  at = at == std::string::npos ? (cmd_params.compare(0, 8, "version=") == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) return cmd_params + "&version=" + std::to_string(version);
  const size_t value = at + 8;
  const size_t end = cmd_params.find('&', value);
  return cmd_params.substr(0, value) + std::to_string(version) +
         (end == std::string::npos ? std::string() : cmd_params.substr(end));
}

namespace {

// The record says the portal moved the item away from path and holds it
// live at its new name, while the local file under path is still that item
// (its stream names the id) and the local side has not moved.
bool moved_by_portal(db_env* db, const std::string& path, const std::string& full,
                     const file_info* R, const file_info* L, const item_strings& rs) {
  if (!R || !R->is_renamed || R->is_deleted || R->is_dir || !L || L->is_renamed || L->is_deleted || rs.id.empty() ||
      rs.renamed_to.empty() || rs.renamed_to == path)
    return false;
  item_parts there;
  if (!FI_Read(db, rs.renamed_to, &there, nullptr) || !there.remote_info || !there.remote_blob ||
      there.remote_info->is_deleted || there.remote_info->is_renamed ||
      FI_GetString(*there.remote_blob, "id") != rs.id)
    return false;
  return FS_get_id(full.c_str()).value_or("") == rs.id;
}

}  // namespace

int upload_file(Account& a, db_env* db, const char* path_arg, const char* full_arg, std::string* reply_buf,
                size_t reply_size, int* out_error, uint64_t* out_version, const write_base* base, bool* sent) {
  if (sent) *sent = false;
  const std::string path = path_arg ? path_arg : "";
  const std::string full = forward_slashes(full_arg && *full_arg ? full_arg : a.sync_dir + path);
  if (reply_buf) reply_buf->clear();
  const bool folder_mode = a.mode == 0;

  if (!utf8_FileExists(full.c_str())) {
    LOG_TRACE("Will not UPLOAD (not exists): %s", full.c_str());
    return WRITE_NOT_FOUND;
  }
  // The read-only attribute marks a refused item of the synchronised folder;
  // a file published from elsewhere may well be read-only.
  const bool in_folder = full.compare(0, a.sync_dir.size() + 1, a.sync_dir + "/") == 0;
  // The item's own file (of the folder, or the drive's cache), not one
  // sent from elsewhere (pub).
  const std::string& root = write_root(a);
  const bool own = !root.empty() && full.size() > root.size() + 1 && full.compare(0, root.size(), root) == 0 &&
                   full[root.size()] == '/';
  if (own && !link_on_the_way(root, full).empty()) {
    // Never followed: a link may lead out of the folder, or back into it.
    LOG_TRACE("Will not UPLOAD (symbolic link): %s", full.c_str());
    return WRITE_LINK;
  }
  if (utf8_is_readonly(full.c_str())) {
    if (folder_mode && in_folder) {
      LOG_TRACE("Will not UPLOAD (READONLY): %s", full.c_str());
      return WRITE_DENIED;
    }
    LOG_TRACE("READONLY file: %s", full.c_str());
  }
  LOG_TRACE("Will UPLOAD: %s (%s)", path.c_str(), full.c_str());

  remote_write w;
  w.path = path;
  w.full_path = full;
  w.files_db = db;
  w.account = &a;
  item_parts parts;
  FI_Find2(db, path, &parts, "upload_file");
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  const file_info* L = parts.local_info ? &*parts.local_info : nullptr;
  item_strings rs;
  if (R && parts.remote_blob) {
    FI_GetStrings(*parts.remote_blob, &rs);
    w.known_etag = rs.etag;
    w.cmd_params = rs.cmd_params;
    LOG_TRACE("ETAG: %s (%s)", rs.etag.empty() ? "?" : rs.etag.c_str(), path.c_str());
  } else {
    LOG_TRACE("FIR unknown (%s)", path.c_str());
  }
  std::string id = rs.id;
  const bool live = R && !R->is_deleted && !R->is_renamed && !rs.id.empty();
  w.base_version = live ? R->version : 0;
  // In the synchronised folder the base comes from what this side took:
  // the portal may hold a version the local bytes did not grow from (the
  // pull stored it, the download has not come yet). The write then names
  // the version the bytes grew from, so that the portal answers with a
  // conflict instead of taking them over content nobody here has seen; a
  // file that never took any version of the portal's item at its path (two
  // new files of one name) goes up as a new item.
  write_base folder_base;
  if (!base && live && a.mode == 0) {
    // The stream names the version this side last wrote or took (our own
    // upload included, before its echo marks the local side).
    uint64_t stream_version = 0, stream_mt = 0;
    std::string stream_md5;
    const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
    if (FS_get_version_mt_hash(full.c_str(), owner.c_str(), &stream_version, &stream_mt, &stream_md5) != 0 ||
        FS_get_id(full.c_str()).value_or("") != rs.id)
      stream_version = 0;
    uint64_t upload_time = 0;
    const bool took_current =
        (L && L->version >= R->version) || stream_version >= R->version ||
        was_uploaded(rs.id.c_str(), path.c_str(), R->version, R->original_ts, rs.etag.c_str(), &upload_time) != 0;
    item_strings ls;
    if (parts.local_blob) FI_GetStrings(*parts.local_blob, &ls);
    if (!took_current && L && L->version != 0 && (rs.etag.empty() || rs.etag != ls.etag)) {
      LOG_TRACE("(%s) portal version %llu never came here (local %llu): the write is based on the local one",
                path.c_str(), ull(R->version), ull(L->version));
      folder_base.version = L->version;
      folder_base.etag = ls.etag;
      base = &folder_base;
    } else if (!took_current && stream_version != 0 && L && L->version == 0 && !R->is_dir &&
               (rs.etag.empty() || rs.etag != stream_md5)) {
      // A record moved here from another name keeps no local version; the
      // stream still names the one the bytes grew from.
      LOG_TRACE("(%s) portal version %llu never came here (stream %llu): the write is based on the stream's",
                path.c_str(), ull(R->version), ull(stream_version));
      folder_base.version = stream_version;
      folder_base.etag = stream_md5;
      base = &folder_base;
    } else if (!took_current && stream_version == 0 && L && L->version == 0 && !R->is_dir &&
               !utf8_IsDirectory(full.c_str())) {
      LOG_TRACE("(%s) never took the portal's version %llu: sent as a new item", path.c_str(), ull(R->version));
      base = &folder_base;
    }
  }
  // A change based on another version than the record's names that one; a
  // new item never takes the place of the portal's item at its path.
  const bool new_over_item = base && live && base->version == 0;
  if (base && live) {
    w.base_fixed = true;
    w.base_version = base->version;
    w.known_etag = base->etag;
    if (new_over_item) {
      w.cmd_params.clear();
      id.clear();
    } else if (base->version != R->version) {
      LOG_TRACE("Based on version %llu, the portal's is %llu (%s)", ull(base->version), ull(R->version), path.c_str());
      w.cmd_params = cmd_params_with_version(rs.cmd_params, base->version);
    }
  }
  const bool is_dir = utf8_IsDirectory(full.c_str());

  // The portal moved this very file (the pull stored the move, the
  // down-sync has yet to make it here): sent from its old name it would be
  // a second item there, or a commit that moves the portal's item back.
  // Its bytes go up from the new name, once the move is made.
  if (folder_mode && own && !is_dir && moved_by_portal(db, path, full, R, L, rs)) {
    LOG_TRACE("SKIP upload, the portal moved [%s] to (%s); waiting for the local rename (%s)", rs.id.c_str(),
              rs.renamed_to.c_str(), path.c_str());
    if (out_error) *out_error = WRITE_NOT_FOUND;
    return WRITE_NOT_FOUND;
  }

  if (R && L) {
    if (R->is_dir != L->is_dir) {
      LOG_ERROR("%s file/dir type mismatch", path.c_str());
      mark_db_item_as_synced(db, path, MARK_AFTER_DOWNLOAD, "R");
      return 0;
    }
    if (R->original_ts == kRestoreMarker) {
      w.restore = 1;
      LOG_TRACE("Uploading (restoring): %s [%s] (O:%llu->%llu, V:%llu->?)...", path.c_str(), id.c_str(),
                ull(R->original_ts), ull(L->original_ts), ull(R->version));
    } else {
      if (rs.cmd_params.empty()) id.clear();
      LOG_TRACE("Uploading: %s [%s] (O:%llu->%llu, V:%llu->?, R:%i,%i)...", path.c_str(), id.c_str(),
                ull(R->original_ts), ull(L->original_ts), ull(R->version), R->is_renamed, L->is_renamed);
    }
    if (is_dir) {
      LOG_TRACE("%s is a directory", path.c_str());
      w.is_dir = 1;
      if (id.empty()) id = rs.id;
      if (R->version != 0 && !R->is_deleted && !R->is_renamed && !id.empty()) {
        LOG_TRACE("DIR %s already exists on the server, ID=%s, version=%llu", path.c_str(), id.c_str(),
                  ull(R->version));
        set_reply(reply_buf, reply_size, id);
        return 0;
      }
      return create_folder(a, db, path, out_error);
    }
  } else if (is_dir) {
    LOG_TRACE("%s is a directory", path.c_str());
    return create_folder(a, db, path, out_error);
  }

  // The folder the file goes into.
  const std::string parent = path_dirname(path.c_str());
  if (parent.size() > 1) {
    item_parts pp;
    FI_Find2(db, parent, &pp, "dir_cmd");
    if (pp.remote_info && pp.remote_info->is_renamed) {
      LOG_TRACE("WARNING: parent dir (%s) is renamed (%llu)", parent.c_str(), ull(pp.remote_info->renamed_ts));
      if (pp.local_info && pp.remote_info->version > pp.local_info->version) {
        LOG_TRACE("SKIP upload, waiting for local parent rename (%s)", parent.c_str());
        if (out_error) *out_error = WRITE_NOT_FOUND;
        return WRITE_NOT_FOUND;
      }
    }
    // A folder above that the portal moved and the down-sync has yet to
    // move here: made anew under its old name it would be a second folder.
    // The item goes up from the folder's new place, once the move is made.
    if (folder_mode) {
      for (std::string up = parent; up.size() > 1; up = path_dirname(up.c_str())) {
        item_parts fp;
        if (!FI_Read(db, up, &fp, nullptr) || !fp.remote_info || !fp.remote_info->is_renamed) continue;
        if (!fp.local_info || fp.local_info->is_renamed || fp.local_info->is_deleted) continue;
        LOG_TRACE("SKIP upload, waiting for local parent rename (%s) (%s)", up.c_str(), path.c_str());
        if (out_error) *out_error = WRITE_NOT_FOUND;
        return WRITE_NOT_FOUND;
      }
    }
    if (pp.remote_info && !pp.remote_info->is_renamed) {
      LOG_TRACE("Parent dir (%s) exists (R:%i,%i)", parent.c_str(), pp.remote_info->is_renamed,
                pp.local_info ? pp.local_info->is_renamed : 0);
    }
    int may_pass = 0;
    std::optional<std::string> params = create_remote_path(a, db, parent, &may_pass);
    if (!params || params->empty()) {
      LOG_ERROR("ERROR: Can't create directory for %s", path.c_str());
      if (may_pass != 0 && out_error) *out_error = may_pass;
      return WRITE_NO_FOLDER;
    }
    w.parent_params = std::move(*params);
  }

  file_stat64 sb;
  if (utf8_stat(full.c_str(), &sb) != 0) {
    const int e = errno;
    if (e == EINVAL) {
      LOG_TRACE("Invalid parameter to utf8_stat (1), %s", full.c_str());
    } else if (e == ENOENT) {
      LOG_TRACE("File %s doesn't exists", full.c_str());
      int err = 0;
      mark_snapshot_db_item_as_deleted(db, path, 0, a.user_id.load(), &err, 0, nullptr);
      if (reply_buf) reply_buf->clear();
    } else {
      LOG_TRACE("Unexpected error %i in utf8_stat(1)", e);
    }
    return e;
  }
  const uint64_t mtime = static_cast<uint64_t>(sb.mtime) * 1000;
  const uint64_t size = static_cast<uint64_t>(sb.size);
  w.size = size;
  w.original_ts = mtime;

  // The portal holds these bytes already: nothing to send. Whole-second
  // times cannot tell; the exact stamp and the content's hash can.
  if (R && R->version > kKnownVersionMin && !R->is_deleted && !R->is_renamed && !id.empty() && R->size == size &&
      !base) {
    std::string why;
    const bool same = own ? local_file_unchanged(a, db, path, full, *R, &why) : same_as_recorded(db, path, full, *R);
    LOG_TRACE("Unchanged test (%s): %i (%s)", path.c_str(), same ? 1 : 0, own ? why.c_str() : "hash");
    if (same) {
      LOG_TRACE("SKIP upload: %s (modtime restored to older value O:L:%llu vs O:R:%llu, V:%llu, size:%llu:%llu) [%s]",
                path.c_str(), ull(mtime), ull(R->original_ts), ull(R->version), ull(R->size), ull(size), id.c_str());
      if (own) {
        mark_db_item_as_synced(db, path, MARK_AFTER_DOWNLOAD, nullptr);
        // A program that saved the same bytes as a new file (sed -i, an
        // editor's backup rename) left it without its stream: written again
        // with the hash the check compared, never one read now.
        const std::optional<local_stat_row> row = db_stat_get(db, path);
        if (a.mode == 0 && row && row->version == R->version && !row->md5.empty())
          db_to_xattr(a, db, path, full, nullptr, nullptr, &row->md5, true);
      }
      set_reply(reply_buf, reply_size, id);
      return 0;
    }
  }

  FILE* fp = utf8_fopen(full.c_str(), "rb");
  if (!fp) {
    const int e = errno;
    LOG_ERROR("File exists (mt=%llu), but can't open %s, ERR=%i", ull(mtime), full.c_str(), e);
    if (e == EIO || e == EACCES) {
      LOG_TRACE("Replacing 'access denied' result code with 'try again later'");
      return WRITE_RETRY;
    }
    return e;
  }
  // What is read is what the record will vouch for: the stamp is taken
  // before the first byte, and the hash of those bytes kept with it.
  const uint64_t taken_ms = now_ms();
  zv::file_stamp before;
  const bool stamped = zv::read_stamp_fd(fileno(fp), &before) == 0;
  std::string md5;
  if (stamped && (before.size < LOCAL_HASH_ALWAYS_BELOW || racily_clean(before.mtime_ns, taken_ms)) &&
      !md5_open_file(fp, &md5)) {
    fclose(fp);
    LOG_ERROR("Can't read %s, will retry", full.c_str());
    return WRITE_RETRY;
  }
  LOG_TRACE("UPLOAD FILE: %s (%s), size=%llu, oe=%i, ir=%i, r=%i,%i", path.c_str(), w.parent_params.c_str(), ull(size),
            0, w.restore, R ? R->is_renamed : 0, L ? L->is_renamed : 0);
  file_info stand_in{};
  if (!L) {
    stand_in.size = size;
    stand_in.original_ts = stand_in.second_ts = mtime;
    stand_in.created_by = stand_in.modified_by = static_cast<uint32_t>(a.user_id.load());
    L = &stand_in;
  } else if (L->size != size) {
    LOG_TRACE("WARNING: file size changed (%llu->%llu) after last DB update", ull(L->size), ull(size));
  }

  std::string session, token_sid;
  login(HTTP_SLOT_SYNC, a, session);
  get_token_sid(HTTP_SLOT_SYNC, a, session, token_sid);
  const std::string url = "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
                          "/desktop_app/storage.php?action=Upload&token_sid=" + url_encode(token_sid);
  const uint64_t chunk = chunk_size(a);

  const bool is_new = !(R && R->version != 0 && !R->is_deleted);
  NotifyFileStart(a.server, NOTIFY_KIND_UPLOAD, path, size,
                  start_notice(a, path, size, mtime, L->created_by, is_new, id, L->version));
  if (folder_mode) ShellNotify(full, 'L', 2);

  std::string token;
  const int e = http_post_file(HTTP_SLOT_SYNC, url.c_str(), &a, path.c_str(), fp, size, chunk, nullptr,
                               add_storage_fields, xjson_upload, zv_protocol_error_handler, &token,
                               UPLOAD_TOKEN_BUFFER, full.c_str(), &w);
  zv::file_stamp after;
  const bool moved_on = stamped && (zv::read_stamp_fd(fileno(fp), &after) != 0 || after != before);
  fclose(fp);

  if (e == 0 && moved_on) {
    // Written while it was read: the parts may mix two contents. Nothing
    // is committed; the change itself brings the file up again.
    LOG_ERROR("File metadata changed during upload (%s), not committed", path.c_str());
    return WRITE_RETRY;
  }
  if (e != 0) {
    LOG_TRACE("Upload failed (%s), ERR=%i, %s", path.c_str(), e, token.c_str());
    set_reply(reply_buf, reply_size, token);
    int result = e;
    const bool exists = utf8_FileExists(full.c_str());
    bool aborted = e == WRITE_RETRY || e == 65;
    if (e == 42) {
      const int paused = read_sync_pause();
      LOG_TRACE("PAUSE=%i", paused);
      if (paused && exists) {
        LOG_TRACE("Will continue after pause (%s)", path.c_str());
        if (out_error) *out_error = result;
        return result;
      }
      aborted = true;
    } else if (e >= 500 && !exists) {
      aborted = true;
      result = 65;
    }
    if (aborted) {
      LOG_TRACE("Will retry later... (%s)", path.c_str());
      NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, path, L->size, "aborted", full);
    } else {
      NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, path, L->size, reply_buf ? *reply_buf : token, full);
      if (folder_mode) ShellNotify(full, 'E', 3);
    }
    if (out_error) *out_error = result;
    return result;
  }
  if (token.empty()) {
    LOG_TRACE("Upload failed, body token unknown");
    set_reply(reply_buf, reply_size, token);
    NotifyFileError(a.server, NOTIFY_KIND_UPLOAD, path, L->size, "Upload failed, body token unknown", full);
    if (folder_mode) ShellNotify(full, 'E', 4);
    return WRITE_RETRY;
  }

  w.upload_token = token;
  w.content_md5 = md5;
  const std::string* remote_record = parts.remote_blob && !new_over_item ? &*parts.remote_blob : nullptr;
  const int result = update_remote_item(a, &w, remote_record, R, L == &stand_in ? nullptr : L, reply_buf, reply_size);
  if (result == 0 && w.transport_result == 0 && w.accepted) {
    if (sent) *sent = true;
    if (own && stamped) {
      // Writing the metadata stream changed only the change time.
      zv::file_stamp now;
      const bool same_file = zv::read_stamp(full.c_str(), &now) == 0 && now.kind == before.kind &&
                             now.mtime_ns == before.mtime_ns && now.size == before.size && now.ino == before.ino &&
                             now.dev == before.dev;
      local_stat_take(db, path, full, w.reply_version, same_file ? &now : &before, md5, taken_ms);
    }
  }
  if (folder_mode && result == 0 && w.transport_result == 0) ShellNotify(full, 'S', 5);
  if (out_error) *out_error = w.transport_result;
  if (out_version) *out_version = w.reply_version;
  return result;
}
