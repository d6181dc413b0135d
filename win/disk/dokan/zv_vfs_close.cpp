// The end of an open: Cleanup (the last handle of the open is closed) and
// CloseFile. The cache handle is closed here; the last writer's close sends
// the copy to the portal (vfs_send_copy); an open marked delete-on-close
// deletes its cache object, then the portal's item.
//
// A copy written on the drive is marked unsent (vfs_copies.h) at its first
// write, before any of its bytes lands in the cache; the mark goes only
// once the portal has exactly those bytes. A copy that did not reach the
// portal stays unsent and the drive's main loop sends it again
// (vfs_retry_pending_uploads), also after a restart or a kill.
//
// Each upload carries the portal version its bytes were based on: a portal
// that moved on meanwhile answers a conflict, and the copy is kept as a
// conflict copy (unsent itself) while the portal's version comes down.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "delete.h"
#include "download.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/win_errors.h"
#include "pull.h"
#include "sdb.h"
#include "upload.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

constexpr size_t VFS_UPLOAD_MESSAGE_SIZE = 100;
// Back-off of the retries of one unsent copy.
constexpr uint64_t RETRY_FIRST_MS = 5000;
constexpr uint64_t RETRY_MAX_MS = 300000;

using ull = unsigned long long;

// Results of upload_file after which the copy is settled: sent, or handled
// by the chain itself (refused and moved aside, a conflict copy).
bool upload_settled(int result) { return result == 0 || result == 13 || result == 16 || result == 17; }

void report_failed_upload(const Account& account, const std::string& server_path, uint64_t size, int result,
                          const char* why) {
  LOG_ERROR("Upload on close failed, err=%i, pending (%s)", result, server_path.c_str());
  nlohmann::ordered_json error;
  error["status"] = "error";
  error["code"] = result;
  error["message"] = why;
  NotifyFileError(account.server, NOTIFY_KIND_UPLOAD, server_path, size, notify_json_text(error), "");
}

// The portal's item is locked by another user: its id, else 0.
uint32_t locked_by_other(db_env* db, const Account& account, const std::string& server_path) {
  item_parts parts;
  FI_Find2(db, server_path, &parts, "ZvCloseHandle");
  if (!parts.remote_info) return 0;
  const uint32_t by = parts.remote_info->locked_by;
  return by != 0 && by != static_cast<uint32_t>(account.user_id.load()) ? by : 0;
}

// The denied notice of a name the portal does not take.
std::string denied_notice(bool folder, uint64_t size, uint64_t now, int32_t user, const std::string& server_path) {
  nlohmann::ordered_json n;
  n["isDirectory"] = folder;
  n["size"] = size;
  n["originalTimestamp"] = std::to_string(now);
  n["createdBy"] = std::to_string(user);
  n["modifiedBy"] = std::to_string(user);
  n["path"] = server_path;
  n["name"] = path_basename(server_path.c_str());
  n["status"] = "denied";
  n["message"] = "File/Directory name should not have [disabled chars]";
  std::string text = notify_json_text(n);
  std::replace(text.begin(), text.end(), '\'', '`');
  return text;
}

struct copy_stat {
  bool ok = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  ino_t inode = 0;
  bool operator==(const copy_stat& o) const {
    return ok && o.ok && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
  }
};

copy_stat stat_of(const std::string& path) {
  copy_stat s;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.inode = st.st_ino;
  return s;
}

// The base the copy's upload names: its unsent mark's, moved on to the
// portal's version when that one holds the same bytes (a rename there); an
// old mark without a base takes the version its record's local side names.
write_base base_for(db_env* db, const std::string& server_path) {
  vfs_base base;
  const bool unsent = vfs_copy_unsent(server_path, &base);
  item_parts parts;
  FI_Find2(db, server_path, &parts, "vfs_send_copy");
  item_strings rs, ls;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
  if (parts.local_blob) FI_GetStrings(*parts.local_blob, &ls);
  if (!unsent || !base.known) {
    base = vfs_base{};
    if (parts.local_info && parts.local_info->version != 0) {
      base.version = parts.local_info->version;
      base.etag = ls.etag;
    } else if (parts.remote_info && !parts.remote_info->is_deleted) {
      base.version = parts.remote_info->version;
      base.etag = rs.etag;
    }
  }
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  if (R && !R->is_deleted && !R->is_renamed && base.version != 0 && R->version != base.version &&
      !base.etag.empty() && rs.etag == base.etag) {
    LOG_TRACE("The portal's version %llu holds the bytes of %llu (%s)", ull(R->version), ull(base.version),
              server_path.c_str());
    base.version = R->version;
    if (unsent) vfs_copy_rebase(server_path, base);
  }
  write_base out;
  out.version = base.version;
  out.etag = base.etag;
  return out;
}

// The portal's state of the path after an accepted write.
vfs_base portal_base(db_env* db, const std::string& server_path, uint64_t version) {
  vfs_base b;
  b.version = version;
  item_parts parts;
  FI_Find2(db, server_path, &parts, "vfs_send_copy");
  if (parts.remote_blob) {
    item_strings rs;
    FI_GetStrings(*parts.remote_blob, &rs);
    b.etag = rs.etag;
    if (b.version == 0 && parts.remote_info) b.version = parts.remote_info->version;
  }
  return b;
}

// Back-off of the retries, by path.
std::mutex g_retry_mutex;
struct retry_state {
  uint64_t next_ms = 0;
  uint64_t wait_ms = 0;
};
std::map<std::string, retry_state> g_retry;

void retry_failed(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  retry_state& r = g_retry[path];
  r.wait_ms = r.wait_ms == 0 ? zv::scaled_ms(RETRY_FIRST_MS) : std::min(r.wait_ms * 2, zv::scaled_ms(RETRY_MAX_MS));
  r.next_ms = zv::mono_ms() + r.wait_ms;
}

void retry_done(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  g_retry.erase(path);
}

bool retry_due(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_retry_mutex);
  const auto it = g_retry.find(path);
  return it == g_retry.end() || zv::mono_ms() >= it->second.next_ms;
}

}  // namespace

int vfs_send_copy(Account& account, db_env* db, const std::string& server_path) {
  const std::string cache_path = vfs_cache_path(server_path);
  if (cache_path.empty()) return WRITE_ERROR;
  vfs_path_lock lock(server_path);
  if (!vfs_copy_begin_transfer(server_path)) return WRITE_RETRY;
  // A portal that keeps failing is tried again later, with a back-off,
  // not waited for here.
  zv::wait_deadline bound(std::max(zv::scaled_ms(VFS_UPLOAD_BOUND_MS), VFS_DOWNLOAD_BOUND_MIN_MS));
  account.upload_busy.fetch_add(1);
  int res = WRITE_NOT_FOUND;
  uint64_t version = 0;
  copy_stat before, after;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) LOG_TRACE("RETRY UPLOAD (%s)", server_path.c_str());
    const write_base base = base_for(db, server_path);
    before = stat_of(cache_path);
    std::string message;
    version = 0;
    res = upload_file(account, db, server_path.c_str(), cache_path.c_str(), &message, VFS_UPLOAD_MESSAGE_SIZE,
                      nullptr, &version, &base);
    if (attempt == 1)
      LOG_TRACE("Retry upload item result=%i, [%s] (%s)", res, message.c_str(), server_path.c_str());
    if (res != WRITE_RETRY) break;
  }
  after = stat_of(cache_path);
  account.upload_busy.fetch_sub(1);
  if (res == 0) {
    // In step only when the portal holds exactly these bytes.
    vfs_copy_sent(server_path, portal_base(db, server_path, version), before == after);
  } else if (!after.ok) {
    vfs_copy_drop(server_path);  // gone (moved aside as a conflict copy, or deleted)
  } else if (upload_settled(res) && after == before) {
    // Still here, unchanged: refused for good (a conflict copy that could
    // not be made waits and is tried again). Kept in the cache, reported.
    if (res == WRITE_DENIED) {
      LOG_ERROR("Refused for good, kept in the cache (%s)", server_path.c_str());
      vfs_copy_drop(server_path);
    } else {
      res = WRITE_RETRY;
    }
  } else if (upload_settled(res)) {
    // The conflict copy took the bytes (and their mark); the portal's
    // version came in their place.
    vfs_copy_drop(server_path);
  }
  vfs_copy_end_transfer(server_path);
  // A portal rename or delete held while it was sent.
  if (vfs_postponed_get(server_path)) vfs_retry_postponed(server_path, -1);
  if (upload_settled(res) || !after.ok)
    retry_done(server_path);
  else
    retry_failed(server_path);
  return res;
}

// Names the portal never gets (the name rules, short names, office
// temporary files): such a copy stays in the cache as the item itself.
static bool kept_here_by_name(Account& account, const std::string& server_path, const std::string& cache_path,
                              bool folder, bool log) {
  const bool office = is_office_temp_file(cache_path.c_str()) != 0;
  const bool excluded = is_excluded(server_path.c_str(), get_api_level(account));
  const bool short_name = is_short_name(cache_path.c_str());
  if (log)
    LOG_TRACE("i=%i ex=%i dir=%i dos=%i (%s)", excluded ? 1 : 0, office ? 1 : 0, folder ? 1 : 0, short_name ? 1 : 0,
              cache_path.c_str());
  return excluded || short_name || (office && !folder);
}

void CheckUpload(ZvFileCtx* ctx, const std::string& server_path, const std::string& cache_path) {
  if (server_path.empty() || cache_path.empty()) {
    LOG_ERROR("Unknown paths");
    return;
  }
  if (IsBlacklisted(server_path)) return;
  LOG_TRACE("(%s) %i %p", server_path.c_str(), static_cast<int>(ctx->write_count.load()), static_cast<void*>(ctx));
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db) return;
  if (ctx->write_count.load() == 0) {
    LOG_TRACE("Uploaded elsewhere, skip (%s)", server_path.c_str());
    return;
  }
  const bool folder = utf8_IsDirectory(cache_path.c_str());
  int res = 0;
  if (kept_here_by_name(*account, server_path, cache_path, folder, true)) {
    vfs_path_lock lock(server_path);
    const int64_t size = std::max<int64_t>(utf8_FileSize(cache_path.c_str()), 0);
    const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;
    if (has_invalid_chars(server_path.c_str(), get_api_level(*account)) && !is_temp_name(cache_path.c_str()))
      NotifyFileSkip(account->server, NOTIFY_KIND_UPLOAD, server_path, static_cast<uint64_t>(size),
                     denied_notice(folder, static_cast<uint64_t>(size), now, account->user_id.load(), server_path));
    LOG_TRACE("Excluded from upload, creating new DB entry for (%s)", server_path.c_str());
    UpdateDB(*account, db, server_path, cache_path, now, static_cast<uint64_t>(size), 1, folder ? 1 : 0, "VFS");
    // Never sent: the copy is the item (the deletions keep it, as a copy
    // the portal does not hold).
    vfs_copy_drop(server_path);
    // A document of the edit area saved through the drive: the edit task
    // sends it back.
    if (server_path.compare(1, 5, ".tmp/") == 0)
      EditFile(*account, server_path.substr(1), server_path.substr(1), EV_ItemModified);
  } else {
    res = vfs_send_copy(*account, db, server_path);
    if (!upload_settled(res) && res != WRITE_NOT_FOUND)
      report_failed_upload(*account, server_path,
                           static_cast<uint64_t>(std::max<int64_t>(utf8_FileSize(cache_path.c_str()), 0)), res,
                           "The file could not be sent to the portal; it is sent again later");
  }
  LOG_TRACE("#UP_RES %i", res);
  // What is not sent is the unsent mark's now: the open's writes are done.
  ctx->write_count = 0;
}

void MirrorCleanup(LPCWSTR FileName, DOKAN_FILE_INFO* info) {
  if (info->Context) ZvCloseCtx(info, __func__, __LINE__);
  if (!info->DeleteOnClose) return;
  LOG_TRACE("DeleteOnClose");
  std::u16string cache;
  if (!GetFilePath(cache, FileName)) return;
  if (info->IsDirectory)
    ZvRemoveDirectory(info, FileName, cache);
  else
    ZvDeleteFile(info, FileName, cache);
}

void MirrorCloseFile(LPCWSTR, DOKAN_FILE_INFO* info) {
  if (!info->Context) return;
  LOG_ERROR("error : not cleanuped file");
  // Nothing else would release it.
  ZvCloseCtx(info, __func__, __LINE__);
}

namespace {

// The close's own work: the upload of what the open wrote, by the last
// writer of the copy.
void close_and_upload(DOKAN_FILE_INFO* info, ZvFileCtx* ctx, zv::file_handle handle) {
  const uint32_t writes = ctx->write_count.load();
  // A file deleted on close (or while open) is not sent.
  if (writes == 0 || info->DeleteOnClose || ctx->unlinked) return;
  std::string server_path, cache_path;
  ctx_paths(*ctx, &server_path, &cache_path);
  const bool exists = utf8_FileExists(cache_path.c_str());
  LOG_TRACE("Upload required, wcnt=%i (%s) (%s) h(closed)=%p exist=%i", static_cast<int>(writes),
            server_path.c_str(), cache_path.c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
            exists ? 1 : 0);
  if (!exists) return;
  // Another open still writes it: the last one sends it (the mark keeps it).
  if (vfs_copy_writers(server_path) > (ctx->writer ? 1u : 0u)) {
    LOG_TRACE("Still open for writing, sent at the last close (%s)", server_path.c_str());
    return;
  }
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db) return;
  if (const uint32_t by = locked_by_other(db, *account, server_path)) {
    LOG_TRACE("Upload required, but file is locked on the server (%s, %i)", server_path.c_str(), static_cast<int>(by));
    return;
  }
  // A held portal rename of the path or of a folder above it: sent under
  // this name the copy would bring the old item back on the portal. It
  // goes once the rename is done (the mark follows it).
  if (vfs_postponed_ops_count(server_path) != 0) {
    const auto op = vfs_postponed_get(server_path);
    if (!op || op->operation != VFS_OP_DELETE) {
      LOG_TRACE("Postponed upload (%s)", server_path.c_str());
      return;
    }
    // A held delete of a copy written since: its upload brings it back.
    LOG_TRACE("Held delete dropped, the file was written (%s)", server_path.c_str());
    vfs_postponed_remove(server_path);
  }
  CheckUpload(ctx, server_path, cache_path);
}

}  // namespace

void ZvCloseHandle(DOKAN_FILE_INFO* info, zv::file_handle handle, const char* caller, int line) {
  auto* ctx = reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context));
  if (handle == zv::NO_FILE) {
    // A portal-only item looked at without a cache object has no handle.
    if (!ctx || ctx->write_count.load() == 0) return;
    LOG_ERROR("Handle==NULL");
  } else {
    const int res = zv::close_file(handle) == 0 ? 1 : 0;
    LOG_TRACE("Close handle: %p, res=%i (%s:%i) DoC=%i", reinterpret_cast<void*>(static_cast<intptr_t>(handle)), res,
              caller, line, info->DeleteOnClose);
  }
  if (!ctx) return;
  std::string server_path;
  ctx_paths(*ctx, &server_path, nullptr);
  if (server_path == "/") return;
  close_and_upload(info, ctx, handle);
  // Postponed operations waiting for this close get their chance now.
  vfs_postponed_closed(server_path);
  vfs_retry_postponed(server_path, static_cast<int32_t>(ctx->write_count.load()));
}

// --- deletes on close --------------------------------------------------------------

namespace {

// The local delete and, after it, the portal's. folder: RemoveDirectory.
bool delete_on_close(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache, bool folder) {
  const bool had_ctx = info->Context != 0;
  const std::string server_path = ZvGetServerPath(info, FileName, __func__, __LINE__);
  std::optional<vfs_path_lock> lock;
  if (!server_path.empty()) lock.emplace(server_path);
  const std::string path = wide_to_utf8(cache).value_or(std::string());
  int err = folder ? zv::remove_directory(path) : zv::delete_file(path);
  LOG_TRACE(folder ? "Local DIR delete result = %i (err=%i)" : "Local FILE delete result = %i (err=%i)",
            err == 0 ? 1 : 0, err);
  if (err == zv::ERROR_ACCESS_DENIED) {
    zv::wait_ms(1000);
    err = folder ? zv::remove_directory(path) : zv::delete_file(path);
    LOG_TRACE("Local retry delete result = %i (err=%i)", err == 0 ? 1 : 0, err);
  }
  Account* account = vfs_account();
  db_env* db = vfs_db();
  // A copy never fetched is deleted on the portal all the same; any other
  // failed local delete keeps the portal's item.
  const bool gone_here = err == 0 || err == zv::ERROR_FILE_NOT_FOUND || err == zv::ERROR_PATH_NOT_FOUND;
  if (gone_here && !server_path.empty()) {
    // Deleted on the drive: opens of it keep their data, as on Linux, and
    // send nothing at their close; nothing of it is owed to the portal.
    vfs_unlink_contexts(server_path);
    vfs_copy_drop(server_path);
    vfs_postponed_remove(server_path);
  }
  if (account && db && !server_path.empty() && server_path != "/") {
    const bool excluded = is_excluded(server_path.c_str(), get_api_level(*account));
    if (excluded || (!folder && IsBlacklisted(server_path))) {
      LOG_TRACE("Skip tmp delete from server (%s)", server_path.c_str());
      if (gone_here) db_del(db, DB_FILES, server_path, std::nullopt);
    } else if (!gone_here) {
      LOG_TRACE("Skip delete from server (%s) - local delete failed, err=%i", server_path.c_str(), err);
    } else {
      std::string message;
      const int res = delete_remote(*account, db, server_path.c_str(), &message, VFS_UPLOAD_MESSAGE_SIZE);
      LOG_TRACE(folder ? "Delete DIR result=%i, [%s] (%s)" : "Delete FILE result=%i, [%s] (%s)", res,
                message.c_str(), server_path.c_str());
    }
  }
  lock.reset();
  if (!had_ctx) ZvCloseCtx(info, __func__, __LINE__);
  zv::set_last_error(static_cast<DWORD>(err));
  return err == 0;
}

}  // namespace

bool ZvDeleteFile(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache_path) {
  return delete_on_close(info, FileName, cache_path, false);
}

bool ZvRemoveDirectory(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache_path) {
  return delete_on_close(info, FileName, cache_path, true);
}

// --- unsent copies, sent again ----------------------------------------------------------

int vfs_retry_pending_uploads(Account& account) {
  db_env* db = vfs_db();
  if (!db) return 0;
  int left = 0;
  for (const std::string& server_path : vfs_unsent_paths()) {
    if (is_shutting_down()) break;
    const std::string cache_path = vfs_cache_path(server_path);
    if (cache_path.empty()) {
      ++left;
      continue;
    }
    if (!utf8_FileExists(cache_path.c_str())) {
      // A copy gone from the cache (deleted by hand): nothing to send.
      LOG_TRACE("Pending upload gone from the cache (%s)", server_path.c_str());
      vfs_copy_drop(server_path);
      continue;
    }
    // A name the portal never gets is no pending upload (its close keeps it
    // here as the item); the drive's own conflict copies, named after the
    // user, do go up from here.
    const bool own_copy = path_basename(server_path.c_str()).find(copy_name_piece(account)) != std::string::npos;
    if (!own_copy &&
        kept_here_by_name(account, server_path, cache_path, utf8_IsDirectory(cache_path.c_str()), false)) {
      LOG_TRACE("Kept here by its name, not sent (%s)", server_path.c_str());
      vfs_copy_drop(server_path);
      continue;
    }
    // An open that writes sends it at its close; a transfer of it runs, or
    // its back-off has not passed yet.
    if (vfs_copy_writers(server_path) != 0 || !retry_due(server_path)) {
      ++left;
      continue;
    }
    {
      vfs_path_lock probe(server_path, vfs_path_lock::try_tag{});
      if (!probe.held()) {
        ++left;
        continue;
      }
    }
    if (locked_by_other(db, account, server_path) || vfs_postponed_ops_count(server_path) != 0) {
      retry_failed(server_path);
      ++left;
      continue;
    }
    const int res = vfs_send_copy(account, db, server_path);
    LOG_TRACE("Pending upload result=%i (%s)", res, server_path.c_str());
    if (vfs_copy_unsent(server_path)) ++left;
  }
  return left;
}
