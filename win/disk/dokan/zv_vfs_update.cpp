// The local-change decision of the drive: a change of a cache object that
// is not sent to the portal at once is compared with the item's record and
// the copy's metadata stream, and the record is rewritten so that what is
// due (an upload, a download, a new item, a restore) shows in it.
//
// The drive calls UpdateDB under the transfer lock. The last notice time is
// one atomic value; of two callers racing for a notice one sends it.
#include <atomic>
#include <ctime>
#include <optional>
#include <string>

#include "account.h"
#include "file_info_db.h"
#include "file_status.h"
#include "ipc.h"
#include "log_line.h"
#include "sdb.h"
#include "zv_vfs.h"

namespace {

using ull = unsigned long long;

std::atomic<int64_t> g_last_notice{0};  // whole seconds
std::atomic<vfs_seconds_fn> g_notice_clock{nullptr};

int64_t notice_now() {
  const vfs_seconds_fn clock = g_notice_clock.load();
  return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

bool gone(const file_info& fi) { return fi.is_deleted || fi.is_renamed == 1; }

// One side as the drive writes it after a local change.
file_info changed_side(uint64_t version, uint64_t original_ts, uint64_t size, int is_folder, uint64_t deleted_ts,
                       int32_t user_id, bool local) {
  file_info fi{};
  fi.version = version;
  fi.original_ts = original_ts;
  fi.size = size;
  fi.is_dir = is_folder ? 1 : 0;
  fi.deleted_ts = deleted_ts;
  fi_set_permissions(fi, "W");
  fi.created_by = static_cast<uint32_t>(user_id);
  fi.modified_by = static_cast<uint32_t>(user_id);
  fi.is_local_part = local ? 1 : 0;
  return fi;
}

}  // namespace

void vfs_set_notice_clock(vfs_seconds_fn clock) {
  g_notice_clock = clock;
  g_last_notice = 0;
}

void notify_local_update(const Account& account, const std::string& server_path) {
  const int64_t now = notice_now();
  int64_t last = g_last_notice.load();
  if (now - last < 2 || !g_last_notice.compare_exchange_strong(last, now)) return;
  // The datagram may be lost on its way: it goes twice.
  for (int i = 0; i < 2; ++i)
    send_to_endpoint(account.server, account.login, FENDO_SYNC_IPC, "local_update", server_path);
}

int UpdateDB(Account& account, db_env* db, const std::string& server_path, const std::string& cache_path,
             uint64_t mtime_ms, uint64_t size, int present, int is_folder, const char* caller) {
  (void)present;  // the drive passes only objects that exist
  const char* path = server_path.c_str();
  bool upload = false, download = false, changed = false, stream_valid = false;

  int err = 0;
  std::optional<std::string> state = db_get(db, DB_FILES, server_path, &err);
  if (err != 0) {
    LOG_TRACE("db_get ERR=%i", err);
    state.reset();
  }
  item_parts parts;
  item_strings rs;
  const file_info* R = nullptr;
  const file_info* L = nullptr;
  const std::optional<std::string> stream_id = FS_get_id(cache_path.c_str());
  if (!state) {
    LOG_TRACE("* Not found in DB (%s), xattr_res=%i => NEW ITEM", path, 0);
    upload = download = changed = true;
  } else {
    FI_Split(*state, &parts);
    if (parts.remote_blob) {
      if (!parts.remote_info) {
        LOG_TRACE("* can't read remote file info from DB");
        upload = true;
      } else {
        R = &*parts.remote_info;
        FI_GetStrings(*parts.remote_blob, &rs);
        if (rs.id.empty()) {
          LOG_TRACE("Need UPLOAD, (ID unknown) (%s)", path);
          upload = true;
        }
        if (R->version == 0) {
          LOG_TRACE("Need UPLOAD, (VERSION unknown) (%s)", path);
          upload = true;
        }
        if (R->is_deleted) LOG_TRACE("Need RESTORE, (file was DELETED and seen again) (%s)", path);
        if (R->is_renamed == 1) LOG_TRACE("Need UPLOAD or RENAME, (file was RENAMED, but old name is seen again) (%s)", path);
        if (stream_id && !rs.id.empty() && *stream_id != rs.id)
          LOG_TRACE("* warning: id mismatch: db:%s, xattr:%s", rs.id.c_str(), stream_id->c_str());
        if (!rs.id.empty() && rs.cmd_params.empty() && upload)
          LOG_ERROR("* warning: upload required, but cmd_params is unknown [%s] (%s)", rs.id.c_str(), path);
      }
    }
    if (parts.local_info) L = &*parts.local_info;
    // Without a remote part there is nothing to compare the local side with.
    if (parts.remote_blob && parts.local_blob) {
      if (!L) {
        LOG_TRACE("* can't read local file info from DB");
        download = true;
      } else {
        if (R) {
          if (mtime_ms > R->original_ts || size > R->size) {
            upload = true;
            if (!is_folder)
              LOG_TRACE("Need UPLOAD, ots:(%llu -> %llu) (%s)", static_cast<ull>(R->original_ts),
                        static_cast<ull>(mtime_ms), path);
          }
          if (R->version > L->version) {
            LOG_TRACE("Need DOWNLOAD, ver:(%llu -> %llu), ots:(%llu -> %llu) (%s)", static_cast<ull>(L->version),
                      static_cast<ull>(R->version), static_cast<ull>(L->original_ts),
                      static_cast<ull>(R->original_ts), path);
            download = true;
          }
        }
      }
    }
    changed = (R && gone(*R)) || (L && gone(*L));
  }

  if (changed) {
    uint64_t version = 0, mt = 0;
    std::string md5;
    const std::string key = fs_account_text(account.login.c_str(), account.host.c_str());
    if (FS_get_version_mt_hash(cache_path.c_str(), key.c_str(), &version, &mt, &md5) == 0 && version != 0) {
      const char* id = stream_id ? stream_id->c_str() : "-";
      LOG_TRACE("(%s):[%s] rename_required=%i, update_required=%i, xattr_version=%llu [%s]", path, id, 1,
                !is_folder && mt > version ? 1 : 0, static_cast<ull>(version), id);
      stream_valid = true;
    }
  }
  // A folder's own time says nothing about its content.
  if (is_folder && !changed) return 0;

  if (!upload && !download && !stream_valid) {
    if (R && L) {
      if (gone(*R) || gone(*L)) LOG_TRACE(" * echo (%i, %i) %s (%s)", R->is_renamed, R->is_deleted, path, caller);
      return 0;
    }
    if (stream_id) {
      LOG_TRACE(" * ID [%s] known from xattr, waiting for DB update (%s)", stream_id->c_str(), path);
      return 0;
    }
    LOG_TRACE(" * impossible state");
  }

  const int32_t user_id = account.user_id.load();
  item_strings texts;
  texts.id = rs.id;
  texts.etag = rs.etag;
  const std::optional<std::string> local =
      FI_CreateFrom(changed_side(L ? L->version : 0, mtime_ms, size, is_folder, L ? L->deleted_ts : 0, user_id, true),
                    texts, nullptr);
  if (!local) return 12;
  std::optional<std::string> remote = parts.remote_blob;
  if (stream_valid || !remote) {
    remote = FI_CreateFrom(changed_side(0, 0, size, is_folder, R ? R->deleted_ts : 0, user_id, false), texts, nullptr);
    if (!remote) return 12;
  }
  if (upload && R && fi_has_marker(*R, "R"))
    LOG_TRACE("* note: upload required, but item state is Read-Only (DB), SKIP, (%s) [%s]", path,
              rs.id.empty() ? "-" : rs.id.c_str());
  const std::string value = FI_MakeState(&*remote, &*local);
  const int rc = db_put2(db, DB_FILES, server_path, value, rs.id.c_str(), R ? R->is_dir : 0, R ? R->is_symlink : 0,
                         "UpdateDB");
  if (rc == 0)
    LOG_TRACE("* db updated (%s)", path);
  else
    LOG_TRACE("Can't update DB, err=%i", rc);
  notify_local_update(account, server_path);
  return rc;
}
