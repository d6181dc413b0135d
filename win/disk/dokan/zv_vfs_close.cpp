// The end of an open: Cleanup (the last handle of the open is closed) and
// CloseFile. The cache handle is closed here and an open that wrote sends
// its copy to the portal (CheckUpload, under the transfer lock); an open
// marked delete-on-close deletes its cache object, then the portal's item.
//
// A close-time upload that does not reach the portal is never forgotten:
// the item is marked pending in a list kept in the account's folder
// ("vfs_pending_uploads.json"), which survives a restart, and the drive's
// main loop sends it again (vfs_retry_pending_uploads) until the portal
// takes it or the copy is gone.
//
// Lock order: the transfer lock, then the pending list's own lock; no
// portal request runs under the pending list's lock.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "delete.h"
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
#include "sdb.h"
#include "upload.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

constexpr size_t VFS_UPLOAD_MESSAGE_SIZE = 100;

// --- pending uploads -----------------------------------------------------------

constexpr const char* PENDING_FILE = "/vfs_pending_uploads.json";

struct pending_list {
  std::mutex mutex;
  std::string server, login;  // whose list is loaded; empty: none
  std::set<std::string> paths;
} g_pending;

// Under g_pending.mutex: the list of the account, read once.
void load_pending(const Account& account) {
  if (!g_pending.login.empty() && g_pending.server == account.server && g_pending.login == account.login) return;
  g_pending.server = account.server;
  g_pending.login = account.login;
  g_pending.paths.clear();
  const std::string text = read_account_file(account.server, account.login, PENDING_FILE);
  if (text.empty()) return;
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) {
    // Kept as it is: the next save replaces it, the log names it.
    LOG_ERROR("Pending uploads unreadable (%s)", account_path(account.server, account.login, PENDING_FILE).c_str());
    return;
  }
  for (const auto& p : list)
    if (p.is_string()) g_pending.paths.insert(p.get<std::string>());
}

// Under g_pending.mutex.
void save_pending() {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& p : g_pending.paths) list.push_back(p);
  write_account_str(g_pending.server, g_pending.login, PENDING_FILE, list.dump());
}

void set_pending(const Account& account, const std::string& server_path, bool pending) {
  std::lock_guard<std::mutex> lk(g_pending.mutex);
  load_pending(account);
  const bool changed = pending ? g_pending.paths.insert(server_path).second : g_pending.paths.erase(server_path) != 0;
  if (changed) save_pending();
}

// Results of upload_file after which the item is settled: sent, gone, or
// handled by the chain itself (refused and moved aside, a conflict copy).
bool upload_settled(int result) {
  return result == 0 || result == 2 || result == 13 || result == 16 || result == 17;
}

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

// One upload of the copy, with the chain's one retry of a busy answer.
// Under the transfer lock.
int upload_copy(Account& account, db_env* db, const std::string& server_path, const std::string& cache_path) {
  std::string message;
  account.upload_busy.store(1);
  int res = upload_file(account, db, server_path.c_str(), cache_path.c_str(), &message, VFS_UPLOAD_MESSAGE_SIZE,
                        nullptr, nullptr);
  if (res == 11) {
    LOG_TRACE("RETRY UPLOAD (%s)", server_path.c_str());
    res = upload_file(account, db, server_path.c_str(), cache_path.c_str(), &message, VFS_UPLOAD_MESSAGE_SIZE,
                      nullptr, nullptr);
    LOG_TRACE("Retry upload item result=%i, [%s] (%s)", res, message.c_str(), server_path.c_str());
  }
  account.upload_busy.store(0);
  return res;
}

}  // namespace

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
  std::lock_guard<std::recursive_mutex> lock(vfs_transfer_lock());
  if (ctx->write_count.load() == 0) {
    LOG_TRACE("Uploaded elsewhere, skip (%s)", server_path.c_str());
    return;
  }
  const bool folder = utf8_IsDirectory(cache_path.c_str());
  const bool office = is_office_temp_file(cache_path.c_str()) != 0;
  const bool excluded = is_excluded(server_path.c_str(), get_api_level(*account));
  const bool short_name = is_short_name(cache_path.c_str());
  LOG_TRACE("i=%i ex=%i dir=%i dos=%i (%s)", excluded ? 1 : 0, office ? 1 : 0, folder ? 1 : 0, short_name ? 1 : 0,
            cache_path.c_str());
  int res = 0;
  if (excluded || short_name || (office && !folder)) {
    const int64_t size = std::max<int64_t>(utf8_FileSize(cache_path.c_str()), 0);
    const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000;
    if (has_invalid_chars(server_path.c_str(), get_api_level(*account)) && !is_temp_name(cache_path.c_str()))
      NotifyFileSkip(account->server, NOTIFY_KIND_UPLOAD, server_path, static_cast<uint64_t>(size),
                     denied_notice(folder, static_cast<uint64_t>(size), now, account->user_id.load(), server_path));
    LOG_TRACE("Excluded from upload, creating new DB entry for (%s)", server_path.c_str());
    UpdateDB(*account, db, server_path, cache_path, now, static_cast<uint64_t>(size), 1, folder ? 1 : 0, "VFS");
    // A document of the edit area saved through the drive: the edit task
    // sends it back.
    if (server_path.compare(1, 5, ".tmp/") == 0)
      EditFile(*account, server_path.substr(1), server_path.substr(1), EV_ItemModified);
  } else {
    res = upload_copy(*account, db, server_path, cache_path);
    const bool settled = upload_settled(res);
    set_pending(*account, server_path, !settled);
    if (!settled)
      report_failed_upload(*account, server_path, static_cast<uint64_t>(std::max<int64_t>(utf8_FileSize(cache_path.c_str()), 0)),
                           res, "The file could not be sent to the portal; it is sent again later");
  }
  LOG_TRACE("#UP_RES %i", res);
  // A pending upload is the pending list's now: the open's writes are done.
  ctx->write_count = 0;
}

namespace {

// The held portal operation of the open's path, done now: a rename moves
// the copy (and the open's paths) to the new name; a delete removes the
// copy unless the open wrote it, which sends it back to the portal.
// server_path and cache_path: the open's, changed by a rename.
void apply_held_op(const ZvFileCtx& ctx, bool written, std::string& server_path, std::string& cache_path) {
  const std::optional<vfs_postponed_op> op = vfs_postponed_get(ctx.server_path);
  if (!op) return;
  std::lock_guard<std::recursive_mutex> lock(vfs_transfer_lock());
  const Account* account = vfs_account();
  if (op->operation == VFS_OP_RENAME) {
    const std::string& to = op->new_cache_path;
    const std::string new_path = vfs_server_path_of(to);
    if (new_path.empty()) return;
    create_parent_dirs(to.c_str());
    if (utf8_rename(ctx.cache_path.c_str(), to.c_str()) != 0) {
      LOG_ERROR("Held rename in cache failed, err=%i (%s)->(%s)", get_rename_errno(), ctx.cache_path.c_str(),
                to.c_str());
      return;
    }
    LOG_TRACE("Held rename done (%s)->(%s)", ctx.server_path.c_str(), new_path.c_str());
    vfs_postponed_remove(ctx.server_path);
    if (account) {
      NotifyGone(account->server, ctx.server_path);
      NotifyGone(account->server, new_path);
    }
    server_path = new_path;
    cache_path = to;
  } else if (op->operation == VFS_OP_DELETE) {
    vfs_postponed_remove(ctx.server_path);
    if (written) {
      LOG_TRACE("Held delete dropped, the file was written (%s)", ctx.server_path.c_str());
      return;
    }
    const int err = DeleteItem(ctx.cache_path.c_str());
    LOG_TRACE("Held delete done, res=%i (%s)", err, ctx.server_path.c_str());
    if (account) NotifyGone(account->server, ctx.server_path);
  }
}

}  // namespace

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

// The close's own work: a held portal operation, then the upload of what
// the open wrote.
void close_and_upload(DOKAN_FILE_INFO* info, ZvFileCtx* ctx, zv::file_handle handle) {
  const uint32_t writes = ctx->write_count.load();
  // A portal rename or delete held while the copy was open for writing is
  // carried out at the last writer's close, before the upload.
  std::string server_path = ctx->server_path;
  std::string cache_path = ctx->cache_path;
  if (ctx->counted_writer && vfs_copy_writers(ctx->cache_path) == 1)
    apply_held_op(*ctx, writes != 0, server_path, cache_path);
  // A file deleted on close is not sent first.
  if (writes == 0 || info->DeleteOnClose) return;
  const bool exists = utf8_FileExists(cache_path.c_str());
  LOG_TRACE("Upload required, wcnt=%i (%s) (%s) h(closed)=%p exist=%i", static_cast<int>(writes),
            server_path.c_str(), cache_path.c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
            exists ? 1 : 0);
  if (!exists) {
    // Renamed through this open: the copy is sent under its new name.
    const std::string new_cache = ZvGetCacheNewPath(info);
    if (new_cache.empty() || !utf8_FileExists(new_cache.c_str())) return;
    server_path = ZvGetServerNewPath(info);
    cache_path = new_cache;
    LOG_TRACE("File was renamed to (%s)", server_path.c_str());
  }
  Account* account = vfs_account();
  db_env* db = vfs_db();
  if (!account || !db) return;
  if (const uint32_t by = locked_by_other(db, *account, server_path)) {
    LOG_TRACE("Upload required, but file is locked on the server (%s, %i)", server_path.c_str(), static_cast<int>(by));
    set_pending(*account, server_path, true);
    return;
  }
  // A held portal rename of the path or of a folder above it: sent under
  // this name the copy would bring the old item back on the portal. It
  // goes once the rename is done (the pending entry follows it).
  if (vfs_postponed_ops_count(server_path) != 0) {
    LOG_TRACE("Postponed upload (%s)", server_path.c_str());
    set_pending(*account, server_path, true);
    return;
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
  if (!ctx || ctx->server_path == "/") return;
  close_and_upload(info, ctx, handle);
  // Postponed operations waiting for this close get their chance now.
  vfs_postponed_closed(ctx->server_path);
  vfs_retry_postponed(ctx->server_path, static_cast<int32_t>(ctx->write_count.load()));
}

// --- deletes on close --------------------------------------------------------------

namespace {

// The local delete and, after it, the portal's. folder: RemoveDirectory.
bool delete_on_close(DOKAN_FILE_INFO* info, LPCWSTR FileName, const std::u16string& cache, bool folder) {
  std::lock_guard<std::recursive_mutex> lock(vfs_transfer_lock());
  const bool had_ctx = info->Context != 0;
  const std::string path = wide_to_utf8(cache).value_or(std::string());
  int err = folder ? zv::remove_directory(path) : zv::delete_file(path);
  LOG_TRACE(folder ? "Local DIR delete result = %i (err=%i)" : "Local FILE delete result = %i (err=%i)",
            err == 0 ? 1 : 0, err);
  if (err == zv::ERROR_ACCESS_DENIED) {
    zv::wait_ms(1000);
    err = folder ? zv::remove_directory(path) : zv::delete_file(path);
    LOG_TRACE("Local retry delete result = %i (err=%i)", err == 0 ? 1 : 0, err);
  }
  const std::string server_path = ZvGetServerPath(info, FileName, __func__, __LINE__);
  Account* account = vfs_account();
  db_env* db = vfs_db();
  // A copy never fetched is deleted on the portal all the same; any other
  // failed local delete keeps the portal's item.
  const bool gone_here = err == 0 || err == zv::ERROR_FILE_NOT_FOUND || err == zv::ERROR_PATH_NOT_FOUND;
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
      if (res == 0 || res == DELETE_ECHO) set_pending(*account, server_path, false);
    }
  }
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

// --- pending uploads, retried ----------------------------------------------------------

std::vector<std::string> vfs_pending_uploads(const Account& account) {
  std::lock_guard<std::mutex> lk(g_pending.mutex);
  load_pending(account);
  return {g_pending.paths.begin(), g_pending.paths.end()};
}

bool vfs_is_pending_upload(const Account& account, const std::string& server_path) {
  std::lock_guard<std::mutex> lk(g_pending.mutex);
  load_pending(account);
  return g_pending.paths.count(server_path) != 0;
}

int vfs_retry_pending_uploads(Account& account) {
  db_env* db = vfs_db();
  if (!db) return 0;
  int left = 0;
  for (const std::string& server_path : vfs_pending_uploads(account)) {
    if (is_shutting_down()) break;
    const std::string cache_path = vfs_cache_path(server_path);
    // An open that writes sends it at its close.
    if (cache_path.empty() || vfs_copy_is_written(cache_path)) {
      ++left;
      continue;
    }
    std::lock_guard<std::recursive_mutex> lock(vfs_transfer_lock());
    if (!utf8_FileExists(cache_path.c_str())) {
      LOG_TRACE("Pending upload gone from the cache (%s)", server_path.c_str());
      set_pending(account, server_path, false);
      continue;
    }
    if (locked_by_other(db, account, server_path) || vfs_postponed_ops_count(server_path) != 0) {
      ++left;
      continue;
    }
    const int res = upload_copy(account, db, server_path, cache_path);
    LOG_TRACE("Pending upload result=%i (%s)", res, server_path.c_str());
    if (upload_settled(res))
      set_pending(account, server_path, false);
    else
      ++left;
  }
  return left;
}

void vfs_move_pending_uploads(const Account& account, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lk(g_pending.mutex);
  load_pending(account);
  std::vector<std::string> moved;
  for (auto it = g_pending.paths.begin(); it != g_pending.paths.end();) {
    const bool below = it->size() > from.size() && it->compare(0, from.size(), from) == 0 && (*it)[from.size()] == '/';
    if (*it == from || below) {
      moved.push_back(to + it->substr(from.size()));
      it = g_pending.paths.erase(it);
    } else {
      ++it;
    }
  }
  if (moved.empty()) return;
  g_pending.paths.insert(moved.begin(), moved.end());
  save_pending();
}

void vfs_forget_pending_uploads() {
  std::lock_guard<std::mutex> lk(g_pending.mutex);
  g_pending.server.clear();
  g_pending.login.clear();
  g_pending.paths.clear();
}
